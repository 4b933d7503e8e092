// The table of key types and the helpers that the per-family functions
// (key_ed25519.cpp, key_rsa.cpp, key_ecdsa.cpp, key_dsa.cpp) share.
#include "sshkey/key_types.h"

#include <array>
#include <vector>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>

namespace olvek::sshkey {

namespace {

using detail::kDsaFuncs;
using detail::kEcdsaFuncs;
using detail::kEd25519Funcs;
using detail::kRsaFuncs;

// Each row holds: SSH name, certificate name, count of key fields in a certificate (1 for ed25519,
// 2 for rsa and ecdsa, 4 for dss), signature algorithm name, libcrypto id, SSH curve name,
// libcrypto group, field bytes, digest name and family functions. All lookups scan the table in
// order and return the first match.
constexpr std::array<KeyType, 6> kKeyTypes = {{
    {"ssh-ed25519", "ssh-ed25519-cert-v01@openssh.com", 1, "ssh-ed25519", EVP_PKEY_ED25519, nullptr,
     nullptr, 0, nullptr, &kEd25519Funcs},
    // RSA signs with SHA-256 ("rsa-sha2-256", RFC 8332); SHA-1 "ssh-rsa" is never used.
    {"ssh-rsa", "ssh-rsa-cert-v01@openssh.com", 2, "rsa-sha2-256", EVP_PKEY_RSA, nullptr, nullptr,
     0, "SHA256", &kRsaFuncs},
    {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256-cert-v01@openssh.com", 2, "ecdsa-sha2-nistp256",
     EVP_PKEY_EC, "nistp256", "P-256", 32, "SHA256", &kEcdsaFuncs},
    {"ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384-cert-v01@openssh.com", 2, "ecdsa-sha2-nistp384",
     EVP_PKEY_EC, "nistp384", "P-384", 48, "SHA384", &kEcdsaFuncs},
    {"ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521-cert-v01@openssh.com", 2, "ecdsa-sha2-nistp521",
     EVP_PKEY_EC, "nistp521", "P-521", 66, "SHA512", &kEcdsaFuncs},
    {"ssh-dss", "ssh-dss-cert-v01@openssh.com", 4, "ssh-dss", EVP_PKEY_DSA, nullptr, nullptr, 0,
     "SHA1", &kDsaFuncs},
}};

// 2048 bytes is 16384 bits; BoundedMPInt refuses any integer longer than this.
constexpr size_t kMaxMPIntBytes = 2048;

// The libcrypto curve of the group name `name` ("P-256", "prime256v1"...).
int CurveNid(const char* name) {
  // A short name such as "prime256v1" resolves here. A NIST name such as "P-256" falls through to
  // EC_curve_nist2nid.
  const int nid = OBJ_sn2nid(name);
  return nid != NID_undef ? nid : EC_curve_nist2nid(name);
}

}  // namespace

// A linear scan by SSH name; an unknown name gives null.
const KeyType* FindKeyType(std::string_view name) {
  for (const KeyType& kt : kKeyTypes)
    if (name == kt.name) return &kt;
  return nullptr;
}

// The same scan, by certificate name.
const KeyType* FindKeyTypeByCert(std::string_view cert_name) {
  for (const KeyType& kt : kKeyTypes)
    if (cert_name == kt.cert_name) return &kt;
  return nullptr;
}

// The whole table, in its order.
std::span<const KeyType> KeyTypes() { return kKeyTypes; }

namespace detail {

// A family without a group matches on its libcrypto id alone. For EC rows, the key's group name is
// fetched once, when the first EC row is reached, while `group` is still empty. It is then
// compared by NID with each row's group; a P-384 key skips the nistp256 row and matches nistp384.
Result<const KeyType*> TypeOf(EVP_PKEY* pkey) {
  const int id = EVP_PKEY_get_base_id(pkey);
  int curve = NID_undef;
  char group[80] = {};
  for (const KeyType& kt : kKeyTypes) {
    if (kt.evp_id != id) continue;
    if (!kt.group) return &kt;
    if (group[0] == '\0') {
      size_t len = 0;
      if (EVP_PKEY_get_group_name(pkey, group, sizeof group, &len) != 1 || group[0] == '\0')
        return Fail("unsupported key: elliptic curve without a named group");
      curve = CurveNid(group);
    }
    if (curve != NID_undef && curve == EC_curve_nist2nid(kt.group)) return &kt;
  }
  // A non-empty group means an EC key whose curve no row matches, so the error names that curve.
  if (group[0] != '\0') return Fail(fmt::format("unsupported elliptic curve {}", group));
  const char* name = EVP_PKEY_get0_type_name(pkey);
  return Fail(fmt::format("unsupported key type {}", name ? name : "(unknown)"));
}

std::unexpected<Error> OsslFail(std::string_view what) {
  return Fail(fmt::format("{} failed", what));
}

// Returns null when the key lacks the parameter; otherwise the BnPtr takes ownership of the new
// BIGNUM.
BnPtr GetBnParam(EVP_PKEY* pkey, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) return nullptr;
  return BnPtr(raw);
}

// The bytes are read as an unsigned big-endian magnitude.
BnPtr BnFromBytes(std::string_view mag) {
  return BnPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(mag.data()),
                         static_cast<int>(mag.size()), nullptr));
}

// The group name is pushed first, then each number, then the EC point. `keep` holds the BIGNUMs
// until OSSL_PARAM_BLD_to_param, because the builder refers to them until then.
Result<PkeyPtr> FromData(const char* algo, int selection, const char* group,
                         std::initializer_list<std::pair<const char*, std::string_view>> bns,
                         std::string_view ec_pub) {
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld) return OsslFail("OSSL_PARAM_BLD_new");
  std::vector<BnPtr> keep;
  if (group && !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0))
    return OsslFail("OSSL_PARAM_BLD_push_utf8_string");
  for (const auto& [name, mag] : bns) {
    BnPtr bn = BnFromBytes(mag);
    if (!bn || !OSSL_PARAM_BLD_push_BN(bld.get(), name, bn.get()))
      return OsslFail("OSSL_PARAM_BLD_push_BN");
    keep.push_back(std::move(bn));
  }
  // An empty ec_pub means the key has no octet-string point, as with RSA or DSA, and nothing is
  // pushed.
  if (!ec_pub.empty() && !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                                           ec_pub.data(), ec_pub.size()))
    return OsslFail("OSSL_PARAM_BLD_push_octet_string");
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return OsslFail("OSSL_PARAM_BLD_to_param");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, algo, nullptr));
  EVP_PKEY* pkey = nullptr;
  // Any refusal by libcrypto here is reported as "invalid <algo> key", for example "invalid RSA
  // key".
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, selection, params.get()) != 1)
    return Fail(fmt::format("invalid {} key", algo));
  return PkeyPtr(pkey);
}

// A zero value reads as an empty magnitude and is refused, as is anything over 2048 bytes. With
// `what` given, the message names the field, as in "rsa modulus is too large".
Result<std::string_view> BoundedMPInt(Reader& r, const char* what) {
  OLVEK_ASSIGN_OR_RETURN(auto v, r.PositiveMPInt());
  if (!v.empty() && v.size() <= kMaxMPIntBytes) return v;
  if (!what) return Fail("integer out of range");
  return Fail(fmt::format("{} is {}", what, v.empty() ? "zero" : "too large"));
}

// The point must be the uncompressed form: 0x04 and then both coordinates. For P-256 that is 1 + 2
// × 32 = 65 bytes.
Result<std::string_view> ReadEcPoint(const KeyType& kt, Reader& r) {
  OLVEK_ASSIGN_OR_RETURN(auto curve, r.String());
  if (curve != kt.curve) return Fail("ecdsa curve does not match the key type");
  OLVEK_ASSIGN_OR_RETURN(auto q, r.String());
  if (q.size() != 1 + 2 * kt.field_bytes || q[0] != 0x04) return Fail("invalid ecdsa public point");
  return q;
}

// Left-pads with zero bytes to n; Pad("\x01\x02", 4) gives 00 00 01 02. A longer input comes back
// unchanged, so callers check its size first.
std::string Pad(std::string_view mag, size_t n) {
  std::string out;
  if (mag.size() < n) out.assign(n - mag.size(), '\0');
  out.append(mag);
  return out;
}

// ECDSA_SIG_set0 takes ownership of r and s only on success, so they are freed by hand on the
// failure path. The DER buffer comes from i2d_ECDSA_SIG and is released with OPENSSL_free once it
// has been copied.
Result<std::string> JoinDER(std::string_view r, std::string_view s) {
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
  BIGNUM* bn_r = BN_bin2bn(reinterpret_cast<const unsigned char*>(r.data()),
                           static_cast<int>(r.size()), nullptr);
  BIGNUM* bn_s = BN_bin2bn(reinterpret_cast<const unsigned char*>(s.data()),
                           static_cast<int>(s.size()), nullptr);
  if (!sig || !bn_r || !bn_s || ECDSA_SIG_set0(sig.get(), bn_r, bn_s) != 1) {
    BN_free(bn_r);
    BN_free(bn_s);
    return OsslFail("encoding the signature");
  }
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) return OsslFail("encoding the signature");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

// The DER is a SEQUENCE of two INTEGERs, which DSA signatures share, so this serves both DSA and
// ECDSA. r and s come back as magnitudes.
Result<std::pair<std::string, std::string>> SplitDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())), ECDSA_SIG_free);
  if (!sig) return OsslFail("decoding the signature");
  return std::pair{BnBytes<std::string>(ECDSA_SIG_get0_r(sig.get())),
                   BnBytes<std::string>(ECDSA_SIG_get0_s(sig.get()))};
}

}  // namespace detail

}  // namespace olvek::sshkey
