#include "sshkey/private_key.h"

#include <fmt/format.h>
#include <openssl/err.h>

#include "base/scope.h"
#include "sshkey/openssh_key.h"
#include "sshkey/pem_key.h"

namespace olvek::sshkey {

namespace {

// The first PEM block of `text`: its type and where it starts.
struct Armour {
  std::string_view type;
  std::string_view block;  // from the begin line to the end of the text
  std::string_view body;   // OpenSSH only: the lines between begin and end
};

std::string_view TrimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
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

}  // namespace

Result<PrivateKey> ParsePrivateKey(std::string_view text,
                                   std::optional<std::string_view> passphrase,
                                   uint32_t max_rounds) {
  // Leave nothing on libcrypto's error queue for whoever calls it next.
  ScopeExit clear_errors([] { ERR_clear_error(); });
  OLVEK_ASSIGN_OR_RETURN(Armour a, FindArmour(text));
  if (a.type == detail::kOpenSSHPEMType)
    return detail::ParseOpenSSH(a.body, passphrase, max_rounds);
  return detail::ParsePEM(a.block, a.type, passphrase);
}

Result<PublicKey> ClearPublicKey(std::string_view text) {
  // Leave nothing on libcrypto's error queue for whoever calls it next.
  ScopeExit clear_errors([] { ERR_clear_error(); });
  OLVEK_ASSIGN_OR_RETURN(Armour a, FindArmour(text));
  if (a.type != detail::kOpenSSHPEMType) return Fail("no public key in clear");
  return detail::OpenSSHPublicKey(a.body);
}

std::optional<std::string> PublicBlobInClear(std::string_view text) {
  auto a = FindArmour(text);
  if (!a || a->type != detail::kOpenSSHPEMType) return std::nullopt;
  return detail::OpenSSHPublicBlob(a->body);
}

}  // namespace olvek::sshkey
