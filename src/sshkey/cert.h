// OpenSSH certificates (PROTOCOL.certkeys): build and sign.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sshkey/keys.h"

namespace olvek::sshkey {

inline constexpr uint32_t kUserCert = 1;
inline constexpr uint32_t kHostCert = 2;

// The extensions that ssh-keygen gives a user certificate by default, in
// the lexical order the format asks for.
inline const std::vector<std::string> kDefaultUserExtensions = {
    "permit-X11-forwarding", "permit-agent-forwarding", "permit-port-forwarding", "permit-pty",
    "permit-user-rc"};

struct CertFields {
  PublicKey key;  // the certified key; its type picks the certificate type
  uint64_t serial = 0;
  uint32_t type = kUserCert;
  std::string key_id;
  std::vector<std::string> principals;
  uint64_t valid_after = 0;
  uint64_t valid_before = 0;
  std::vector<std::string> extensions;  // names only, each with empty data; sorted by the caller
};

// Signer is all that a certificate needs of its CA: the public key, and a
// way to sign with the private half wherever that lives (a key in memory, an
// agent).  `sign` returns the SSH signature blob (algorithm name and
// signature) over `data`.
struct Signer {
  PublicKey public_key;
  std::function<Result<std::string>(std::string_view data)> sign;
};

// A Signer that signs with `key` (shared, not copied) and the signature
// algorithm of its key type.
Signer KeySigner(const PrivateKey& key);

// Return the certificate blob for `fields`, signed by `ca`.  The 32-byte
// nonce comes from the secure random source.
Result<std::string> SignCertificate(const CertFields& fields, const Signer& ca);

// The same, signed by the key `ca` (see KeySigner).
inline Result<std::string> SignCertificate(const CertFields& fields, const PrivateKey& ca) {
  return SignCertificate(fields, KeySigner(ca));
}

// The certificate type word for a certified key type, e.g.
// "ssh-ed25519-cert-v01@openssh.com".
std::string_view CertTypeFor(const PublicKey& key);

// A 64-bit number from the secure random source, read big-endian.
Result<uint64_t> RandomU64();

}  // namespace olvek::sshkey
