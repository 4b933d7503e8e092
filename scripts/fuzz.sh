#!/usr/bin/env bash
# Build the libFuzzer harnesses with clang-19 (ASan + UBSan) and run each for
# a bounded time (seconds, default 30).  Seeds come from fuzz/seeds/<name>/
# and, for the key harnesses, from build/fuzz/seeds/<name>/, which the build
# makes with ssh-keygen and openssl; findings are kept in build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-30}
bash scripts/setup.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
mkdir -p build/fuzz/artifacts
status=0
for bin in build/fuzz/fuzz_*; do
  [[ -x $bin ]] || continue
  name=$(basename "$bin")
  corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus"
  seeds=()
  for dir in "fuzz/seeds/$name" "build/fuzz/seeds/$name"; do
    [[ -d $dir ]] && seeds+=("$dir")
  done
  # The answer harness makes answers without end of its own (see the file),
  # so inputs stay short; one allocation of more than 64 MiB there is a
  # reader that keeps what it should not.
  extra=()
  [[ $name == fuzz_answer ]] && extra=(-malloc_limit_mb=64)
  echo "fuzz: $name for ${secs}s"
  if ! "$bin" -max_total_time="$secs" -max_len=65536 -rss_limit_mb=2048 -timeout=10 "${extra[@]}" \
      -artifact_prefix=build/fuzz/artifacts/"$name"- "$corpus" "${seeds[@]}" \
      >build/fuzz/"$name".log 2>&1; then
    echo "fuzz: $name FAILED (log: build/fuzz/$name.log)" >&2
    tail -40 build/fuzz/"$name".log >&2
    status=1
  else
    grep -E '^(#[0-9]+\s+DONE|Done)' build/fuzz/"$name".log | tail -1 || true
  fi
done
exit $status
