#!/usr/bin/env bash
# The layout (clang-format) and the naming convention (clang-tidy) of every
# C++ file of ours.  Needs the dev build's compile_commands.json (scripts/
# test.sh makes it); the fuzz harnesses and benchmarks are checked through
# a configure-only build directory of their own.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >/dev/null

mapfile -t files < <(git ls-files 'src/*.cpp' 'src/*.h' 'tests/unit/*.cpp' 'tests/unit/*.h' \
                                  'fuzz/*.cpp' 'bench/*.cpp')
echo "lint: clang-format on ${#files[@]} files"
clang-format-19 --dry-run --Werror "${files[@]}"

[[ -f build/dev/compile_commands.json ]] || cmake --preset dev >/dev/null
cmake -S . -B build/lint -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DOLVEK_FUZZ=ON \
      -DOLVEK_BENCH=ON -DOLVEK_TESTS=OFF >/dev/null
# The generated headers the sources include.
cmake --build build/lint --target olvek_base >/dev/null 2>&1 || true
echo "lint: clang-tidy (naming)"
run-clang-tidy-19 -quiet -j 2 -p build/dev 'src/|tests/unit/' >/tmp/olvek-tidy-dev.log 2>&1 ||
  { grep -E 'error:' /tmp/olvek-tidy-dev.log | sort -u | head -40; exit 1; }
run-clang-tidy-19 -quiet -j 2 -p build/lint 'fuzz/|bench/' >/tmp/olvek-tidy-lint.log 2>&1 ||
  { grep -E 'error:' /tmp/olvek-tidy-lint.log | sort -u | head -40; exit 1; }
echo "lint: clean"
