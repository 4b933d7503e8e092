#include "sshkey/pem_key.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "sshkey/ossl.h"

namespace olvek::sshkey::detail {

namespace {

// Forms read through libcrypto's PEM decoder: the block type and the key
// type its DER holds (EVP_PKEY_NONE for PKCS #8, which names its own).
struct PEMForm {
  std::string_view type;
  int evp_type;
};
constexpr PEMForm kPEMForms[] = {
    {"RSA PRIVATE KEY", EVP_PKEY_RSA},
    {"EC PRIVATE KEY", EVP_PKEY_EC},
    {"DSA PRIVATE KEY", EVP_PKEY_DSA},
    {"PRIVATE KEY", EVP_PKEY_NONE},
};

constexpr std::string_view kEncryptedPKCS8 =
    "unsupported key format: encrypted PKCS #8 (use the OpenSSH format)";

Result<const PEMForm*> FindForm(std::string_view type) {
  for (const PEMForm& f : kPEMForms)
    if (f.type == type) return &f;
  if (type == "ENCRYPTED PRIVATE KEY") return Fail(std::string(kEncryptedPKCS8));
  return Fail(fmt::format("unsupported key format {}", Shown(type)));
}

Result<PkeyPtr> DecodeDER(const PEMForm& form, std::string_view der) {
  const auto* start = reinterpret_cast<const unsigned char*>(der.data());
  const auto len = static_cast<long>(der.size());
  const unsigned char* p = start;
  PkeyPtr pkey;
  if (form.evp_type != EVP_PKEY_NONE) {
    pkey.reset(d2i_PrivateKey(form.evp_type, nullptr, &p, len));
  } else {
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len), PKCS8_PRIV_KEY_INFO_free);
    if (info) pkey.reset(EVP_PKCS82PKEY(info.get()));
  }
  if (!pkey) return Fail(fmt::format("invalid {}", form.type));
  if (p != start + len) return Fail(fmt::format("trailing data after the {}", form.type));
  if (form.evp_type == EVP_PKEY_NONE) {
    const int id = EVP_PKEY_get_base_id(pkey.get());
    if (id != EVP_PKEY_RSA && id != EVP_PKEY_EC && id != EVP_PKEY_ED25519) {
      const char* name = EVP_PKEY_get0_type_name(pkey.get());
      return Fail(fmt::format("unsupported PKCS #8 key type {}", name ? name : "(unknown)"));
    }
  }
  return pkey;
}

// What PEM_read_bio_ex hands out, in libcrypto's secure storage: the body
// is cleared before it is freed.
struct PEMParts {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;     // the body's length, which decryption shortens
  size_t size = 0;  // the body's allocation
  PEMParts() = default;
  PEMParts(const PEMParts&) = delete;
  PEMParts& operator=(const PEMParts&) = delete;
  ~PEMParts() {
    OPENSSL_secure_free(name);
    OPENSSL_secure_free(header);
    OPENSSL_secure_clear_free(data, size);
  }
  std::string_view body() const {
    return {reinterpret_cast<const char*>(data), static_cast<size_t>(len)};
  }
};

int PassCallback(char* buf, int size, int /*rwflag*/, void* u) {
  const auto* pass = static_cast<const std::string_view*>(u);
  const int n = static_cast<int>(std::min<size_t>(pass->size(), static_cast<size_t>(size)));
  std::memcpy(buf, pass->data(), static_cast<size_t>(n));
  return n;
}

}  // namespace

Result<PrivateKey> ParsePEM(std::string_view block, std::string_view type,
                            std::optional<std::string_view> passphrase) {
  OLVEK_ASSIGN_OR_RETURN(const PEMForm* form, FindForm(type));
  BioPtr bio(
      BIO_new_mem_buf(block.data(), static_cast<int>(std::min<size_t>(block.size(), INT_MAX))));
  PEMParts pem;
  if (!bio || PEM_read_bio_ex(bio.get(), &pem.name, &pem.header, &pem.data, &pem.len,
                              PEM_FLAG_EAY_COMPATIBLE | PEM_FLAG_SECURE) != 1)
    return Fail(fmt::format("invalid {} armour", type));
  pem.size = static_cast<size_t>(pem.len);

  EVP_CIPHER_INFO info;
  if (PEM_get_EVP_CIPHER_INFO(pem.header, &info) != 1)
    return Fail(fmt::format("invalid {} encryption header", type));
  const bool encrypted = info.cipher != nullptr;
  if (encrypted) {
    if (form->evp_type == EVP_PKEY_NONE) return Fail(std::string(kEncryptedPKCS8));
    if (!passphrase)
      return Fail("this private key is passphrase protected", ErrKind::kPassphraseMissing);
    std::string_view pass = *passphrase;
    if (PEM_do_header(&info, pem.data, &pem.len, PassCallback, &pass) != 1)
      return Fail("incorrect passphrase", ErrKind::kWrongPassphrase);
  }
  auto pkey = DecodeDER(*form, pem.body());
  if (!pkey) {
    // Legacy PEM encryption has no check value: a wrong passphrase shows
    // only as DER that does not decode.
    if (encrypted) return Fail("incorrect passphrase", ErrKind::kWrongPassphrase);
    return std::unexpected(pkey.error());
  }
  return PrivateKey::AdoptPkey(std::move(*pkey));
}

Result<PrivateKey> ParseDER(std::string_view type, std::string_view der) {
  OLVEK_ASSIGN_OR_RETURN(const PEMForm* form, FindForm(type));
  OLVEK_ASSIGN_OR_RETURN(PkeyPtr pkey, DecodeDER(*form, der));
  return PrivateKey::AdoptPkey(std::move(pkey));
}

}  // namespace olvek::sshkey::detail
