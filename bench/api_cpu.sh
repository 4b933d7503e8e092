#!/usr/bin/env bash
# CPU cost of the plane's API client, against the sandbox over HTTPS.
#
#   bench/api_cpu.sh [runs]     (default 30; OLVEK_BENCH_BUILD: a release
#                               build directory, default build/release)
#
# 1. hyperfine, paired: `olvek vm create` against curl making the same POST
#    with the same trust settings; user + system CPU per run.
# 2. hyperfine: one olvek request with trust from a hashed directory that
#    holds the whole system store (what the default store uses), from the
#    whole bundle as one file (what libcurl's built-in default would parse),
#    and from the sandbox's single CA certificate.
# 3. bench_api: the same per request inside one process, and a kept
#    connection.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-30}
build=${OLVEK_BENCH_BUILD:-build/release}
[[ -x $build/olvek && -x $build/bench_api ]] || {
  cmake --preset release >/dev/null
  cmake --build --preset release --target olvek bench_api
}

work=$(mktemp -d)
sandbox_pid=
cleanup() {
  [[ -n $sandbox_pid ]] && kill "$sandbox_pid" 2>/dev/null && wait "$sandbox_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

/usr/bin/python3 tools/sandbox/sandbox.py --state-dir "$work/sandbox" --no-gate \
  >"$work/sandbox.out" 2>"$work/sandbox.err" &
sandbox_pid=$!
for _ in $(seq 100); do grep -q '^ready$' "$work/sandbox.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^ready$' "$work/sandbox.out" || { cat "$work/sandbox.err" >&2; exit 1; }
# shellcheck disable=SC1091
source "$work/sandbox/env"
unset SSL_CERT_DIR
export HOME=$work/home OLVEK_CONFIG=$work/home/none.json
mkdir -p "$HOME"

# VM creation needs a registered user CA.
ssh-keygen -q -t ed25519 -N '' -f "$work/uca" -C bench
"$build/olvek" ca upload "$work/uca.pub" >/dev/null

# Trust stores holding the whole system store plus the sandbox's CA.
mkdir "$work/hashed"
for c in /etc/ssl/certs/*.pem; do ln -s "$(readlink -f "$c")" "$work/hashed/"; done
cp "$SSL_CERT_FILE" "$work/hashed/sandbox-ca.pem"
openssl rehash "$work/hashed" 2>/dev/null
cat /etc/ssl/certs/ca-certificates.crt "$SSL_CERT_FILE" >"$work/bundle.pem"

body='{"host_id":"h1","name":"","image_url":"","image_sha256":"","cloud_init":"","ssh_authorized_key":"","power_state":"","vcpus":0,"mem_mb":0,"disk_gb":0,"network":"","volume_claims":null}'
printf '%s' "$body" >"$work/body.json"

cpu() {  # name of a hyperfine JSON export -> one line per command
  /usr/bin/python3 - "$1" <<'PY'
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print("  %-34s user %6.1f ms  system %5.1f ms  cpu %6.1f ms  (wall %6.1f ms)" % (
        r["command"], r["user"] * 1e3, r["system"] * 1e3, (r["user"] + r["system"]) * 1e3,
        r["mean"] * 1e3))
PY
}

echo "== olvek vm create vs curl, same POST, same trust (SSL_CERT_FILE=sandbox CA), $runs runs"
hyperfine -N --warmup 3 --runs "$runs" --export-json "$work/pair.json" \
  -n "olvek vm create" "$build/olvek vm create --host h1" \
  -n "curl POST" "curl -sS -o /dev/null --cacert $SSL_CERT_FILE -H 'Content-Type: application/json' -H 'Authorization: Bearer $OLVEK_TOKEN' --data-binary @$work/body.json $OLVEK_URL/api/v1/vms" \
  >/dev/null
cpu "$work/pair.json"

echo "== olvek vm create by trust store, $runs runs"
hyperfine -N --warmup 3 --runs "$runs" --export-json "$work/trust.json" \
  -n "hashed dir (system + sandbox)" "env -u SSL_CERT_FILE SSL_CERT_DIR=$work/hashed $build/olvek vm create --host h1" \
  -n "bundle file (system + sandbox)" "env SSL_CERT_FILE=$work/bundle.pem $build/olvek vm create --host h1" \
  -n "single certificate file" "env SSL_CERT_FILE=$SSL_CERT_FILE $build/olvek vm create --host h1" \
  >/dev/null
cpu "$work/trust.json"

echo "== in process (bench_api)"
OLVEK_BENCH_SANDBOX=$work/sandbox OLVEK_BENCH_HASHED_DIR=$work/hashed \
  OLVEK_BENCH_BUNDLE=$work/bundle.pem "$build/bench_api" --benchmark_min_time=0.5
