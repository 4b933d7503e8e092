#include "sshkey/keys.h"

#include <fmt/format.h>
#include <openssl/err.h>

#include "base/strings.h"
#include "sshkey/key_types.h"
#include "sshkey/wire.h"

namespace olvek::sshkey {

std::string Shown(std::string_view s) { return Escape(s, kQuotedShortASCII); }

// ---- public keys ----

Result<PublicKey> PublicKey::FromBlob(std::string_view blob) {
  Reader r(blob);
  OLVEK_ASSIGN_OR_RETURN(auto type, r.CString());
  const KeyType* kt = FindKeyType(type);
  if (!kt) return Fail(fmt::format("unsupported key type {}", Shown(type)));
  OLVEK_ASSIGN_OR_RETURN(PkeyPtr pkey, kt->funcs->read_public(*kt, r));
  if (!r.empty()) return Fail("trailing data after the public key");
  PublicKey out;
  out.kt_ = kt;
  out.type_ = kt->name;
  out.blob_ = std::string(blob);
  out.pkey_ = std::move(pkey);
  return out;
}

Result<PublicKey> PublicKey::BorrowPkey(EVP_PKEY* pkey) {
  OLVEK_ASSIGN_OR_RETURN(const KeyType* kt, detail::TypeOf(pkey));
  Writer w;
  w.String(kt->name);
  OLVEK_TRY(kt->funcs->write_public(*kt, pkey, w));
  PublicKey out;
  out.kt_ = kt;
  out.type_ = kt->name;
  out.blob_ = w.Take();
  EVP_PKEY_up_ref(pkey);
  out.pkey_ = PkeyPtr(pkey);
  return out;
}

Status PublicKey::Verify(std::string_view data, std::string_view sig_blob) const {
  Reader r(sig_blob);
  auto alg = r.String();
  auto sig = alg ? r.String() : alg;
  if (!alg || !sig || !r.empty()) return Fail("a signature that does not parse");
  const KeyType& kt = key_type();
  OLVEK_ASSIGN_OR_RETURN(std::string raw, kt.funcs->decode_signature(kt, *sig));
  const char* digest = *alg == "rsa-sha2-512" ? "SHA512" : kt.digest;
  MdCtxPtr md(EVP_MD_CTX_new());
  if (!md ||
      EVP_DigestVerifyInit_ex(md.get(), nullptr, digest, nullptr, nullptr, pkey(), nullptr) != 1) {
    ERR_clear_error();
    return Fail("a signature that cannot be checked");
  }
  const int ok =
      EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size());
  ERR_clear_error();
  if (ok != 1) return Fail("a signature that does not verify");
  return {};
}

std::string PublicKey::AuthorizedLine() const { return type_ + " " + Base64Encode(blob_); }

std::string PublicKey::Fingerprint() const { return BlobFingerprint(blob_); }

std::string BlobFingerprint(std::string_view blob) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(blob.data(), blob.size(), md, &len, EVP_sha256(), nullptr);
  return "SHA256:" + Base64EncodeRaw(std::string_view(reinterpret_cast<char*>(md), len));
}

// ---- private keys ----

Result<PrivateKey> PrivateKey::AdoptPkey(PkeyPtr pkey) {
  OLVEK_ASSIGN_OR_RETURN(auto pub, PublicKey::BorrowPkey(pkey.get()));
  PrivateKey out;
  out.pkey_ = std::move(pkey);
  out.pub_ = std::move(pub);
  return out;
}

Result<std::string> PrivateKey::Sign(std::string_view data) const {
  if (!pkey_) return Fail("no key to sign with");
  const KeyType& kt = pub_.key_type();
  MdCtxPtr md(EVP_MD_CTX_new());
  if (!md || EVP_DigestSignInit_ex(md.get(), nullptr, kt.digest, nullptr, nullptr, pkey_.get(),
                                   nullptr) != 1)
    return detail::OsslFail("EVP_DigestSignInit");
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  size_t len = 0;
  if (EVP_DigestSign(md.get(), nullptr, &len, in, data.size()) != 1)
    return detail::OsslFail("signing");
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in,
                     data.size()) != 1)
    return detail::OsslFail("signing");
  sig.resize(len);
  OLVEK_ASSIGN_OR_RETURN(std::string body, kt.funcs->encode_signature(kt, sig));
  Writer w;
  w.String(kt.sig_name).String(body);
  return w.Take();
}

Result<PrivateKey> GenerateEd25519() {
  PkeyPtr pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!pkey) return detail::OsslFail("generating an ed25519 key");
  return PrivateKey::AdoptPkey(std::move(pkey));
}

}  // namespace olvek::sshkey
