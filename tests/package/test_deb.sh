#!/usr/bin/env bash
# The Debian package as a user meets it: build it (scripts/package.sh), check
# it with lintian (no error), install it with apt-get, use what it installed
# (the program, its manual page, bash and zsh completion), purge it, and check
# that nothing of it is left.  It installs into the system, so it needs root:
# without root it skips (status 125), except under CI (CI=true), where a
# missing tool or missing root is a failure.  The package is purged on every
# way out.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

skip() {
  if [[ ${CI:-} == true ]]; then
    echo "package test: $* (under CI this is a failure)" >&2
    exit 1
  fi
  echo "package test: skipped: $*" >&2
  exit 125
}

[[ $(id -u) -eq 0 ]] || skip "needs root: it installs and purges the package"
for tool in apt-get dpkg dpkg-deb lintian cmake cpack man bash zsh; do
  command -v "$tool" >/dev/null || skip "$tool is missing: run scripts/setup.sh"
done
[[ -f /usr/share/bash-completion/bash_completion ]] || skip "bash-completion is missing: run scripts/setup.sh"
# An olvek installed by hand is someone's: leave it alone, except under CI,
# where every package on the machine is the run's own.
if [[ -n $(dpkg-query -W -f='${db:Status-Abbrev}' olvek 2>/dev/null | grep -v '^un') && ${CI:-} != true ]]; then
  skip "olvek is installed on this machine, and the test would purge it"
fi

work=$(mktemp -d /tmp/olvek-package.XXXXXX)
purge() { dpkg-query -W olvek >/dev/null 2>&1 && apt-get purge -y -qq olvek >/dev/null 2>&1 || true; }
cleanup() {
  local status=$?
  purge
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT
trap 'exit 143' TERM INT
export DEBIAN_FRONTEND=noninteractive

failures=0
passes=0
check() {  # check DESCRIPTION COMMAND...: run COMMAND; count a failure, go on
  local what=$1
  shift
  if "$@" >"$work/out" 2>&1; then
    passes=$((passes + 1))
    echo "ok: $what"
  else
    failures=$((failures + 1))
    echo "FAIL: $what" >&2
    sed 's/^/  | /' "$work/out" >&2
  fi
}

echo "package test: building the package"
if ! deb=$(bash "$root/scripts/package.sh" 2>"$work/package.log"); then
  tail -40 "$work/package.log" >&2
  echo "FAIL: scripts/package.sh" >&2
  exit 1
fi
echo "package test: $deb"

no_lintian_errors() {
  lintian --info "$deb" >"$work/lintian.txt" 2>&1 || true
  cat "$work/lintian.txt"
  ! grep -q '^E:' "$work/lintian.txt"
}
check "lintian reports no error" no_lintian_errors

# The build's own version string, v0.0.9-pre.1, is the Debian 0.0.9~pre.1.
built_version=$("$root/build/deb/olvek" --version)
deb_version=${built_version#v}
deb_version=${deb_version//-/\~}
field_is() { [[ $(dpkg-deb -f "$deb" "$1") == "$2" ]] || { dpkg-deb -f "$deb" "$1"; false; }; }
depends_on() { dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx "$1"; }
check "version $deb_version from the build's $built_version" field_is Version "$deb_version"
check "depends on openssh-client" depends_on openssh-client
depends_exactly() { dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//' | grep -qxF "$1"; }
check "wants a client that checks host names" depends_exactly "openssh-client (>= 1:9.2p1-2+deb12u2)"
for lib in libc6 libssl3; do
  check "depends on $lib (dpkg-shlibdeps)" depends_on "$lib"
done
# olvek opens libcurl with dlopen, where dpkg-shlibdeps cannot see it.
check "depends on libcurl4 (named by hand)" depends_on libcurl4

check "apt-get installs it" apt-get install -y -qq --no-install-recommends "$deb"

installed_files() { dpkg -L olvek | while read -r f; do [[ -d $f ]] || echo "$f"; done | sort; }
installed_files >"$work/files" || true
expected_files() {
  printf '%s\n' /usr/bin/olvek /usr/share/bash-completion/completions/olvek \
    /usr/share/doc/olvek/README.md /usr/share/doc/olvek/changelog.gz /usr/share/doc/olvek/copyright \
    /usr/share/man/man1/olvek.1.gz /usr/share/zsh/vendor-completions/_olvek | diff - "$work/files"
}
check "installs the program, manual page, completions and documentation" expected_files

version_is() { [[ $(cd / && env -i PATH=/usr/bin:/bin olvek --version) == "$built_version" ]]; }
check "olvek --version on PATH" version_is
# The installed program up to the exec of ssh (a stand-in that exits at
# once), against the sandbox plane: the identity and pin requests go through
# the libcurl it opens only then.
ssh_hands_over() {
  local state=$work/sandbox home=$work/home pid status=0
  /usr/bin/python3 "$root/tools/sandbox/sandbox.py" --state-dir "$state" \
    >"$work/sandbox.out" 2>"$work/sandbox.err" &
  pid=$!
  for _ in $(seq 300); do grep -q '^ready$' "$work/sandbox.out" 2>/dev/null && break; sleep 0.1; done
  grep -q '^ready$' "$work/sandbox.out" || { cat "$work/sandbox.err"; kill "$pid"; return 1; }
  mkdir -p "$home/.ssh" "$work/bin"
  ln -sf /bin/true "$work/bin/ssh"
  ssh-keygen -q -t ed25519 -N '' -C '' -f "$home/.ssh/olvek_user_ca"
  (
    # shellcheck disable=SC1091
    source "$state/env"
    cd / && env -u OLVEK_TENANT HOME="$home" PATH="$work/bin:/usr/bin:/bin" olvek ssh web1
  ) || status=$?
  kill "$pid" && wait "$pid" 2>/dev/null
  [[ $status -eq 0 && -s $home/.ssh/id_ed25519-cert.pub && -s $home/.ssh/olvek_known_hosts ]]
}
check "olvek ssh hands over to ssh after its requests" ssh_hands_over
man_finds() { [[ $(man -w olvek) == /usr/share/man/man1/olvek.1.gz ]]; }
check "man -w olvek" man_finds
man_quiet() { [[ -z $(MANWIDTH=80 man --warnings olvek 2>&1 >/dev/null) ]]; }
check "man olvek renders without warnings" man_quiet

# Every option that `olvek vm create --help` names, offered by the bash
# completion that bash-completion loads for olvek on demand.
bash_offers_every_option() {
  local want got
  want=$(olvek vm create --help | grep -o -- '--[a-z0-9-]*' | sort -u)
  got=$(bash --norc --noprofile -c '
    source /usr/share/bash-completion/bash_completion
    COMP_WORDS=(olvek vm create --) COMP_CWORD=3 COMP_LINE="olvek vm create --" COMP_POINT=18
    _command_offset 0
    printf "%s\n" "${COMPREPLY[@]}"' | sort -u)
  echo "want: $want"
  echo "got: $got"
  [[ -n $want && -z $(comm -23 <(echo "$want") <(echo "$got")) ]]
}
check "bash completion of 'olvek vm create --' offers every option" bash_offers_every_option
zsh_finds() { [[ $(zsh -f -c 'autoload -Uz compinit && compinit -u -D && print -r -- $_comps[olvek]') == _olvek ]]; }
check "zsh finds the completion function" zsh_finds

check "apt-get purges it" apt-get purge -y -qq olvek
purged() {
  [[ -z $(dpkg-query -W -f='${db:Status-Abbrev}' olvek 2>/dev/null | grep -v '^un') ]] || return 1
  local f left=0
  while read -r f; do
    [[ -e $f || -L $f ]] && { echo "left: $f"; left=1; }
  done <"$work/files"
  [[ ! -e /usr/share/doc/olvek ]] || { echo "left: /usr/share/doc/olvek"; left=1; }
  return $left
}
check "nothing of it is left" purged

echo "$passes passed, $failures failed"
((failures == 0))
