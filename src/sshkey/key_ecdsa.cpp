// ecdsa-sha2-nistp256/384/521 (RFC 5656 3.1): the blob holds the curve name
// and the uncompressed point; the private section adds the scalar.  A
// signature is r and s as two mpints.
#include <openssl/core_names.h>

#include "sshkey/key_types.h"

namespace olvek::sshkey::detail {

namespace {

// ReadEcPoint checks the curve name against the key type and the point's shape. FromData then gets
// the group and the point as octets, with no separate numbers.
Result<PkeyPtr> ReadPublic(const KeyType& kt, Reader& r) {
  OLVEK_ASSIGN_OR_RETURN(auto q, ReadEcPoint(kt, r));
  return FromData("EC", EVP_PKEY_PUBLIC_KEY, kt.group, {}, q);
}

// libcrypto gives x and y as bare magnitudes. Each is padded to field_bytes; for nistp521 that is
// 66, so the point is 1 + 132 = 133 bytes, the length ReadEcPoint demands.
Status WritePublic(const KeyType& kt, EVP_PKEY* pkey, Writer& w) {
  OLVEK_ASSIGN_OR_RETURN(auto x, BnParam(pkey, OSSL_PKEY_PARAM_EC_PUB_X));
  OLVEK_ASSIGN_OR_RETURN(auto y, BnParam(pkey, OSSL_PKEY_PARAM_EC_PUB_Y));
  const size_t n = kt.field_bytes;
  if (x.size() > n || y.size() > n) return Fail("invalid ecdsa public point");
  std::string point(1, '\x04');  // uncompressed
  point += Pad(x, n);
  point += Pad(y, n);
  w.String(kt.curve).String(point);
  return {};
}

// The scalar may be no longer than a field element, so it fits the curve's size.
Result<PkeyPtr> ReadPrivate(const KeyType& kt, Reader& r) {
  OLVEK_ASSIGN_OR_RETURN(auto q, ReadEcPoint(kt, r));
  OLVEK_ASSIGN_OR_RETURN(auto d, BoundedMPInt(r));
  if (d.size() > kt.field_bytes) return Fail("invalid ecdsa private key");
  return FromData("EC", EVP_PKEY_KEYPAIR, kt.group, {{OSSL_PKEY_PARAM_PRIV_KEY, d}}, q);
}

Status WritePrivate(const KeyType& kt, EVP_PKEY* pkey, SecretWriter& w) {
  Writer pub;
  OLVEK_TRY(WritePublic(kt, pkey, pub));
  OLVEK_ASSIGN_OR_RETURN(auto d, BnParam<SecretBytes>(pkey, OSSL_PKEY_PARAM_PRIV_KEY));
  w.Raw(pub.data()).MPInt(d);
  return {};
}

// r and s become two mpints, one after the other.
Result<std::string> EncodeSignature(const KeyType& /*kt*/, std::string_view sig) {
  OLVEK_ASSIGN_OR_RETURN(auto rs, SplitDER(sig));
  Writer w;
  w.MPInt(rs.first).MPInt(rs.second);
  return w.Take();
}

// If reading r fails, ss copies that error, so one test covers both reads. Each half must fit
// field_bytes, and no bytes may follow s.
Result<std::string> DecodeSignature(const KeyType& kt, std::string_view sig) {
  Reader r(sig);
  auto rr = r.PositiveMPInt();
  auto ss = rr ? r.PositiveMPInt() : rr;
  if (!rr || !ss || !r.empty() || rr->size() > kt.field_bytes || ss->size() > kt.field_bytes)
    return Fail("an ECDSA signature that does not parse");
  return JoinDER(*rr, *ss);
}

}  // namespace

const KeyFuncs kEcdsaFuncs = {ReadPublic,   WritePublic,     ReadPrivate,
                              WritePrivate, EncodeSignature, DecodeSignature};

}  // namespace olvek::sshkey::detail
