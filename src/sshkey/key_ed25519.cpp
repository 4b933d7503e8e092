// ssh-ed25519 (RFC 8709): a 32-byte public key; the private section holds
// it again and the 64-byte secret key (seed, then public key).
#include <openssl/evp.h>

#include "sshkey/key_types.h"

namespace olvek::sshkey::detail {

namespace {

// The public key and the seed are 32 bytes each; the stored secret is 64 bytes.
constexpr size_t kKeyBytes = 32;

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// libcrypto builds the key straight from the 32 raw bytes.
Result<PkeyPtr> ReadPublic(const KeyType& /*kt*/, Reader& r) {
  OLVEK_ASSIGN_OR_RETURN(auto pk, r.String());
  if (pk.size() != kKeyBytes) return Fail("invalid ed25519 public key length");
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(pk), pk.size()));
  if (!pkey) return Fail("invalid ed25519 public key");
  return pkey;
}

Status WritePublic(const KeyType& /*kt*/, EVP_PKEY* pkey, Writer& w) {
  unsigned char pk[kKeyBytes];
  size_t len = sizeof pk;
  if (EVP_PKEY_get_raw_public_key(pkey, pk, &len) != 1 || len != sizeof pk)
    return OsslFail("EVP_PKEY_get_raw_public_key");
  w.String(std::string_view(reinterpret_cast<char*>(pk), len));
  return {};
}

// The secret's second half must equal the stored public key. Only the first 32 bytes, the seed, go
// to libcrypto, which derives the public key from the seed itself.
Result<PkeyPtr> ReadPrivate(const KeyType& /*kt*/, Reader& r) {
  OLVEK_ASSIGN_OR_RETURN(auto pk, r.String());
  OLVEK_ASSIGN_OR_RETURN(auto sk, r.String());
  if (pk.size() != kKeyBytes || sk.size() != 2 * kKeyBytes || sk.substr(kKeyBytes) != pk)
    return Fail("malformed ed25519 key");
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(sk), kKeyBytes));
  if (!pkey) return Fail("invalid ed25519 key");
  return pkey;
}

// The 64-byte secret is filled in two calls: the seed goes into its first half and the public key
// into its second. `len` is reset between the calls because each call overwrites it. The public
// key is then written once more, in front, as the private section requires.
Status WritePrivate(const KeyType& kt, EVP_PKEY* pkey, SecretWriter& w) {
  SecretBytes sk(2 * kKeyBytes);  // the seed, then the public key
  auto* seed = reinterpret_cast<unsigned char*>(sk.data());
  size_t len = kKeyBytes;
  if (EVP_PKEY_get_raw_private_key(pkey, seed, &len) != 1 || len != kKeyBytes)
    return Fail("EVP_PKEY_get_raw_private_key failed");
  len = kKeyBytes;
  if (EVP_PKEY_get_raw_public_key(pkey, seed + kKeyBytes, &len) != 1 || len != kKeyBytes)
    return Fail("EVP_PKEY_get_raw_public_key failed");
  Writer pub;
  OLVEK_TRY(WritePublic(kt, pkey, pub));
  w.Raw(pub.data()).String(sk);
  return {};
}

// An Ed25519 signature is the same raw 64 bytes in both forms.
Result<std::string> EncodeSignature(const KeyType& /*kt*/, std::string_view sig) {
  return std::string(sig);
}

// Only the length is checked here; the bytes are left for verification.
Result<std::string> DecodeSignature(const KeyType& /*kt*/, std::string_view sig) {
  if (sig.size() != 64) return Fail("an Ed25519 signature is not 64 bytes");
  return std::string(sig);
}

}  // namespace

const KeyFuncs kEd25519Funcs = {ReadPublic,   WritePublic,     ReadPrivate,
                                WritePrivate, EncodeSignature, DecodeSignature};

}  // namespace olvek::sshkey::detail
