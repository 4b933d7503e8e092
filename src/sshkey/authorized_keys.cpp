#include "sshkey/authorized_keys.h"

#include "base/strings.h"
#include "sshkey/wire.h"

namespace olvek::sshkey {

namespace {

// Lines and comments are trimmed of Unicode white space; the fields in
// between are separated by blanks and tabs only.
std::string_view Trim(std::string_view s) { return TrimUnicode(s); }

size_t FindBlank(std::string_view s) { return s.find_first_of(" \t"); }

// Parse "type blob [comment]" (already trimmed on the left).
bool ParseKeyPart(std::string_view s, AuthorizedKey& out) {
  const size_t sp = FindBlank(s);
  if (sp == std::string_view::npos) return false;
  const std::string_view word = s.substr(0, sp);
  std::string_view rest = Trim(s.substr(sp));
  const size_t end = std::min(FindBlank(rest), rest.size());
  auto blob = Base64Decode(rest.substr(0, end));
  if (!blob) return false;
  auto key = PublicKey::FromBlob(*blob);
  if (!key || key->type() != word) return false;
  out.key = std::move(*key);
  out.comment = std::string(Trim(rest.substr(end)));
  return true;
}

// The end of a leading options field: the first blank or tab outside
// double quotes (a quote preceded by a backslash does not count).
size_t OptionsEnd(std::string_view line) {
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (!quoted && (c == ' ' || c == '\t')) return i;
    if (c == '"' && (i == 0 || line[i - 1] != '\\')) quoted = !quoted;
  }
  return std::string_view::npos;
}

}  // namespace

Result<AuthorizedKey> ParseAuthorizedKeys(std::string_view text) {
  while (!text.empty()) {
    std::string_view line = text;
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      text = {};
    } else {
      line = text.substr(0, nl);
      text.remove_prefix(nl + 1);
    }
    if (const size_t cr = line.find('\r'); cr != std::string_view::npos) line = line.substr(0, cr);
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;

    AuthorizedKey out;
    if (ParseKeyPart(line, out)) return out;
    // Perhaps an options field comes first.
    const size_t end = OptionsEnd(line);
    if (end == std::string_view::npos) continue;
    if (ParseKeyPart(Trim(line.substr(end)), out)) {
      out.options = std::string(line.substr(0, end));
      return out;
    }
  }
  return Fail("no key found");
}

}  // namespace olvek::sshkey
