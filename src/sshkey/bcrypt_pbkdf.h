// bcrypt_pbkdf: the key derivation of protected OpenSSH private keys (the
// "bcrypt" KDF of PROTOCOL.key), as OpenBSD defines it: PBKDF2-like blocks,
// each the XOR of `rounds` bcrypt hashes keyed by SHA-512 of the passphrase
// and salt, with the output bytes interleaved across the blocks.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"

namespace olvek::sshkey {

// Fill `out` (1..1024 bytes) from `pass` and `salt` (non-empty) with
// `rounds` (>= 1) rounds.  Refuses out-of-range arguments.  Every
// intermediate secret is wiped before it returns.
Status BcryptPBKDF(std::string_view pass, std::string_view salt, uint32_t rounds,
                   std::span<uint8_t> out);

}  // namespace olvek::sshkey
