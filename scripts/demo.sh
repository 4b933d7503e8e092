#!/usr/bin/env bash
# The main job: build olvek and show it at work.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target olvek
bin=build/dev/olvek
echo "\$ olvek --version"
"$bin" --version
echo "\$ olvek"
"$bin" || echo "(exit status $?)"
