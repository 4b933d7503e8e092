// Reading OpenSSH certificates (PROTOCOL.certkeys) back: the fields that tell
// whom a certificate is for, for how long, and which CA signed it.  The
// signature itself is not checked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sshkey/keys.h"  // BlobFingerprint, for the signature key

namespace olvek::sshkey {

// What a certificate says.  Keys are kept as public-key blobs, so that a
// certificate for a key type that this library cannot use (a security key's,
// say) still reads.
struct Certificate {
  std::string cert_type;  // "ssh-ed25519-cert-v01@openssh.com"
  std::string key_type;   // the certified key's type: "ssh-ed25519"
  std::string key;        // the certified key as a plain public-key blob
  uint64_t serial = 0;
  uint32_t type = 0;  // kUserCert or kHostCert
  std::string key_id;
  std::vector<std::string> principals;
  uint64_t valid_after = 0;
  uint64_t valid_before = 0;                  // UINT64_MAX: forever
  std::vector<std::string> critical_options;  // names, in file order
  std::vector<std::string> extensions;        // names, in file order
  std::string signature_key;                  // the signing CA's public-key blob
};

// How far a certificate's own key is checked.
enum class CertKeyCheck {
  kFull,    // decoded as a key, as PublicKey::FromBlob does (points on their curve)
  kFields,  // its fields only: for comparing it, as bytes, with a known key
};

// Decode a certificate blob: a certificate type this library knows the key
// layout of, every field well-formed, type user or host, a non-empty
// signature key and signature, no trailing bytes.
Result<Certificate> ParseCertificateBlob(std::string_view blob,
                                         CertKeyCheck check = CertKeyCheck::kFull);

// The first certificate in `text`, read as OpenSSH reads a "-cert.pub" file:
// lines cut at CR and trimmed, empty lines and "#" lines skipped, then
// "certificate-type base64 [comment]", where the blob's own type must be the
// word in front.  Lines that hold no certificate are passed over; without
// any, the error is "no certificate found".
Result<Certificate> ParseCertificateText(std::string_view text,
                                         CertKeyCheck check = CertKeyCheck::kFull);

}  // namespace olvek::sshkey
