// The ciphers that protect OpenSSH private keys: every cipher that
// ssh-keygen writes (`ssh -Q cipher`), with OpenSSH's names and sizes, and
// the decryption of a private section.  Internal to the library.
#pragma once

#include <cstddef>
#include <string_view>

#include <openssl/evp.h>

#include "base/error.h"
#include "base/secret.h"

namespace olvek::sshkey::detail {

struct Cipher {
  std::string_view name;
  size_t block;    // the private section is a whole number of these
  size_t key_len;  // bytes of key, then of IV, that bcrypt_pbkdf derives
  size_t iv_len;
  size_t tag_len;              // bytes of authentication tag after the private section
  const EVP_CIPHER* (*evp)();  // libcrypto's cipher, or null
  // Decrypt `in` into `out` with the key and IV in `key_iv`, after checking
  // `tag` (tag_len bytes).  A tag that does not match fails with kind
  // wrong_passphrase.  Null for "none".
  Status (*decrypt)(const Cipher& c, std::string_view key_iv, std::string_view in,
                    std::string_view tag, SecretBytes& out);
};

// The row of the cipher named `name`, or null for one we do not know.
const Cipher* FindCipher(std::string_view name);

}  // namespace olvek::sshkey::detail
