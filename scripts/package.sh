#!/usr/bin/env bash
# Build the Debian package of olvek from the release preset, in build/deb,
# and print the path of the .deb on standard output (everything else goes to
# standard error).  Install it with `apt install ./build/deb/olvek_*.deb`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >&2
build=build/deb

# Debian's build flags (hardening included), as a Debian package build
# passes them; the release preset's -O3 -DNDEBUG follow them.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)

# Only the program and its manual page: no tests, no benchmarks.
cmake --preset release -B "$build" -DOLVEK_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >&2
cmake --build "$build" -j2 >&2
rm -f "$build"/olvek_*.deb
(cd "$build" && cpack -G DEB) >&2
debs=("$PWD/$build"/olvek_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || { echo "package: expected one .deb in $build, found: ${debs[*]}" >&2; exit 1; }
echo "${debs[0]}"
