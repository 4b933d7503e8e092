#include "sshkey/cert_read.h"

#include <optional>

#include <fmt/format.h>

#include "sshkey/cert.h"
#include "sshkey/key_line.h"
#include "sshkey/keys.h"
#include "sshkey/wire.h"

namespace olvek::sshkey {
namespace {

// The certified key's fields sit in a certificate as in the key's own blob,
// after the nonce; each is an SSH string (an mpint is one too).  The
// certificate types of the key types this library uses come from their
// table (keys.h); security keys, which it only reads in certificates, have
// rows of their own here.
struct CertLayout {
  std::string_view cert_type;
  std::string_view key_type;
  int fields;
};

constexpr CertLayout kSecurityKeyLayouts[] = {
    {"sk-ssh-ed25519-cert-v01@openssh.com", "sk-ssh-ed25519@openssh.com", 2},  // key, application
    {"sk-ecdsa-sha2-nistp256-cert-v01@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com",
     3},  // curve, point, application
};

std::optional<CertLayout> FindLayout(std::string_view cert_type) {
  if (const KeyType* kt = FindKeyTypeByCert(cert_type))
    return CertLayout{kt->cert_name, kt->name, kt->public_fields};
  for (const auto& l : kSecurityKeyLayouts)
    if (l.cert_type == cert_type) return l;
  return std::nullopt;
}

// A field of the certificate, or an error that names it.
template <class T>
Result<T> Field(Result<T> r, std::string_view name) {
  if (!r) return Fail(fmt::format("certificate: bad {}: {}", name, r.error().text()));
  return r;
}

// The names of a list of (name, data) pairs: critical options, extensions.
Result<std::vector<std::string>> Names(std::string_view list, std::string_view what) {
  std::vector<std::string> out;
  Reader r(list);
  while (!r.empty()) {
    OLVEK_ASSIGN_OR_RETURN(std::string_view name, Field(r.CString(), what));
    OLVEK_TRY(Field(r.String(), what));
    out.emplace_back(name);
  }
  return out;
}

}  // namespace

Result<Certificate> ParseCertificateBlob(std::string_view blob, CertKeyCheck check) {
  Certificate c;
  Reader r(blob);
  OLVEK_ASSIGN_OR_RETURN(std::string_view cert_type, Field(r.CString(), "type"));
  const std::optional<CertLayout> layout = FindLayout(cert_type);
  if (!layout) return Fail(fmt::format("certificate: unknown type {}", Shown(cert_type)));
  c.cert_type = cert_type;
  c.key_type = layout->key_type;
  OLVEK_TRY(Field(r.String(), "nonce"));

  Writer key;
  key.String(layout->key_type);
  for (int i = 0; i < layout->fields; ++i) {
    OLVEK_ASSIGN_OR_RETURN(std::string_view f, Field(r.String(), "key"));
    key.String(f);
  }
  c.key = key.Take();
  // A key of a type this library speaks must also be a good key.
  if (check == CertKeyCheck::kFull && FindKeyType(c.key_type))
    OLVEK_TRY(Field(PublicKey::FromBlob(c.key), "key"));

  OLVEK_ASSIGN_OR_RETURN(c.serial, Field(r.U64(), "serial"));
  OLVEK_ASSIGN_OR_RETURN(c.type, Field(r.U32(), "certificate type"));
  if (c.type != kUserCert && c.type != kHostCert)
    return Fail(fmt::format("certificate: unknown certificate type {}", c.type));
  OLVEK_ASSIGN_OR_RETURN(std::string_view key_id, Field(r.CString(), "key id"));
  c.key_id = key_id;
  OLVEK_ASSIGN_OR_RETURN(std::string_view principals, Field(r.String(), "principals"));
  for (Reader p(principals); !p.empty();) {
    OLVEK_ASSIGN_OR_RETURN(std::string_view name, Field(p.CString(), "principals"));
    c.principals.emplace_back(name);
  }
  OLVEK_ASSIGN_OR_RETURN(c.valid_after, Field(r.U64(), "valid after"));
  OLVEK_ASSIGN_OR_RETURN(c.valid_before, Field(r.U64(), "valid before"));
  OLVEK_ASSIGN_OR_RETURN(std::string_view options, Field(r.String(), "critical options"));
  OLVEK_ASSIGN_OR_RETURN(c.critical_options, Names(options, "critical options"));
  OLVEK_ASSIGN_OR_RETURN(std::string_view extensions, Field(r.String(), "extensions"));
  OLVEK_ASSIGN_OR_RETURN(c.extensions, Names(extensions, "extensions"));
  OLVEK_TRY(Field(r.String(), "reserved"));
  OLVEK_ASSIGN_OR_RETURN(std::string_view signature_key, Field(r.String(), "signature key"));
  if (signature_key.empty()) return Fail("certificate: bad signature key: empty");
  c.signature_key = signature_key;
  OLVEK_ASSIGN_OR_RETURN(std::string_view signature, Field(r.String(), "signature"));
  if (signature.empty()) return Fail("certificate: bad signature: empty");
  if (!r.empty()) return Fail(fmt::format("certificate: {} trailing bytes", r.left()));
  return c;
}

Result<Certificate> ParseCertificateText(std::string_view text, CertKeyCheck check) {
  for (std::string_view line; detail::NextKeyLine(text, line);) {
    auto parts = detail::SplitKeyLine(line);
    if (!parts) continue;
    auto cert = ParseCertificateBlob(parts->blob, check);
    if (cert && cert->cert_type == parts->word) return cert;
  }
  return Fail("no certificate found");
}

}  // namespace olvek::sshkey
