// The OpenSSH private-key container (PROTOCOL.key), between its armour
// lines.  Used by the private-key reader; see private_key.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sshkey/keys.h"

namespace olvek::sshkey::detail {

inline constexpr std::string_view kOpenSSHPEMType = "OPENSSH PRIVATE KEY";

// Decode the base64 `body` of an OpenSSH container and return its key.
Result<PrivateKey> ParseOpenSSH(std::string_view body, std::optional<std::string_view> passphrase,
                                uint32_t max_rounds);
// The same for the decoded container `raw`.
Result<PrivateKey> ParseOpenSSHContainer(std::string_view raw,
                                         std::optional<std::string_view> passphrase,
                                         uint32_t max_rounds);
// The public key in the clear part of the container in `body`.
Result<PublicKey> OpenSSHPublicKey(std::string_view body);
// The public-key blob of the container in `body`, read as bytes; see
// PublicBlobInClear (private_key.h).
std::optional<std::string> OpenSSHPublicBlob(std::string_view body);

}  // namespace olvek::sshkey::detail
