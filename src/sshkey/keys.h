// SSH public and private keys: the table of key types, the public-key blob
// (RFC 4253 6.6, RFC 5656 3.1, RFC 8709 4), fingerprints, authorized_keys
// lines and SSH signatures.  Keys are held as libcrypto EVP_PKEY objects.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "base/error.h"

namespace olvek::sshkey {

enum class Algo { kEd25519, kRsa, kEcdsa, kDsa };

// One row per SSH key type.
struct KeyType {
  const char* name;       // key type word: "ssh-ed25519", "ecdsa-sha2-nistp256", ...
  const char* cert_name;  // certificate type for keys of this type
  const char* sig_name;   // signature algorithm when a key of this type signs
  Algo algo;
  const char* curve;      // ECDSA: curve identifier in the blob ("nistp256")
  const char* group;      // ECDSA: libcrypto group name ("P-256")
  int field_bytes;        // ECDSA: bytes of one coordinate
  const char* digest;     // digest for signing; null for Ed25519
};

// The row for the key type word `name`, or null.
const KeyType* FindKeyType(std::string_view name);

// PublicKey is an SSH public key: its type and its wire encoding (the blob).
// Copies share the underlying libcrypto object.
class PublicKey {
 public:
  PublicKey() = default;

  // Decode and check a public key blob: a known type, well-formed fields, no
  // trailing bytes, an ECDSA point on its curve.
  static Result<PublicKey> FromBlob(std::string_view blob);
  // The public half of `pkey` (which is not taken over).
  static Result<PublicKey> FromPkey(EVP_PKEY* pkey);

  const std::string& type() const { return type_; }
  const std::string& blob() const { return blob_; }
  const KeyType& key_type() const { return *kt_; }
  bool valid() const { return kt_ != nullptr; }
  EVP_PKEY* pkey() const { return pkey_.get(); }

  // "type base64(blob)" — no comment, no trailing newline.
  std::string AuthorizedLine() const;
  // "SHA256:" + unpadded standard base64 of SHA-256(blob).
  std::string Fingerprint() const;

  friend bool operator==(const PublicKey& a, const PublicKey& b) { return a.blob_ == b.blob_; }

 private:
  const KeyType* kt_ = nullptr;
  std::string type_;
  std::string blob_;
  std::shared_ptr<EVP_PKEY> pkey_;
};

// PrivateKey is a key pair that can sign.  Copies share the libcrypto
// object, which frees (and clears) the secret when the last copy goes.
class PrivateKey {
 public:
  PrivateKey() = default;
  // Take over `pkey`; fails for a key type this library does not speak.
  static Result<PrivateKey> FromPkey(EVP_PKEY* pkey);

  const PublicKey& public_key() const { return pub_; }
  EVP_PKEY* pkey() const { return pkey_.get(); }

  // Sign `data` and return the SSH signature blob: the algorithm name of the
  // key type's table row and the signature in its wire form.
  Result<std::string> Sign(std::string_view data) const;

 private:
  std::shared_ptr<EVP_PKEY> pkey_;
  PublicKey pub_;
};

// A new Ed25519 key pair from the secure random source.
Result<PrivateKey> GenerateEd25519();

// Internal helpers shared by the container reader and writer.
namespace detail {
// The key type row that matches `pkey`, or an "unsupported key" error.
Result<const KeyType*> TypeOf(EVP_PKEY* pkey);
// A big-endian magnitude of the BIGNUM parameter `name` of `pkey`.
Result<std::string> BnParam(EVP_PKEY* pkey, const char* name);
// Build a key from libcrypto parameters.  `fields` pairs parameter names with
// big-endian magnitudes; `group` names the EC group (or null).
Result<EVP_PKEY*> FromData(const char* algo, int selection, const char* group,
                           std::initializer_list<std::pair<const char*, std::string_view>> bns,
                           std::string_view ec_pub = {});
}  // namespace detail

// `s` in double quotes for an error text, bytes outside printable ASCII as
// \xNN, cut after 64 bytes.
std::string Shown(std::string_view s);

}  // namespace olvek::sshkey
