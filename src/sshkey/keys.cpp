#include "sshkey/keys.h"

#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

#include "sshkey/ossl.h"
#include "sshkey/wire.h"

namespace olvek::sshkey {

namespace {

constexpr std::array<KeyType, 6> kKeyTypes = {{
    {"ssh-ed25519", "ssh-ed25519-cert-v01@openssh.com", "ssh-ed25519", Algo::kEd25519, nullptr,
     nullptr, 0, nullptr},
    // RSA signs with SHA-256 ("rsa-sha2-256", RFC 8332); SHA-1 "ssh-rsa" is never used.
    {"ssh-rsa", "ssh-rsa-cert-v01@openssh.com", "rsa-sha2-256", Algo::kRsa, nullptr, nullptr, 0,
     "SHA256"},
    {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256-cert-v01@openssh.com", "ecdsa-sha2-nistp256",
     Algo::kEcdsa, "nistp256", "P-256", 32, "SHA256"},
    {"ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384-cert-v01@openssh.com", "ecdsa-sha2-nistp384",
     Algo::kEcdsa, "nistp384", "P-384", 48, "SHA384"},
    {"ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521-cert-v01@openssh.com", "ecdsa-sha2-nistp521",
     Algo::kEcdsa, "nistp521", "P-521", 66, "SHA512"},
    {"ssh-dss", "ssh-dss-cert-v01@openssh.com", "ssh-dss", Algo::kDsa, nullptr, nullptr, 0, "SHA1"},
}};

// Upper bounds that keep hostile input from costing much: RSA moduli and DSA
// primes of at most 16384 bits.
constexpr size_t kMaxModulusBytes = 2048;

std::unexpected<Error> OsslFail(std::string_view what) {
  return Fail(fmt::format("{} failed", what));
}

Result<std::string_view> BoundedMPInt(Reader& r, const char* what) {
  OLVEK_ASSIGN_OR_RETURN(auto v, r.PositiveMPInt());
  if (v.empty()) return Fail(fmt::format("{} is zero", what));
  if (v.size() > kMaxModulusBytes) return Fail(fmt::format("{} is too large", what));
  return v;
}

std::string Pad(std::string_view mag, size_t n) {
  std::string out;
  if (mag.size() < n) out.assign(n - mag.size(), '\0');
  out.append(mag);
  return out;
}

}  // namespace

std::string Shown(std::string_view s) {
  std::string out = "\"";
  for (char c : s.substr(0, 64)) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7f || c == '"' || c == '\\')
      out += fmt::format("\\x{:02x}", b);
    else
      out += c;
  }
  if (s.size() > 64) out += "...";
  return out + "\"";
}

namespace {

void CleanseParams(OSSL_PARAM* params) {
  for (OSSL_PARAM* p = params; p && p->key; ++p)
    if (p->data && p->data_size) OPENSSL_cleanse(p->data, p->data_size);
}

}  // namespace

const KeyType* FindKeyType(std::string_view name) {
  for (const KeyType& kt : kKeyTypes)
    if (name == kt.name) return &kt;
  return nullptr;
}

namespace detail {

Result<const KeyType*> TypeOf(EVP_PKEY* pkey) {
  switch (EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_ED25519: return &kKeyTypes[0];
    case EVP_PKEY_RSA: return &kKeyTypes[1];
    case EVP_PKEY_DSA: return &kKeyTypes[5];
    case EVP_PKEY_EC: {
      char name[80] = {};
      size_t len = 0;
      if (EVP_PKEY_get_group_name(pkey, name, sizeof name, &len) != 1)
        return Fail("unsupported key: elliptic curve without a named group");
      int nid = OBJ_sn2nid(name);
      if (nid == NID_undef) nid = EC_curve_nist2nid(name);
      for (const KeyType& kt : kKeyTypes)
        if (kt.algo == Algo::kEcdsa && nid != NID_undef && EC_curve_nist2nid(kt.group) == nid)
          return &kt;
      return Fail(fmt::format("unsupported elliptic curve {}", name));
    }
    default:
      break;
  }
  const char* name = EVP_PKEY_get0_type_name(pkey);
  return Fail(fmt::format("unsupported key type {}", name ? name : "(unknown)"));
}

Result<std::string> BnParam(EVP_PKEY* pkey, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) return Fail(fmt::format("key has no {}", name));
  BnPtr bn(raw);
  std::string out(static_cast<size_t>(BN_num_bytes(bn.get())), '\0');
  BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

Result<EVP_PKEY*> FromData(const char* algo, int selection, const char* group,
                           std::initializer_list<std::pair<const char*, std::string_view>> bns,
                           std::string_view ec_pub) {
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld) return OsslFail("OSSL_PARAM_BLD_new");
  std::vector<BnPtr> keep;
  if (group && !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0))
    return OsslFail("OSSL_PARAM_BLD_push_utf8_string");
  for (const auto& [name, mag] : bns) {
    BnPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(mag.data()),
                       static_cast<int>(mag.size()), nullptr));
    if (!bn || !OSSL_PARAM_BLD_push_BN(bld.get(), name, bn.get()))
      return OsslFail("OSSL_PARAM_BLD_push_BN");
    keep.push_back(std::move(bn));
  }
  if (!ec_pub.empty() &&
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, ec_pub.data(), ec_pub.size()))
    return OsslFail("OSSL_PARAM_BLD_push_octet_string");
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return OsslFail("OSSL_PARAM_BLD_to_param");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, algo, nullptr));
  EVP_PKEY* pkey = nullptr;
  const bool ok = ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
                  EVP_PKEY_fromdata(ctx.get(), &pkey, selection, params.get()) == 1;
  CleanseParams(params.get());
  if (!ok) return Fail(fmt::format("invalid {} key", algo));
  return pkey;
}

}  // namespace detail

// ---- public keys ----

Result<PublicKey> PublicKey::FromBlob(std::string_view blob) {
  Reader r(blob);
  OLVEK_ASSIGN_OR_RETURN(auto type, r.CString());
  const KeyType* kt = FindKeyType(type);
  if (!kt) return Fail(fmt::format("unsupported key type {}", Shown(type)));
  EVP_PKEY* raw = nullptr;
  switch (kt->algo) {
    case Algo::kEd25519: {
      OLVEK_ASSIGN_OR_RETURN(auto pk, r.String());
      if (pk.size() != 32) return Fail("invalid ed25519 public key length");
      raw = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(pk.data()), pk.size());
      if (!raw) return Fail("invalid ed25519 public key");
      break;
    }
    case Algo::kRsa: {
      OLVEK_ASSIGN_OR_RETURN(auto e, BoundedMPInt(r, "rsa exponent"));
      OLVEK_ASSIGN_OR_RETURN(auto n, BoundedMPInt(r, "rsa modulus"));
      OLVEK_ASSIGN_OR_RETURN(raw, detail::FromData("RSA", EVP_PKEY_PUBLIC_KEY, nullptr,
                                                   {{OSSL_PKEY_PARAM_RSA_N, n},
                                                    {OSSL_PKEY_PARAM_RSA_E, e}}));
      break;
    }
    case Algo::kEcdsa: {
      OLVEK_ASSIGN_OR_RETURN(auto curve, r.String());
      if (curve != kt->curve) return Fail("ecdsa curve does not match the key type");
      OLVEK_ASSIGN_OR_RETURN(auto q, r.String());
      if (q.size() != 1 + 2 * static_cast<size_t>(kt->field_bytes) || q[0] != 0x04)
        return Fail("invalid ecdsa public point");
      OLVEK_ASSIGN_OR_RETURN(raw, detail::FromData("EC", EVP_PKEY_PUBLIC_KEY, kt->group, {}, q));
      break;
    }
    case Algo::kDsa: {
      OLVEK_ASSIGN_OR_RETURN(auto p, BoundedMPInt(r, "dsa p"));
      OLVEK_ASSIGN_OR_RETURN(auto q, BoundedMPInt(r, "dsa q"));
      OLVEK_ASSIGN_OR_RETURN(auto g, BoundedMPInt(r, "dsa g"));
      OLVEK_ASSIGN_OR_RETURN(auto y, BoundedMPInt(r, "dsa y"));
      OLVEK_ASSIGN_OR_RETURN(raw, detail::FromData("DSA", EVP_PKEY_PUBLIC_KEY, nullptr,
                                                   {{OSSL_PKEY_PARAM_FFC_P, p},
                                                    {OSSL_PKEY_PARAM_FFC_Q, q},
                                                    {OSSL_PKEY_PARAM_FFC_G, g},
                                                    {OSSL_PKEY_PARAM_PUB_KEY, y}}));
      break;
    }
  }
  PkeyPtr pkey(raw);
  if (!r.empty()) return Fail("trailing data after the public key");
  PublicKey out;
  out.kt_ = kt;
  out.type_ = kt->name;
  out.blob_ = std::string(blob);
  out.pkey_ = std::shared_ptr<EVP_PKEY>(pkey.release(), EVP_PKEY_free);
  return out;
}

Result<PublicKey> PublicKey::FromPkey(EVP_PKEY* pkey) {
  OLVEK_ASSIGN_OR_RETURN(const KeyType* kt, detail::TypeOf(pkey));
  Writer w;
  w.String(kt->name);
  switch (kt->algo) {
    case Algo::kEd25519: {
      unsigned char pk[32];
      size_t len = sizeof pk;
      if (EVP_PKEY_get_raw_public_key(pkey, pk, &len) != 1 || len != sizeof pk)
        return OsslFail("EVP_PKEY_get_raw_public_key");
      w.String(std::string_view(reinterpret_cast<char*>(pk), len));
      break;
    }
    case Algo::kRsa: {
      OLVEK_ASSIGN_OR_RETURN(auto e, detail::BnParam(pkey, OSSL_PKEY_PARAM_RSA_E));
      OLVEK_ASSIGN_OR_RETURN(auto n, detail::BnParam(pkey, OSSL_PKEY_PARAM_RSA_N));
      w.MPInt(e).MPInt(n);
      break;
    }
    case Algo::kEcdsa: {
      OLVEK_ASSIGN_OR_RETURN(auto x, detail::BnParam(pkey, OSSL_PKEY_PARAM_EC_PUB_X));
      OLVEK_ASSIGN_OR_RETURN(auto y, detail::BnParam(pkey, OSSL_PKEY_PARAM_EC_PUB_Y));
      const auto n = static_cast<size_t>(kt->field_bytes);
      if (x.size() > n || y.size() > n) return Fail("invalid ecdsa public point");
      w.String(kt->curve).String("\x04" + Pad(x, n) + Pad(y, n));
      break;
    }
    case Algo::kDsa: {
      for (const char* name : {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q, OSSL_PKEY_PARAM_FFC_G,
                               OSSL_PKEY_PARAM_PUB_KEY}) {
        OLVEK_ASSIGN_OR_RETURN(auto v, detail::BnParam(pkey, name));
        w.MPInt(v);
      }
      break;
    }
  }
  PublicKey out;
  out.kt_ = kt;
  out.type_ = kt->name;
  out.blob_ = w.Take();
  EVP_PKEY_up_ref(pkey);
  out.pkey_ = std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free);
  return out;
}

std::string PublicKey::AuthorizedLine() const { return type_ + " " + Base64Encode(blob_); }

std::string PublicKey::Fingerprint() const {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(blob_.data(), blob_.size(), md, &len, EVP_sha256(), nullptr);
  return "SHA256:" + Base64EncodeRaw(std::string_view(reinterpret_cast<char*>(md), len));
}

// ---- private keys ----

Result<PrivateKey> PrivateKey::FromPkey(EVP_PKEY* pkey) {
  PkeyPtr owned(pkey);
  OLVEK_ASSIGN_OR_RETURN(auto pub, PublicKey::FromPkey(pkey));
  PrivateKey out;
  out.pkey_ = std::shared_ptr<EVP_PKEY>(owned.release(), EVP_PKEY_free);
  out.pub_ = std::move(pub);
  return out;
}

namespace {

// The (r, s) pair of a DER-encoded DSA or ECDSA signature, as magnitudes.
Result<std::pair<std::string, std::string>> SplitDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())), ECDSA_SIG_free);
  if (!sig) return OsslFail("decoding the signature");
  auto mag = [](const BIGNUM* bn) {
    std::string s(static_cast<size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(s.data()));
    return s;
  };
  return std::pair{mag(ECDSA_SIG_get0_r(sig.get())), mag(ECDSA_SIG_get0_s(sig.get()))};
}

}  // namespace

Result<std::string> PrivateKey::Sign(std::string_view data) const {
  if (!pkey_) return Fail("no key to sign with");
  const KeyType& kt = pub_.key_type();
  MdCtxPtr md(EVP_MD_CTX_new());
  if (!md || EVP_DigestSignInit_ex(md.get(), nullptr, kt.digest, nullptr, nullptr, pkey_.get(),
                                   nullptr) != 1)
    return OsslFail("EVP_DigestSignInit");
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  size_t len = 0;
  if (EVP_DigestSign(md.get(), nullptr, &len, in, data.size()) != 1) return OsslFail("signing");
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in,
                     data.size()) != 1)
    return OsslFail("signing");
  sig.resize(len);

  Writer w;
  w.String(kt.sig_name);
  switch (kt.algo) {
    case Algo::kEd25519:
    case Algo::kRsa:
      w.String(sig);
      break;
    case Algo::kEcdsa: {
      OLVEK_ASSIGN_OR_RETURN(auto rs, SplitDER(sig));
      Writer inner;
      inner.MPInt(rs.first).MPInt(rs.second);
      w.String(inner.data());
      break;
    }
    case Algo::kDsa: {
      // ssh-dss carries r and s as 160-bit numbers side by side.
      OLVEK_ASSIGN_OR_RETURN(auto rs, SplitDER(sig));
      if (rs.first.size() > 20 || rs.second.size() > 20)
        return Fail("dsa key does not fit ssh-dss (subgroup larger than 160 bits)");
      w.String(Pad(rs.first, 20) + Pad(rs.second, 20));
      break;
    }
  }
  return w.Take();
}

Result<PrivateKey> GenerateEd25519() {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!pkey) return OsslFail("generating an ed25519 key");
  return PrivateKey::FromPkey(pkey);
}

}  // namespace olvek::sshkey
