#!/usr/bin/env bash
# Make the seeds of the key harnesses with the real tools: keys of every
# type that ssh-keygen and openssl make, in every form the reader accepts,
# unprotected and protected (passphrase "x", one bcrypt round, as the
# harnesses try), under every cipher that ssh offers.  Writes
# OUT/fuzz_privkey (armoured text), OUT/fuzz_privkey_raw (a form byte, then
# the decoded body: 0 the OpenSSH container, 1 the same protected, 2 PKCS #1,
# 3 SEC 1, 4 DSA, 5 PKCS #8; see fuzz_privkey_raw.cpp), OUT/fuzz_authorized_keys
# (public lines, authorized_keys files, public blobs), then OUT/stamp.
#
#   fuzz/make_key_seeds.sh OUT
set -euo pipefail
out=${1:?usage: make_key_seeds.sh OUT}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/fuzz_privkey" "$work/fuzz_privkey_raw" "$work/fuzz_authorized_keys" "$work/keys"
text=$work/fuzz_privkey raw=$work/fuzz_privkey_raw pub=$work/fuzz_authorized_keys k=$work/keys

# The body of the first PEM block of $1, decoded.
body() { sed -n '/^-----BEGIN /,/^-----END /{/^-----/d;p}' "$1" | base64 -d; }
# A raw seed: form byte $1, then the body of $2.
rawseed() { { printf "\\x0$1"; body "$2"; } >"$raw/$(basename "$2")"; }

types=("ed25519:-t ed25519" "rsa:-t rsa -b 2048" "ecdsa256:-t ecdsa -b 256" "ecdsa384:-t ecdsa -b 384"
       "ecdsa521:-t ecdsa -b 521" "dsa:-t dsa")
for row in "${types[@]}"; do
  name=${row%%:*} args=${row#*:}
  # shellcheck disable=SC2086
  ssh-keygen -q $args -N '' -C "seed $name" -f "$k/$name"
  cp "$k/$name" "$text/openssh-$name"
  rawseed 0 "$text/openssh-$name"
  cp "$k/$name.pub" "$pub/line-$name"
  cut -d' ' -f2 "$k/$name.pub" | base64 -d >"$pub/blob-$name"

  if [[ $name == ed25519 || $name == rsa ]]; then
    for cipher in $(ssh -Q cipher); do
      f=$text/openssh-$cipher-$name
      cp "$k/$name" "$f"
      ssh-keygen -q -p -a 1 -Z "$cipher" -P '' -N x -f "$f" >/dev/null
      rawseed 1 "$f"
    done
  fi
  [[ $name == ed25519 ]] && continue

  # PKCS #1 / SEC 1 / DSA, plain and with legacy PEM encryption.
  f=$text/pem-$name
  cp "$k/$name" "$f"
  ssh-keygen -q -p -m PEM -P '' -N '' -f "$f" >/dev/null
  case $name in rsa) form=2 ;; dsa) form=4 ;; *) form=3 ;; esac
  rawseed "$form" "$f"
  openssl pkey -in "$f" -traditional -aes256 -passout pass:x -out "$text/pem-x-$name"
  if [[ $name != dsa ]]; then
    f=$text/pkcs8-$name
    cp "$k/$name" "$f"
    ssh-keygen -q -p -m PKCS8 -P '' -N '' -f "$f" >/dev/null
    rawseed 5 "$f"
  fi
done
openssl genpkey -algorithm ED25519 -out "$text/pkcs8-ed25519" 2>/dev/null
rawseed 5 "$text/pkcs8-ed25519"

# authorized_keys files: options, comments, blank and broken lines.
{
  echo "# keys"
  echo
  echo "ssh-ed25519 AAAA-broken"
  printf 'from="10.0.0.1,!10.0.0.2",command="echo \\"hi\\"",no-pty %s\n' "$(cat "$k/rsa.pub")"
  printf '%s\r\n' "$(cat "$k/ecdsa256.pub")"
} >"$pub/authorized_keys"
{
  printf '  \t%s  trailing   comment  \n' "$(cat "$k/ed25519.pub")"
  cat "$k/dsa.pub"
} >"$pub/authorized_keys_blanks"

for h in fuzz_privkey fuzz_privkey_raw fuzz_authorized_keys; do
  rm -rf "${out:?}/$h"
  mkdir -p "$out"
  cp -r "$work/$h" "$out/$h"
done
touch "$out/stamp"
