#include "sshkey/authorized_keys.h"

#include "base/strings.h"
#include "sshkey/key_line.h"

namespace olvek::sshkey {

namespace {

// Parse "type blob [comment]" (already trimmed on the left).
bool ParseKeyPart(std::string_view s, AuthorizedKey& out) {
  auto line = detail::SplitKeyLine(s);
  if (!line) return false;
  auto key = PublicKey::FromBlob(line->blob);
  if (!key || key->type() != line->word) return false;
  out.key = std::move(*key);
  out.comment = std::string(line->rest);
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
  for (std::string_view line; detail::NextKeyLine(text, line);) {
    AuthorizedKey out;
    if (ParseKeyPart(line, out)) return out;
    // Perhaps an options field comes first.
    const size_t end = OptionsEnd(line);
    if (end == std::string_view::npos) continue;
    if (ParseKeyPart(TrimUnicode(line.substr(end)), out)) {
      out.options = std::string(line.substr(0, end));
      return out;
    }
  }
  return Fail("no key found");
}

}  // namespace olvek::sshkey
