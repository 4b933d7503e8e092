#!/usr/bin/env bash
# The main job, end to end on this machine: build olvek, start the local
# sandbox plane (HTTPS plane, SSH gate and guests on loopback), run the guided
# first run with its answers fed in, create a VM, and connect to it with
# `olvek ssh` through the gate, with no OLVEK_* variable set at all.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/setup.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target olvek
olvek=$root/build/dev/olvek

work=$(mktemp -d /tmp/olvek-demo.XXXXXX)
sandbox_pid=
cleanup() {
  [[ -n $sandbox_pid ]] && kill "$sandbox_pid" 2>/dev/null && wait "$sandbox_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

/usr/bin/python3 tools/sandbox/sandbox.py --state-dir "$work/sandbox" >"$work/sandbox.out" 2>"$work/sandbox.err" &
sandbox_pid=$!
for _ in $(seq 100); do grep -qx ready "$work/sandbox.out" 2>/dev/null && break; sleep 0.1; done
grep -qx ready "$work/sandbox.out" || { cat "$work/sandbox.err" >&2; exit 1; }
url=$(sed -n 's/^OLVEK_URL=//p' "$work/sandbox.out")
token=$(sed -n 's/^OLVEK_TOKEN=//p' "$work/sandbox.out")
# The sandbox's TLS certificate comes from a test CA of its own; trust it the
# way OpenSSL-based tools do.  HOME is a fresh directory, so nothing of yours
# is touched.
export SSL_CERT_FILE=$work/sandbox/tls-ca.pem
export HOME=$work/home
mkdir -p "$HOME"
echo "sandbox plane at $url (tenant acme); HOME=$HOME"

if [[ -t 1 ]]; then
  say() { printf '\n\033[1m$ %s\033[0m\n' "$*"; }
else
  say() { printf '\n$ %s\n' "$*"; }
fi

say "OLVEK_URL=$url OLVEK_TOKEN=… olvek init   # answers: y, n, y, y, <enter>, y"
printf 'y\nn\ny\ny\n\ny\n' | OLVEK_URL=$url OLVEK_TOKEN=$token "$olvek" init

say "cat ~/.olvek/config.json"
cat "$HOME/.olvek/config.json"

say "OLVEK_TOKEN=… olvek vm create --host host-1 --name web1 --vcpus 2 --mem-mb 2048"
OLVEK_TOKEN=$token "$olvek" vm create --host host-1 --name web1 --vcpus 2 --mem-mb 2048

say "olvek ssh web1 -- uptime"
"$olvek" ssh web1 -- uptime

say "olvek ssh web1 whoami"
"$olvek" ssh web1 whoami

echo
echo "demo: done"
