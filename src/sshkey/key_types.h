// The behaviour behind the rows of the key-type table (keys.h), one set of
// functions per family of key types as in OpenSSH's per-type code, and the
// helpers they share.  Internal to the library.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include "base/error.h"
#include "base/secret.h"
#include "sshkey/keys.h"
#include "sshkey/ossl.h"
#include "sshkey/wire.h"

namespace olvek::sshkey::detail {

// What a family of key types does.  Readers start at the first field after
// the type string and leave the reader after their last field.
struct KeyFuncs {
  // The fields of a public-key blob: a key with its public half only.
  Result<PkeyPtr> (*read_public)(const KeyType& kt, Reader& r);
  // Append the public fields of `pkey` (the blob after its type string).
  Status (*write_public)(const KeyType& kt, EVP_PKEY* pkey, Writer& w);
  // The fields of the private section of an OpenSSH container: a key pair.
  Result<PkeyPtr> (*read_private)(const KeyType& kt, Reader& r);
  // Append the fields of `pkey` as the private section stores them.
  Status (*write_private)(const KeyType& kt, EVP_PKEY* pkey, SecretWriter& w);
  // The signature in its SSH wire form (the second string of the signature
  // blob) from the signature that libcrypto made.
  Result<std::string> (*encode_signature)(const KeyType& kt, std::string_view sig);
  // The way back: the signature as libcrypto verifies it, from its SSH wire
  // form; an error that says what does not fit.
  Result<std::string> (*decode_signature)(const KeyType& kt, std::string_view sig);
};

extern const KeyFuncs kEd25519Funcs;
extern const KeyFuncs kRsaFuncs;
extern const KeyFuncs kEcdsaFuncs;
extern const KeyFuncs kDsaFuncs;

// The row of the key type that `pkey` is, found by its libcrypto type and,
// for ECDSA, its curve; or an "unsupported ..." error.
Result<const KeyType*> TypeOf(EVP_PKEY* pkey);

// "<what> failed", for a libcrypto call that should not fail.
std::unexpected<Error> OsslFail(std::string_view what);

// The big-endian magnitude of `bn`, in a std::string or in SecretBytes.
template <class Buffer>
Buffer BnBytes(const BIGNUM* bn) {
  Buffer out;
  out.resize(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// The BIGNUM parameter `name` of `pkey` as a big-endian magnitude.
BnPtr GetBnParam(EVP_PKEY* pkey, const char* name);
template <class Buffer = std::string>
Result<Buffer> BnParam(EVP_PKEY* pkey, const char* name) {
  BnPtr bn = GetBnParam(pkey, name);
  if (!bn) return Fail(std::string("key has no ") + name);
  return BnBytes<Buffer>(bn.get());
}

// A new BIGNUM from the big-endian magnitude `mag`, or null.
BnPtr BnFromBytes(std::string_view mag);

// Build a key from libcrypto parameters.  `bns` pairs parameter names with
// big-endian magnitudes; `group` names the EC group (or null); `ec_pub` is
// an EC public point.
Result<PkeyPtr> FromData(const char* algo, int selection, const char* group,
                         std::initializer_list<std::pair<const char*, std::string_view>> bns,
                         std::string_view ec_pub = {});

// An mpint of 1 to 2048 bytes (RSA moduli and DSA primes of at most 16384
// bits), so that hostile input cannot cost much.  A zero or a longer
// number fails with "<what> is zero" or "<what> is too large", or with
// "integer out of range" when `what` is null.
Result<std::string_view> BoundedMPInt(Reader& r, const char* what = nullptr);

// The curve name and public point of an ECDSA key of type `kt`: the curve
// must be the row's, the point uncompressed and of the curve's size.
// Returns the point.
Result<std::string_view> ReadEcPoint(const KeyType& kt, Reader& r);

// `mag` with zero bytes in front up to `n` bytes.
std::string Pad(std::string_view mag, size_t n);

// The (r, s) magnitudes of a DER-encoded DSA or ECDSA signature.
Result<std::pair<std::string, std::string>> SplitDER(std::string_view der);
// The DER encoding of the signature with magnitudes `r` and `s`.
Result<std::string> JoinDER(std::string_view r, std::string_view s);

}  // namespace olvek::sshkey::detail
