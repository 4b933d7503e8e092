// Reading an OpenSSH certificate back (PROTOCOL.certkeys): the fields that
// tell whom it certifies, who signed it and for how long it is valid.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sshkey/keys.h"

namespace olvek::sshkey {

struct CertInfo {
  std::string cert_type;  // "ssh-ed25519-cert-v01@openssh.com", ...
  PublicKey key;          // the certified key
  uint64_t serial = 0;
  uint32_t type = 0;  // kUserCert or kHostCert
  std::string key_id;
  std::vector<std::string> principals;
  uint64_t valid_after = 0;
  uint64_t valid_before = 0;
  PublicKey signature_key;  // the CA's public key
};

// ParseCertBlob decodes a certificate blob up to and including the
// signature key.  The signature itself is neither read nor checked: this
// tells what a certificate says, not whether to trust it.
Result<CertInfo> ParseCertBlob(std::string_view blob);

// ParseCertLine decodes a certificate file's text, "<type> <base64>
// [comment]" on its first line; the type word must be the blob's own.
Result<CertInfo> ParseCertLine(std::string_view text);

}  // namespace olvek::sshkey
