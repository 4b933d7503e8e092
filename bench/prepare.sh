#!/usr/bin/env bash
# CPU cost of the preparation step that the settings of `olvek ssh-config`
# run before every connection, when nothing is due (the certificate has more
# than 5 minutes left and the pin is there), against /bin/true, `ssh -V` and
# `olvek --version` (the program's own start-up), paired in one hyperfine run.
#
#   bench/prepare.sh [runs]     (default 200; OLVEK_BENCH_BUILD: a release
#                               build directory, default build/release;
#                               OLVEK_BENCH_BASELINE: another olvek binary,
#                               paired in the same run)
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
args="ssh-config --prepare --url https://127.0.0.1:9 --ca $ssh_dir/olvek_user_ca \
--key $ssh_dir/id_ed25519 --known-hosts $ssh_dir/olvek_known_hosts acme.web1"
prepare="$olvek $args"
baseline=()
if [[ -n ${OLVEK_BENCH_BASELINE:-} ]]; then
  base=$(readlink -f "$OLVEK_BENCH_BASELINE")
  $base $args  # fails here if anything is due
  baseline=(-n "baseline --version" "$base --version" -n "baseline prepare" "$base $args")
fi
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
base, ssh, version, prepare = names[:4]
print("  cpu ratio %s / %s: %.2f;  %s / %s: %.2f;  %s / %s: %.2f" % (
    version, ssh, cpu[version] / cpu[ssh], prepare, ssh, cpu[prepare] / cpu[ssh],
    prepare, version, cpu[prepare] / cpu[version]))
for other in names[4:]:
    print("  cpu ratio %s / %s: %.2f" % (other, ssh, cpu[other] / cpu[ssh]))
PY
}

echo "== the preparation step while the certificate is fresh, $runs runs"
HOME=$work/home hyperfine -N --warmup 10 --runs "$runs" --export-json "$work/direct.json" \
  -n "/bin/true" "/bin/true" \
  -n "ssh -V" "ssh -V" \
  -n "olvek --version" "$olvek --version" \
  -n "prepare (fresh)" "$prepare" \
  "${baseline[@]}" \
  >/dev/null
cpu "$work/direct.json"

echo "== the same through sh -c, as ssh's Match exec runs it, $runs runs"
HOME=$work/home hyperfine -N --warmup 10 --runs "$runs" --export-json "$work/shell.json" \
  -n "sh -c true" "sh -c true" \
  -n "sh -c ssh -V" "sh -c 'ssh -V'" \
  -n "sh -c olvek --version" "sh -c '$olvek --version'" \
  -n "sh -c prepare" "sh -c '$prepare'" \
  >/dev/null
cpu "$work/shell.json"

after=$(stat -c '%i %Y %s' "$ssh_dir"/*)
[[ $before == "$after" ]] || { echo "prepare: a file was written" >&2; exit 1; }
echo "no file written, no request made"
