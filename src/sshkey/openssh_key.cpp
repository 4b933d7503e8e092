#include "sshkey/openssh_key.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/rand.h>

#include "base/secret.h"
#include "sshkey/bcrypt_pbkdf.h"
#include "sshkey/ossl.h"
#include "sshkey/private_key.h"
#include "sshkey/wire.h"

namespace olvek::sshkey {

namespace {

constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr size_t kPlainBlock = 8;

struct Cipher {
  const char* name;
  const EVP_CIPHER* (*evp)();
};
constexpr std::array<Cipher, 2> kCiphers = {{{"aes256-ctr", EVP_aes_256_ctr},
                                             {"aes256-cbc", EVP_aes_256_cbc}}};

// The fields of the outer container; views into `raw`.
struct Container {
  std::string raw;
  std::string_view cipher, kdf, kdfopts, pub, priv;
};

std::unexpected<Error> Invalid(std::string_view what) {
  return Fail(fmt::format("invalid openssh private key: {}", what));
}

std::unexpected<Error> Invalid(const Error& cause) { return Invalid(cause.text()); }

Result<Container> Unwrap(std::string_view body) {
  auto raw = Base64Decode(body, /*skip_space=*/true);
  if (!raw) return Invalid(raw.error());
  Container c;
  c.raw = std::move(*raw);
  Reader r(c.raw);
  auto magic = r.Bytes(kMagic.size());
  if (!magic || *magic != kMagic) return Invalid("bad magic");
  auto read = [&]() -> Status {
    OLVEK_ASSIGN_OR_RETURN(c.cipher, r.CString());
    OLVEK_ASSIGN_OR_RETURN(c.kdf, r.CString());
    OLVEK_ASSIGN_OR_RETURN(c.kdfopts, r.String());
    OLVEK_ASSIGN_OR_RETURN(uint32_t n, r.U32());
    if (n != 1) return Fail(fmt::format("{} keys in one file (exactly one is supported)", n));
    OLVEK_ASSIGN_OR_RETURN(c.pub, r.String());
    OLVEK_ASSIGN_OR_RETURN(c.priv, r.String());
    if (!r.empty()) return Fail("trailing data after the private section");
    return {};
  };
  if (auto st = read(); !st) return Invalid(st.error());
  return c;
}

// Decrypt the private section of a protected container into `out`.
Status Decrypt(const Container& c, std::string_view pass, uint32_t max_rounds, std::string& out) {
  const Cipher* cipher = nullptr;
  for (const Cipher& k : kCiphers)
    if (c.cipher == k.name) cipher = &k;
  if (!cipher) return Invalid(fmt::format("unsupported cipher {}", Shown(c.cipher)));
  if (c.kdf != "bcrypt") return Invalid(fmt::format("unsupported kdf {}", Shown(c.kdf)));
  Reader opts(c.kdfopts);
  auto salt = opts.String();
  auto rounds = opts.U32();
  if (!salt || !rounds || !opts.empty()) return Invalid("malformed bcrypt options");
  if (salt->empty() || salt->size() > 1024) return Invalid("bad bcrypt salt length");
  if (*rounds < 1 || *rounds > max_rounds)
    return Invalid(fmt::format("bcrypt rounds {} out of range (1 to {})", *rounds, max_rounds));
  if (c.priv.empty() || c.priv.size() % 16 != 0)
    return Invalid("encrypted section is not a whole number of cipher blocks");

  std::array<uint8_t, 48> keyiv{};  // AES-256 key, then the IV
  OLVEK_TRY(BcryptPBKDF(pass, *salt, *rounds, keyiv));
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  out.assign(c.priv.size(), '\0');
  int n1 = 0, n2 = 0;
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), cipher->evp(), nullptr, keyiv.data(), keyiv.data() + 32) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n1,
                        reinterpret_cast<const unsigned char*>(c.priv.data()),
                        static_cast<int>(c.priv.size())) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) == 1;
  OPENSSL_cleanse(keyiv.data(), keyiv.size());
  if (!ok || static_cast<size_t>(n1 + n2) != out.size()) {
    Wipe(out);
    return Fail("decrypting the private key failed");
  }
  return {};
}

Result<std::string_view> MP(Reader& r) {
  OLVEK_ASSIGN_OR_RETURN(auto v, r.PositiveMPInt());
  if (v.empty() || v.size() > 2048) return Fail("integer out of range");
  return v;
}

// The key-specific private fields of `kt` (after the type string).
Result<EVP_PKEY*> ReadPrivateFields(const KeyType& kt, Reader& r) {
  switch (kt.algo) {
    case Algo::kEd25519: {
      OLVEK_ASSIGN_OR_RETURN(auto pk, r.String());
      OLVEK_ASSIGN_OR_RETURN(auto sk, r.String());
      if (pk.size() != 32 || sk.size() != 64 || sk.substr(32) != pk)
        return Fail("malformed ed25519 key");
      EVP_PKEY* k = EVP_PKEY_new_raw_private_key(
          EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(sk.data()), 32);
      if (!k) return Fail("invalid ed25519 key");
      return k;
    }
    case Algo::kRsa: {
      OLVEK_ASSIGN_OR_RETURN(auto n, MP(r));
      OLVEK_ASSIGN_OR_RETURN(auto e, MP(r));
      OLVEK_ASSIGN_OR_RETURN(auto d, MP(r));
      OLVEK_ASSIGN_OR_RETURN(auto iqmp, MP(r));
      OLVEK_ASSIGN_OR_RETURN(auto p, MP(r));
      OLVEK_ASSIGN_OR_RETURN(auto q, MP(r));
      // The file does not carry d mod (p-1) and d mod (q-1); derive them.
      auto bn = [](std::string_view m) {
        return BnPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(m.data()),
                               static_cast<int>(m.size()), nullptr));
      };
      BnPtr bd = bn(d), bp = bn(p), bq = bn(q), t(BN_new()), dmp1(BN_new()), dmq1(BN_new());
      BnCtxPtr bctx(BN_CTX_new());
      if (!bd || !bp || !bq || !t || !dmp1 || !dmq1 || !bctx) return Fail("out of memory");
      if (BN_is_one(bp.get()) || BN_is_one(bq.get())) return Fail("malformed rsa key");
      if (!BN_sub(t.get(), bp.get(), BN_value_one()) || !BN_mod(dmp1.get(), bd.get(), t.get(), bctx.get()) ||
          !BN_sub(t.get(), bq.get(), BN_value_one()) || !BN_mod(dmq1.get(), bd.get(), t.get(), bctx.get()))
        return Fail("malformed rsa key");
      auto mag = [](const BIGNUM* b) {
        std::string s(static_cast<size_t>(BN_num_bytes(b)), '\0');
        BN_bn2bin(b, reinterpret_cast<unsigned char*>(s.data()));
        return s;
      };
      std::string m1 = mag(dmp1.get()), m2 = mag(dmq1.get());
      auto k = detail::FromData("RSA", EVP_PKEY_KEYPAIR, nullptr,
                                {{OSSL_PKEY_PARAM_RSA_N, n},
                                 {OSSL_PKEY_PARAM_RSA_E, e},
                                 {OSSL_PKEY_PARAM_RSA_D, d},
                                 {OSSL_PKEY_PARAM_RSA_FACTOR1, p},
                                 {OSSL_PKEY_PARAM_RSA_FACTOR2, q},
                                 {OSSL_PKEY_PARAM_RSA_EXPONENT1, m1},
                                 {OSSL_PKEY_PARAM_RSA_EXPONENT2, m2},
                                 {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp}});
      Wipe(m1);
      Wipe(m2);
      return k;
    }
    case Algo::kEcdsa: {
      OLVEK_ASSIGN_OR_RETURN(auto curve, r.String());
      OLVEK_ASSIGN_OR_RETURN(auto q, r.String());
      OLVEK_ASSIGN_OR_RETURN(auto d, MP(r));
      if (curve != kt.curve) return Fail("ecdsa curve does not match the key type");
      if (q.size() != 1 + 2 * static_cast<size_t>(kt.field_bytes) || q[0] != 0x04)
        return Fail("invalid ecdsa public point");
      if (d.size() > static_cast<size_t>(kt.field_bytes)) return Fail("invalid ecdsa private key");
      return detail::FromData("EC", EVP_PKEY_KEYPAIR, kt.group, {{OSSL_PKEY_PARAM_PRIV_KEY, d}}, q);
    }
    case Algo::kDsa: {
      OLVEK_ASSIGN_OR_RETURN(auto p, MP(r));
      OLVEK_ASSIGN_OR_RETURN(auto q, MP(r));
      OLVEK_ASSIGN_OR_RETURN(auto g, MP(r));
      OLVEK_ASSIGN_OR_RETURN(auto y, MP(r));
      OLVEK_ASSIGN_OR_RETURN(auto x, MP(r));
      return detail::FromData("DSA", EVP_PKEY_KEYPAIR, nullptr,
                              {{OSSL_PKEY_PARAM_FFC_P, p},
                               {OSSL_PKEY_PARAM_FFC_Q, q},
                               {OSSL_PKEY_PARAM_FFC_G, g},
                               {OSSL_PKEY_PARAM_PUB_KEY, y},
                               {OSSL_PKEY_PARAM_PRIV_KEY, x}});
    }
  }
  return Fail("unsupported key type");
}

// Decode the (decrypted) private section.  `protected_` says whether
// differing check words mean a wrong passphrase or a damaged file.
Result<PrivateKey> ReadPrivateSection(std::string_view sect, size_t block, bool protected_,
                                      std::string_view pub_blob) {
  Reader r(sect);
  auto c1 = r.U32();
  auto c2 = r.U32();
  if (!c1 || !c2) return Invalid("truncated private section");
  if (*c1 != *c2) {
    if (protected_) return Fail("incorrect passphrase", ErrKind::kWrongPassphrase);
    return Invalid("check words differ");
  }
  auto type = r.CString();
  if (!type) return Invalid(type.error());
  const KeyType* kt = FindKeyType(*type);
  if (!kt) return Invalid(fmt::format("unsupported key type {}", Shown(*type)));
  auto raw = ReadPrivateFields(*kt, r);
  if (!raw) return Invalid(raw.error());
  auto key = PrivateKey::FromPkey(*raw);
  if (!key) return Invalid(key.error());
  if (key->public_key().type() != kt->name) return Invalid("key type does not match its fields");
  auto comment = r.String();
  if (!comment) return Invalid(comment.error());
  // Padding: 1, 2, 3 ... up to (not including) one cipher block.
  const std::string_view pad = r.rest();
  if (pad.size() >= block) return Invalid("trailing data after the key");
  for (size_t i = 0; i < pad.size(); ++i)
    if (static_cast<uint8_t>(pad[i]) != i + 1) return Invalid("bad padding");
  if (key->public_key().blob() != pub_blob) return Invalid("public key does not match the private key");
  return key;
}

}  // namespace

namespace detail {

Result<PublicKey> OpenSSHPublicKey(std::string_view body) {
  OLVEK_ASSIGN_OR_RETURN(Container c, Unwrap(body));
  auto key = PublicKey::FromBlob(c.pub);
  if (!key) return Invalid(key.error());
  return key;
}

Result<PrivateKey> ParseOpenSSH(std::string_view body, std::optional<std::string_view> passphrase,
                                uint32_t max_rounds) {
  OLVEK_ASSIGN_OR_RETURN(Container c, Unwrap(body));
  if (c.cipher == "none") {
    if (c.kdf != "none" || !c.kdfopts.empty()) return Invalid("kdf without a cipher");
    if (c.priv.size() % kPlainBlock != 0) return Invalid("private section is not a multiple of 8 bytes");
    return ReadPrivateSection(c.priv, kPlainBlock, false, c.pub);
  }
  if (!passphrase)
    return Fail("this private key is passphrase protected", ErrKind::kPassphraseMissing);
  std::string plain;
  OLVEK_TRY(Decrypt(c, *passphrase, std::min(max_rounds, kMaxBcryptRounds), plain));
  auto key = ReadPrivateSection(plain, 16, true, c.pub);
  Wipe(plain);
  OPENSSL_cleanse(c.raw.data(), c.raw.size());
  return key;
}

}  // namespace detail

namespace {

// The private fields of `key` as the container stores them.
Result<std::string> PrivateFields(const PrivateKey& key) {
  EVP_PKEY* pkey = key.pkey();
  const PublicKey& pub = key.public_key();
  Reader pr(pub.blob());
  (void)pr.String();  // the type
  const std::string_view pub_fields = pr.rest();
  Writer w;
  switch (pub.key_type().algo) {
    case Algo::kEd25519: {
      std::array<unsigned char, 64> sk{};
      size_t len = 32;
      if (EVP_PKEY_get_raw_private_key(pkey, sk.data(), &len) != 1 || len != 32)
        return Fail("EVP_PKEY_get_raw_private_key failed");
      len = 32;
      if (EVP_PKEY_get_raw_public_key(pkey, sk.data() + 32, &len) != 1 || len != 32)
        return Fail("EVP_PKEY_get_raw_public_key failed");
      w.Raw(pub_fields).String(std::string_view(reinterpret_cast<char*>(sk.data()), sk.size()));
      OPENSSL_cleanse(sk.data(), sk.size());
      break;
    }
    case Algo::kRsa: {
      for (const char* name : {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
                               OSSL_PKEY_PARAM_RSA_COEFFICIENT1, OSSL_PKEY_PARAM_RSA_FACTOR1,
                               OSSL_PKEY_PARAM_RSA_FACTOR2}) {
        OLVEK_ASSIGN_OR_RETURN(auto v, detail::BnParam(pkey, name));
        w.MPInt(v);
        Wipe(v);
      }
      break;
    }
    case Algo::kEcdsa:
    case Algo::kDsa: {
      OLVEK_ASSIGN_OR_RETURN(auto x, detail::BnParam(pkey, OSSL_PKEY_PARAM_PRIV_KEY));
      w.Raw(pub_fields).MPInt(x);
      Wipe(x);
      break;
    }
  }
  return w.Take();
}

}  // namespace

Result<std::string> MarshalOpenSSH(const PrivateKey& key, std::string_view comment) {
  if (!key.pkey()) return Fail("no key to encode");
  uint32_t check = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check) != 1)
    return Fail("reading the secure random source failed");
  OLVEK_ASSIGN_OR_RETURN(std::string fields, PrivateFields(key));
  Writer priv;
  priv.U32(check).U32(check).String(key.public_key().type()).Raw(fields).String(comment);
  Wipe(fields);
  for (uint8_t i = 1; priv.data().size() % kPlainBlock != 0; ++i) priv.U8(i);

  Writer out;
  out.Raw(kMagic).String("none").String("none").String("").U32(1).String(key.public_key().blob());
  out.String(priv.data());
  Wipe(priv.mutable_data());
  std::string b64 = Base64Encode(out.data());
  Wipe(out.mutable_data());

  std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) {
    text.append(b64, i, 64);
    text += '\n';
  }
  text += "-----END OPENSSH PRIVATE KEY-----\n";
  Wipe(b64);
  return text;
}

}  // namespace olvek::sshkey
