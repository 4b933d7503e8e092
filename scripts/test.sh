#!/usr/bin/env bash
# Build olvek (dev preset: debug, warnings as errors) and run every test:
# unit tests and end-to-end suites against real ssh, openssl and the local
# sandbox plane.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset dev >/dev/null
cmake --build --preset dev
ctest --preset dev "$@"
