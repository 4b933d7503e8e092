#!/usr/bin/env bash
# CPU cost of `olvek status --offline` against `olvek --version` (the
# program's own start-up), in one paired hyperfine run: a user CA, a key, a
# certificate and a pin in place, as after a connection.
#
#   bench/status.sh [runs]      (default 200; OLVEK_BENCH_BUILD: a release
#                               build directory, default build/release)
#
# The plane's URL points at a closed port, so a report that asked it
# anything would show it; no file may change either.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-200}
source bench/credentials.sh
olvek=$(release_olvek)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ssh_dir="$work/home/.ssh"
make_credentials "$ssh_dir" -1m:+30m
export HOME=$work/home OLVEK_URL=https://127.0.0.1:9 OLVEK_TENANT=acme OLVEK_GATE=gate.example:22
before=$(stat -c '%i %Y %s' "$ssh_dir"/*)
"$olvek" status --offline >/dev/null # fails here if it finds a problem

echo "== olvek status --offline against olvek --version, $runs runs"
hyperfine -N --warmup 10 --runs "$runs" --export-json "$work/status.json" \
  -n "olvek --version" "$olvek --version" \
  -n "olvek status --offline" "$olvek status --offline" \
  >/dev/null
/usr/bin/python3 - "$work/status.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
cpu = {r["command"]: (r["user"] + r["system"]) * 1e3 for r in results}
for r in results:
    print("  %-24s user %5.2f ms  system %5.2f ms  cpu %5.2f ms  (wall %5.2f ms)" % (
        r["command"], r["user"] * 1e3, r["system"] * 1e3, cpu[r["command"]], r["mean"] * 1e3))
version, status = (r["command"] for r in results)
print("  cpu ratio %s / %s: %.2f" % (status, version, cpu[status] / cpu[version]))
PY

after=$(stat -c '%i %Y %s' "$ssh_dir"/*)
[[ $before == "$after" ]] || { echo "status: a file was written" >&2; exit 1; }
echo "no file written, no request made"
