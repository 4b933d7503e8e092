#include "sshkey/cert_info.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "sshkey/wire.h"

namespace olvek::sshkey {
namespace {

constexpr std::string_view kCertSuffix = "-cert-v01@openssh.com";

// The certified key: its fields follow the nonce in the order of the key's
// own blob.  How many there are depends on the type (one for Ed25519, two
// for RSA and ECDSA, four for DSA); the first prefix that decodes as a
// whole key is it, since a shorter one always lacks a field.
Result<PublicKey> ReadCertifiedKey(Reader& r, const KeyType& kt) {
  constexpr int kMaxFields = 4;
  Writer blob;
  blob.String(kt.name);
  for (int i = 0; i < kMaxFields; ++i) {
    OLVEK_ASSIGN_OR_RETURN(std::string_view field, r.String());
    blob.String(field);
    if (auto key = PublicKey::FromBlob(blob.data())) return key;
  }
  return Fail(fmt::format("certificate: malformed {} key", kt.name));
}

Result<std::vector<std::string>> ReadPrincipals(std::string_view packed) {
  std::vector<std::string> out;
  Reader r(packed);
  while (!r.empty()) {
    OLVEK_ASSIGN_OR_RETURN(std::string_view p, r.CString());
    out.emplace_back(p);
  }
  return out;
}

}  // namespace

Result<CertInfo> ParseCertBlob(std::string_view blob) {
  Reader r(blob);
  CertInfo c;
  OLVEK_ASSIGN_OR_RETURN(std::string_view type, r.CString());
  c.cert_type = std::string(type);
  const KeyType* kt = nullptr;
  if (type.ends_with(kCertSuffix))
    kt = FindKeyType(type.substr(0, type.size() - kCertSuffix.size()));
  if (!kt || c.cert_type != kt->cert_name)
    return Fail(fmt::format("unsupported certificate type {}", Shown(type)));
  OLVEK_TRY(r.String());  // nonce
  OLVEK_ASSIGN_OR_RETURN(c.key, ReadCertifiedKey(r, *kt));
  OLVEK_ASSIGN_OR_RETURN(c.serial, r.U64());
  OLVEK_ASSIGN_OR_RETURN(c.type, r.U32());
  OLVEK_ASSIGN_OR_RETURN(std::string_view key_id, r.CString());
  c.key_id = std::string(key_id);
  OLVEK_ASSIGN_OR_RETURN(std::string_view principals, r.String());
  OLVEK_ASSIGN_OR_RETURN(c.principals, ReadPrincipals(principals));
  OLVEK_ASSIGN_OR_RETURN(c.valid_after, r.U64());
  OLVEK_ASSIGN_OR_RETURN(c.valid_before, r.U64());
  OLVEK_TRY(r.String());  // critical options
  OLVEK_TRY(r.String());  // extensions
  OLVEK_TRY(r.String());  // reserved
  OLVEK_ASSIGN_OR_RETURN(std::string_view ca, r.String());
  auto ca_key = PublicKey::FromBlob(ca);
  if (!ca_key) return Fail(fmt::format("certificate: signature key: {}", ca_key.error().text()));
  c.signature_key = std::move(*ca_key);
  return c;
}

Result<CertInfo> ParseCertLine(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  text = TrimASCII(text);
  const size_t sp = text.find_first_of(" \t");
  if (sp == std::string_view::npos) return Fail("certificate: not a \"<type> <base64>\" line");
  const std::string_view word = text.substr(0, sp);
  std::string_view rest = TrimASCII(text.substr(sp));
  rest = rest.substr(0, rest.find_first_of(" \t"));
  OLVEK_ASSIGN_OR_RETURN(std::string blob, Base64Decode(rest));
  OLVEK_ASSIGN_OR_RETURN(CertInfo c, ParseCertBlob(blob));
  if (c.cert_type != word)
    return Fail(fmt::format("certificate: type word {} differs from the blob's {}", Shown(word),
                            Shown(c.cert_type)));
  return c;
}

}  // namespace olvek::sshkey
