// Private keys in libcrypto's PEM forms: PKCS #1 "RSA PRIVATE KEY", SEC 1
// "EC PRIVATE KEY", OpenSSL "DSA PRIVATE KEY" (each unprotected or with
// legacy PEM encryption) and unencrypted PKCS #8 "PRIVATE KEY".  Used by the
// private-key reader; see private_key.h.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "sshkey/keys.h"

namespace olvek::sshkey::detail {

// Read the PEM block `block` (from its begin line on), whose type is
// `type`, decrypting it with `passphrase` when it is protected.
Result<PrivateKey> ParsePEM(std::string_view block, std::string_view type,
                            std::optional<std::string_view> passphrase);

// The key in `der`, the decoded body of a PEM block of type `type`.
Result<PrivateKey> ParseDER(std::string_view type, std::string_view der);

}  // namespace olvek::sshkey::detail
