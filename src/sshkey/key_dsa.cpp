// ssh-dss (RFC 4253 6.6): the blob holds p, q, g and y; the private section
// adds x.  A signature is r and s as 160-bit numbers side by side.
#include <openssl/core_names.h>

#include "sshkey/key_types.h"

namespace olvek::sshkey::detail {

namespace {

// Each of r and s takes exactly 20 bytes in an ssh-dss signature, so a whole signature is 40
// bytes.
constexpr size_t kSigHalfBytes = 20;

// The four numbers are read in blob order. BoundedMPInt refuses zero and anything longer than 2048
// bytes, and its error names the field. No group name is passed, because the numbers p, q and g
// carry the domain.
Result<PkeyPtr> ReadPublic(const KeyType& /*kt*/, Reader& r) {
  OLVEK_ASSIGN_OR_RETURN(auto p, BoundedMPInt(r, "dsa p"));
  OLVEK_ASSIGN_OR_RETURN(auto q, BoundedMPInt(r, "dsa q"));
  OLVEK_ASSIGN_OR_RETURN(auto g, BoundedMPInt(r, "dsa g"));
  OLVEK_ASSIGN_OR_RETURN(auto y, BoundedMPInt(r, "dsa y"));
  return FromData("DSA", EVP_PKEY_PUBLIC_KEY, nullptr,
                  {{OSSL_PKEY_PARAM_FFC_P, p},
                   {OSSL_PKEY_PARAM_FFC_Q, q},
                   {OSSL_PKEY_PARAM_FFC_G, g},
                   {OSSL_PKEY_PARAM_PUB_KEY, y}});
}

// The numbers are written in the order ReadPublic reads them, so that reading this output gives
// back the same key.
Status WritePublic(const KeyType& /*kt*/, EVP_PKEY* pkey, Writer& w) {
  for (const char* name : {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q, OSSL_PKEY_PARAM_FFC_G,
                           OSSL_PKEY_PARAM_PUB_KEY}) {
    OLVEK_ASSIGN_OR_RETURN(auto v, BnParam(pkey, name));
    w.MPInt(v);
  }
  return {};
}

// The private section repeats the public numbers and then adds x. With no field name passed, a bad
// value fails as "integer out of range".
Result<PkeyPtr> ReadPrivate(const KeyType& /*kt*/, Reader& r) {
  OLVEK_ASSIGN_OR_RETURN(auto p, BoundedMPInt(r));
  OLVEK_ASSIGN_OR_RETURN(auto q, BoundedMPInt(r));
  OLVEK_ASSIGN_OR_RETURN(auto g, BoundedMPInt(r));
  OLVEK_ASSIGN_OR_RETURN(auto y, BoundedMPInt(r));
  OLVEK_ASSIGN_OR_RETURN(auto x, BoundedMPInt(r));
  return FromData("DSA", EVP_PKEY_KEYPAIR, nullptr,
                  {{OSSL_PKEY_PARAM_FFC_P, p},
                   {OSSL_PKEY_PARAM_FFC_Q, q},
                   {OSSL_PKEY_PARAM_FFC_G, g},
                   {OSSL_PKEY_PARAM_PUB_KEY, y},
                   {OSSL_PKEY_PARAM_PRIV_KEY, x}});
}

// The public numbers go through an ordinary Writer and are copied in raw. Only x is fetched as
// SecretBytes and written with the SecretWriter.
Status WritePrivate(const KeyType& kt, EVP_PKEY* pkey, SecretWriter& w) {
  Writer pub;
  OLVEK_TRY(WritePublic(kt, pkey, pub));
  OLVEK_ASSIGN_OR_RETURN(auto x, BnParam<SecretBytes>(pkey, OSSL_PKEY_PARAM_PRIV_KEY));
  w.Raw(pub.data()).MPInt(x);
  return {};
}

// SplitDER turns libcrypto's DER signature into the magnitudes of r and s. Each is left-padded
// with zeros to 20 bytes; for example, a 19-byte r gets one leading zero.
Result<std::string> EncodeSignature(const KeyType& /*kt*/, std::string_view sig) {
  OLVEK_ASSIGN_OR_RETURN(auto rs, SplitDER(sig));
  if (rs.first.size() > kSigHalfBytes || rs.second.size() > kSigHalfBytes)
    return Fail("dsa key does not fit ssh-dss (subgroup larger than 160 bits)");
  return Pad(rs.first, kSigHalfBytes) + Pad(rs.second, kSigHalfBytes);
}

// The first 20 bytes are r and the next 20 are s. Both are rebuilt as the DER that libcrypto
// verifies.
Result<std::string> DecodeSignature(const KeyType& /*kt*/, std::string_view sig) {
  if (sig.size() != 2 * kSigHalfBytes) return Fail("a DSA signature is not 40 bytes");
  return JoinDER(sig.substr(0, kSigHalfBytes), sig.substr(kSigHalfBytes));
}

}  // namespace

// The functions must appear in the order of KeyFuncs' members.
const KeyFuncs kDsaFuncs = {ReadPublic,   WritePublic,     ReadPrivate,
                            WritePrivate, EncodeSignature, DecodeSignature};

}  // namespace olvek::sshkey::detail
