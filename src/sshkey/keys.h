// SSH public and private keys: the table of key types, the public-key blob
// (RFC 4253 6.6, RFC 5656 3.1, RFC 8709 4), fingerprints, authorized_keys
// lines and SSH signatures.  Keys are held as libcrypto EVP_PKEY objects.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "base/error.h"
#include "sshkey/ossl.h"

namespace olvek::sshkey {

namespace detail {
struct KeyFuncs;  // what a family of key types does; see key_types.h
}  // namespace detail

// One row per SSH key type: its names, the libcrypto key it is, and the
// functions that read, write and sign with it.
struct KeyType {
  const char* name;       // key type word: "ssh-ed25519", "ecdsa-sha2-nistp256", ...
  const char* cert_name;  // certificate type for keys of this type
  int public_fields;      // SSH strings after the type word in its public-key blob
  const char* sig_name;   // signature algorithm when a key of this type signs
  int evp_id;             // libcrypto key type (EVP_PKEY_ED25519, ...)
  const char* curve;      // ECDSA: curve identifier in the blob ("nistp256")
  const char* group;      // ECDSA: libcrypto group name ("P-256")
  size_t field_bytes;     // ECDSA: bytes of one coordinate
  const char* digest;     // digest for signing; null for Ed25519
  const detail::KeyFuncs* funcs;
};

// The row for the key type word `name`, or null.
const KeyType* FindKeyType(std::string_view name);
// The row whose certificate type is `cert_name`, or null.
const KeyType* FindKeyTypeByCert(std::string_view cert_name);
// Every row, in the table's order.
std::span<const KeyType> KeyTypes();

// "SHA256:" and the unpadded base64 of the SHA-256 of a public-key blob: the
// fingerprint OpenSSH shows.
std::string BlobFingerprint(std::string_view blob);

// PublicKey is an SSH public key: its type and its wire encoding (the blob).
// Copies share the underlying libcrypto object.
class PublicKey {
 public:
  PublicKey() = default;

  // Decode and check a public key blob: a known type, well-formed fields, no
  // trailing bytes, an ECDSA point on its curve.
  static Result<PublicKey> FromBlob(std::string_view blob);

  // Check the SSH signature blob `sig_blob` (algorithm name and signature)
  // over `data` with this key: the digest of the key type, SHA-512 for
  // "rsa-sha2-512".  The algorithm name is the caller's to check.  Errors:
  // "a signature that does not parse", the key family's word on a
  // signature of the wrong shape, "a signature that cannot be checked", "a
  // signature that does not verify".
  Status Verify(std::string_view data, std::string_view sig_blob) const;
  // The public half of `pkey`, which stays the caller's: the key takes a
  // reference of its own.
  static Result<PublicKey> BorrowPkey(EVP_PKEY* pkey);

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
  // Take `pkey` over (it is freed on failure too); fails for a key type
  // this library does not speak.
  static Result<PrivateKey> AdoptPkey(PkeyPtr pkey);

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

// `s` in double quotes for an error text, bytes outside printable ASCII as
// \xNN, cut after 64 bytes.
std::string Shown(std::string_view s);

}  // namespace olvek::sshkey
