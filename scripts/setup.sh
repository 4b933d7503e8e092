#!/usr/bin/env bash
# Install every Debian package that olvek needs to build, test, fuzz and
# benchmark.  Run as root on Debian 12.  Quick when everything is there.
set -euo pipefail
# Once per run: a caller that has installed them already (.ci/run) says so.
[[ -z ${OLVEK_SETUP_DONE-} ]] || exit 0

packages=(
  # build
  g++ cmake ninja-build libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libfmt-dev
  # tests, fuzzing, benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev clang-19 libclang-rt-19-dev hyperfine
  # layout and naming checks
  clang-format-19 clang-tidy-19
  # test peers
  openssh-client openssh-server openssl curl ca-certificates time python3 python3-asyncssh python3-bcrypt
  python3-cryptography python3-pexpect
  # a stand-in hardware token for a CA held by ssh-agent (PKCS#11)
  softhsm2 opensc
  # tools that go through olvek ssh-config in the end-to-end tests
  rsync git
  # manual page, Debian package, shell completion
  scdoc groff-base man-db dpkg-dev lintian bash-completion zsh
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "setup: all ${#packages[@]} packages present"
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "setup: missing packages: ${missing[*]} — run this script as root" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "setup: done"
