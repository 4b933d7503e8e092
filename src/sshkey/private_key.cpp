#include "sshkey/private_key.h"

#include <cstring>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "sshkey/openssh_key.h"
#include "sshkey/ossl.h"

namespace olvek::sshkey {

namespace {

// The first PEM block of `text`: its type and where it starts.
struct Armour {
  std::string_view type;
  std::string_view block;  // from the begin line to the end of the text
  std::string_view body;   // OpenSSH only: the lines between begin and end
};

std::string_view TrimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Result<Armour> FindArmour(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = TrimLine(text.substr(pos, nl - pos));
    if (line.starts_with(kBegin) && line.size() > kBegin.size() + kDashes.size() &&
        line.ends_with(kDashes)) {
      Armour a;
      a.type = line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
      a.block = text.substr(pos);
      if (a.type == detail::kOpenSSHPEMType) {
        const std::string end = fmt::format("-----END {}-----", a.type);
        size_t p = nl + 1 > text.size() ? text.size() : nl + 1;
        const size_t body_start = p;
        while (p < text.size()) {
          size_t e = text.find('\n', p);
          if (e == std::string_view::npos) e = text.size();
          if (TrimLine(text.substr(p, e - p)) == end) {
            a.body = text.substr(body_start, p - body_start);
            return a;
          }
          p = e + 1;
        }
        return Fail("invalid openssh private key: no end line");
      }
      return a;
    }
    pos = nl + 1;
  }
  return Fail("no private key found");
}

struct OsslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

int PassCallback(char* buf, int size, int /*rwflag*/, void* u) {
  const auto* pass = static_cast<const std::string_view*>(u);
  const int n = static_cast<int>(std::min<size_t>(pass->size(), static_cast<size_t>(size)));
  std::memcpy(buf, pass->data(), static_cast<size_t>(n));
  return n;
}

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

Result<EVP_PKEY*> DecodeDER(const PEMForm& form, const unsigned char* der, long len) {
  const unsigned char* p = der;
  EVP_PKEY* pkey = nullptr;
  if (form.evp_type != EVP_PKEY_NONE) {
    pkey = d2i_PrivateKey(form.evp_type, nullptr, &p, len);
  } else {
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len), PKCS8_PRIV_KEY_INFO_free);
    if (info) pkey = EVP_PKCS82PKEY(info.get());
  }
  if (!pkey) return Fail(fmt::format("invalid {}", form.type));
  PkeyPtr owned(pkey);
  if (p != der + len) return Fail(fmt::format("trailing data after the {}", form.type));
  if (form.evp_type == EVP_PKEY_NONE) {
    const int id = EVP_PKEY_get_base_id(pkey);
    if (id != EVP_PKEY_RSA && id != EVP_PKEY_EC && id != EVP_PKEY_ED25519) {
      const char* name = EVP_PKEY_get0_type_name(pkey);
      return Fail(fmt::format("unsupported PKCS #8 key type {}", name ? name : "(unknown)"));
    }
  }
  return owned.release();
}

Result<PrivateKey> ParsePEM(std::string_view block, std::string_view type,
                            std::optional<std::string_view> passphrase) {
  const PEMForm* form = nullptr;
  for (const PEMForm& f : kPEMForms)
    if (f.type == type) form = &f;
  if (!form) {
    if (type == "ENCRYPTED PRIVATE KEY")
      return Fail("unsupported key format: encrypted PKCS #8 (use the OpenSSH format)");
    return Fail(fmt::format("unsupported key format {}", Shown(type)));
  }
  BioPtr bio(BIO_new_mem_buf(block.data(), static_cast<int>(std::min<size_t>(block.size(), INT32_MAX))));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1)
    return Fail(fmt::format("invalid {} armour", type));
  std::unique_ptr<char, OsslFree> name_owner(name), header_owner(header);
  std::unique_ptr<unsigned char, OsslFree> data_owner(data);
  auto wipe_data = [&] {
    if (data && len > 0) OPENSSL_cleanse(data, static_cast<size_t>(len));
  };

  EVP_CIPHER_INFO info;
  if (PEM_get_EVP_CIPHER_INFO(header, &info) != 1) {
    wipe_data();
    return Fail(fmt::format("invalid {} encryption header", type));
  }
  const bool encrypted = info.cipher != nullptr;
  if (encrypted) {
    if (form->evp_type == EVP_PKEY_NONE) {
      wipe_data();
      return Fail("unsupported key format: encrypted PKCS #8 (use the OpenSSH format)");
    }
    if (!passphrase)
      return Fail("this private key is passphrase protected", ErrKind::kPassphraseMissing);
    std::string_view pass = *passphrase;
    if (PEM_do_header(&info, data, &len, PassCallback, &pass) != 1) {
      wipe_data();
      return Fail("incorrect passphrase", ErrKind::kWrongPassphrase);
    }
  }
  auto pkey = DecodeDER(*form, data, len);
  wipe_data();
  if (!pkey) {
    // Legacy PEM encryption has no check value: a wrong passphrase shows
    // only as DER that does not decode.
    if (encrypted) return Fail("incorrect passphrase", ErrKind::kWrongPassphrase);
    return std::unexpected(pkey.error());
  }
  return PrivateKey::FromPkey(*pkey);
}

// Leave nothing on libcrypto's error queue for whoever calls it next.
struct ClearErrors {
  ~ClearErrors() { ERR_clear_error(); }
};

}  // namespace

Result<PrivateKey> ParsePrivateKey(std::string_view text, std::optional<std::string_view> passphrase,
                                   uint32_t max_rounds) {
  ClearErrors clear;
  OLVEK_ASSIGN_OR_RETURN(Armour a, FindArmour(text));
  if (a.type == detail::kOpenSSHPEMType) return detail::ParseOpenSSH(a.body, passphrase, max_rounds);
  return ParsePEM(a.block, a.type, passphrase);
}

Result<PublicKey> ClearPublicKey(std::string_view text) {
  ClearErrors clear;
  OLVEK_ASSIGN_OR_RETURN(Armour a, FindArmour(text));
  if (a.type != detail::kOpenSSHPEMType) return Fail("no public key in clear");
  return detail::OpenSSHPublicKey(a.body);
}

}  // namespace olvek::sshkey
