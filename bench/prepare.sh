#!/usr/bin/env bash
# CPU cost of the preparation step that the settings of `olvek ssh-config`
# run before every connection, when nothing is due (the certificate has more
# than 5 minutes left and the pin is there), against /bin/true and against
# `olvek --version` (the program's own start-up).
#
#   bench/prepare.sh [runs]     (default 200; OLVEK_BENCH_BUILD: a release
#                               build directory, default build/release)
#
# The plane's URL points at a closed port: a preparation that asked it
# anything would fail, and hyperfine with it.  A second table runs the step
# as ssh does, through `sh -c`, next to `sh -c true`.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-200}
source bench/credentials.sh
olvek=$(release_olvek)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ssh_dir="$work/home/.ssh"
make_credentials "$ssh_dir" -1m:+1h
prepare="$olvek ssh-config --prepare --url https://127.0.0.1:9 --ca $ssh_dir/olvek_user_ca \
--key $ssh_dir/id_ed25519 --known-hosts $ssh_dir/olvek_known_hosts acme.web1"
before=$(stat -c '%i %Y %s' "$ssh_dir"/*)
$prepare  # fails here if anything is due

cpu() {  # a hyperfine JSON export -> one line per command, and the ratios
  /usr/bin/python3 - "$1" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
cpu = {r["command"]: (r["user"] + r["system"]) * 1e3 for r in results}
for r in results:
    print("  %-22s user %5.2f ms  system %5.2f ms  cpu %5.2f ms  (wall %5.2f ms)" % (
        r["command"], r["user"] * 1e3, r["system"] * 1e3, cpu[r["command"]], r["mean"] * 1e3))
names = [r["command"] for r in results]
base, version, prepare = names
print("  cpu ratio %s / %s: %.2f;  %s / %s: %.2f" % (
    prepare, version, cpu[prepare] / cpu[version], prepare, base, cpu[prepare] / cpu[base]))
PY
}

echo "== the preparation step while the certificate is fresh, $runs runs"
HOME=$work/home hyperfine -N --warmup 10 --runs "$runs" --export-json "$work/direct.json" \
  -n "/bin/true" "/bin/true" \
  -n "olvek --version" "$olvek --version" \
  -n "prepare (fresh)" "$prepare" \
  >/dev/null
cpu "$work/direct.json"

echo "== the same through sh -c, as ssh's Match exec runs it, $runs runs"
HOME=$work/home hyperfine -N --warmup 10 --runs "$runs" --export-json "$work/shell.json" \
  -n "sh -c true" "sh -c true" \
  -n "sh -c olvek --version" "sh -c '$olvek --version'" \
  -n "sh -c prepare" "sh -c '$prepare'" \
  >/dev/null
cpu "$work/shell.json"

after=$(stat -c '%i %Y %s' "$ssh_dir"/*)
[[ $before == "$after" ]] || { echo "prepare: a file was written" >&2; exit 1; }
echo "no file written, no request made"
