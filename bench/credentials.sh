# Sourced by the benchmark scripts: the release build's olvek, and a home
# directory with everything a connection leaves behind.

# release_olvek: the absolute path of $OLVEK_BENCH_BUILD/olvek (default
# build/release), built first when it is not there.
release_olvek() {
  local build=${OLVEK_BENCH_BUILD:-build/release}
  [[ -x $build/olvek ]] || {
    cmake --preset release >/dev/null
    cmake --build --preset release --target olvek
  }
  readlink -f "$build/olvek"
}

# make_credentials DIR VALIDITY: in DIR (made 0700) a user CA, a key with a
# certificate valid for VALIDITY (ssh-keygen -V), and a pin.
make_credentials() {
  local ssh_dir=$1
  mkdir -p "$ssh_dir"
  chmod 700 "$ssh_dir"
  ssh-keygen -q -t ed25519 -N '' -C '' -f "$ssh_dir/olvek_user_ca"
  ssh-keygen -q -t ed25519 -N '' -C '' -f "$ssh_dir/id_ed25519"
  ssh-keygen -q -s "$ssh_dir/olvek_user_ca" -I bench -n ubuntu -V "$2" "$ssh_dir/id_ed25519.pub"
  echo "@cert-authority * $(cat "$ssh_dir/olvek_user_ca.pub")" >"$ssh_dir/olvek_known_hosts"
}
