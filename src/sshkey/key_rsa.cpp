// ssh-rsa (RFC 4253 6.6, signing as rsa-sha2-256 per RFC 8332): the blob
// holds e and n; the private section n, e, d, iqmp, p and q.
#include <openssl/core_names.h>

#include "sshkey/key_types.h"

namespace olvek::sshkey::detail {

namespace {

// The blob holds e before n. FromData takes named parameters, so the order of the list passed to
// it does not matter.
Result<PkeyPtr> ReadPublic(const KeyType& /*kt*/, Reader& r) {
  OLVEK_ASSIGN_OR_RETURN(auto e, BoundedMPInt(r, "rsa exponent"));
  OLVEK_ASSIGN_OR_RETURN(auto n, BoundedMPInt(r, "rsa modulus"));
  return FromData("RSA", EVP_PKEY_PUBLIC_KEY, nullptr,
                  {{OSSL_PKEY_PARAM_RSA_N, n}, {OSSL_PKEY_PARAM_RSA_E, e}});
}

// e comes before n, in blob order.
Status WritePublic(const KeyType& /*kt*/, EVP_PKEY* pkey, Writer& w) {
  OLVEK_ASSIGN_OR_RETURN(auto e, BnParam(pkey, OSSL_PKEY_PARAM_RSA_E));
  OLVEK_ASSIGN_OR_RETURN(auto n, BnParam(pkey, OSSL_PKEY_PARAM_RSA_N));
  w.MPInt(e).MPInt(n);
  return {};
}

// d mod (p-1) and d mod (q-1), which the file does not carry.
Result<std::pair<SecretBytes, SecretBytes>> CrtExponents(std::string_view d, std::string_view p,
                                                         std::string_view q) {
  // The example d = 7, p = 5, q = 11 gives d mod 4 = 3 and d mod 10 = 7.
  BnPtr bd = BnFromBytes(d), bp = BnFromBytes(p), bq = BnFromBytes(q);
  BnPtr t(BN_new()), dmp1(BN_new()), dmq1(BN_new());
  BnCtxPtr ctx(BN_CTX_new());
  if (!bd || !bp || !bq || !t || !dmp1 || !dmq1 || !ctx) return Fail("out of memory");
  // BoundedMPInt has already refused zero, so p = 1 is the only way p - 1 can become a zero
  // divisor. The same holds for q.
  if (BN_is_one(bp.get()) || BN_is_one(bq.get())) return Fail("malformed rsa key");
  if (!BN_sub(t.get(), bp.get(), BN_value_one()) ||
      !BN_mod(dmp1.get(), bd.get(), t.get(), ctx.get()) ||
      !BN_sub(t.get(), bq.get(), BN_value_one()) ||
      !BN_mod(dmq1.get(), bd.get(), t.get(), ctx.get()))
    return Fail("malformed rsa key");
  // Both exponents are returned as SecretBytes, like the rest of the private numbers.
  return std::pair{BnBytes<SecretBytes>(dmp1.get()), BnBytes<SecretBytes>(dmq1.get())};
}

// The file's order is n, e, d, iqmp, p, q. iqmp becomes libcrypto's first CRT coefficient, and the
// two CRT exponents, which the file lacks, are computed from d, p and q.
Result<PkeyPtr> ReadPrivate(const KeyType& /*kt*/, Reader& r) {
  OLVEK_ASSIGN_OR_RETURN(auto n, BoundedMPInt(r));
  OLVEK_ASSIGN_OR_RETURN(auto e, BoundedMPInt(r));
  OLVEK_ASSIGN_OR_RETURN(auto d, BoundedMPInt(r));
  OLVEK_ASSIGN_OR_RETURN(auto iqmp, BoundedMPInt(r));
  OLVEK_ASSIGN_OR_RETURN(auto p, BoundedMPInt(r));
  OLVEK_ASSIGN_OR_RETURN(auto q, BoundedMPInt(r));
  OLVEK_ASSIGN_OR_RETURN(auto crt, CrtExponents(d, p, q));
  return FromData("RSA", EVP_PKEY_KEYPAIR, nullptr,
                  {{OSSL_PKEY_PARAM_RSA_N, n},
                   {OSSL_PKEY_PARAM_RSA_E, e},
                   {OSSL_PKEY_PARAM_RSA_D, d},
                   {OSSL_PKEY_PARAM_RSA_FACTOR1, p},
                   {OSSL_PKEY_PARAM_RSA_FACTOR2, q},
                   {OSSL_PKEY_PARAM_RSA_EXPONENT1, crt.first},
                   {OSSL_PKEY_PARAM_RSA_EXPONENT2, crt.second},
                   {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp}});
}

// The numbers are written in the file's order: n, e, d, iqmp, p, q. The CRT exponents are left out
// because ReadPrivate computes them again. Every number, public ones included, is fetched as
// SecretBytes.
Status WritePrivate(const KeyType& /*kt*/, EVP_PKEY* pkey, SecretWriter& w) {
  for (const char* name : {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
                           OSSL_PKEY_PARAM_RSA_COEFFICIENT1, OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2}) {
    OLVEK_ASSIGN_OR_RETURN(auto v, BnParam<SecretBytes>(pkey, name));
    w.MPInt(v);
  }
  return {};
}

// RSA signatures are the same bytes both ways.
Result<std::string> SameSignature(const KeyType& /*kt*/, std::string_view sig) {
  return std::string(sig);
}

}  // namespace

// One function serves as both encoder and decoder.
const KeyFuncs kRsaFuncs = {ReadPublic,   WritePublic,   ReadPrivate,
                            WritePrivate, SameSignature, SameSignature};

}  // namespace olvek::sshkey::detail
