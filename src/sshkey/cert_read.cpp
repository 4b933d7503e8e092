#include "sshkey/cert_read.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "base/strings.h"
#include "sshkey/cert.h"
#include "sshkey/keys.h"
#include "sshkey/wire.h"

namespace olvek::sshkey {
namespace {

// The certified key's fields sit in a certificate as in the key's own blob,
// after the nonce; each is an SSH string (an mpint is one too).  One row per
// certificate type: the plain key type and how many fields its key has.
struct CertLayout {
  std::string_view cert_type;
  std::string_view key_type;
  int fields;
};

constexpr CertLayout kLayouts[] = {
    {"ssh-ed25519-cert-v01@openssh.com", "ssh-ed25519", 1},                  // key
    {"ssh-rsa-cert-v01@openssh.com", "ssh-rsa", 2},                          // e, n
    {"ssh-dss-cert-v01@openssh.com", "ssh-dss", 4},                          // p, q, g, y
    {"ecdsa-sha2-nistp256-cert-v01@openssh.com", "ecdsa-sha2-nistp256", 2},  // curve, point
    {"ecdsa-sha2-nistp384-cert-v01@openssh.com", "ecdsa-sha2-nistp384", 2},
    {"ecdsa-sha2-nistp521-cert-v01@openssh.com", "ecdsa-sha2-nistp521", 2},
    {"sk-ssh-ed25519-cert-v01@openssh.com", "sk-ssh-ed25519@openssh.com", 2},  // key, application
    {"sk-ecdsa-sha2-nistp256-cert-v01@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com", 3},
};

const CertLayout* FindLayout(std::string_view cert_type) {
  for (const auto& l : kLayouts)
    if (l.cert_type == cert_type) return &l;
  return nullptr;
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
  const CertLayout* layout = FindLayout(cert_type);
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
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (const size_t cr = line.find('\r'); cr != std::string_view::npos) line = line.substr(0, cr);
    line = TrimUnicode(line);
    if (line.empty() || line[0] == '#') continue;

    const size_t sp = line.find_first_of(" \t");
    if (sp == std::string_view::npos) continue;
    const std::string_view word = line.substr(0, sp);
    std::string_view rest = TrimUnicode(line.substr(sp));
    rest = rest.substr(0, rest.find_first_of(" \t"));
    auto blob = Base64Decode(rest);
    if (!blob) continue;
    auto cert = ParseCertificateBlob(*blob, check);
    if (cert && cert->cert_type == word) return cert;
  }
  return Fail("no certificate found");
}

std::string BlobFingerprint(std::string_view blob) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(blob.data(), blob.size(), md, &len, EVP_sha256(), nullptr);
  return "SHA256:" + Base64EncodeRaw(std::string_view(reinterpret_cast<char*>(md), len));
}

}  // namespace olvek::sshkey
