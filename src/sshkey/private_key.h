// Reading private key files, and writing the OpenSSH private-key container.
//
// Accepted, all PEM-armoured: the OpenSSH container (PROTOCOL.key; Ed25519,
// RSA, ECDSA P-256/384/521, DSA; unprotected, or "bcrypt" KDF with at most
// 2048 rounds and any cipher that ssh-keygen writes: aes128/192/256-ctr and
// -cbc, aes128/256-gcm@openssh.com, 3des-cbc, chacha20-poly1305@openssh.com;
// see cipher.h), PKCS #1 "RSA PRIVATE KEY",
// SEC 1 "EC PRIVATE KEY", OpenSSL "DSA PRIVATE KEY" (each unprotected or with
// legacy PEM encryption), and unencrypted PKCS #8 "PRIVATE KEY" (RSA, ECDSA,
// Ed25519).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"
#include "sshkey/keys.h"

namespace olvek::sshkey {

// The most bcrypt rounds a protected OpenSSH key may ask for.
inline constexpr uint32_t kMaxBcryptRounds = 2048;

// Parse the private key in `text`.  A protected key read without a
// passphrase fails with kind passphrase_missing; one whose passphrase does
// not decrypt it with kind wrong_passphrase; anything else that is not an
// accepted key gives a plain error ("no private key found" when the text
// holds no PEM block at all).  `max_rounds` caps the bcrypt rounds a
// protected OpenSSH key may ask for; lower it to bound the work.
Result<PrivateKey> ParsePrivateKey(std::string_view text,
                                   std::optional<std::string_view> passphrase = std::nullopt,
                                   uint32_t max_rounds = kMaxBcryptRounds);

// The public key that an OpenSSH container carries in clear, protected or
// not, without decrypting anything.  Fails for every other form.
Result<PublicKey> ClearPublicKey(std::string_view text);

// The public-key blob of the key in `text`, read as bytes without building
// a libcrypto key: that of an OpenSSH container of a known key type, whose
// private section, when in clear, opens with the same fields.  Nothing when
// the blob cannot be known that way (another form, an RSA key in clear, a
// damaged file): parse the key then.
std::optional<std::string> PublicBlobInClear(std::string_view text);

// Encode `key` as an unprotected OpenSSH container: random check words, the
// comment `comment`, padding 1, 2, 3..., base64 in lines of 64 characters
// between the armour lines, a final newline; in storage that wipes itself.
Result<Secret> MarshalOpenSSH(const PrivateKey& key, std::string_view comment = {});

}  // namespace olvek::sshkey
