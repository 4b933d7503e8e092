// The lines of public-key text as OpenSSH reads authorized_keys, ".pub" and
// "-cert.pub" files, shared by the readers of keys and of certificates.
// Internal to the library.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace olvek::sshkey::detail {

// The next line of `text` that may hold a key, and `text` moved past it:
// lines end at LF and are cut at their first CR, then trimmed of Unicode
// white space; empty lines and "#" lines are passed over.  False at the end.
bool NextKeyLine(std::string_view& text, std::string_view& line);

// "word base64 [rest]": the fields are separated by blanks and tabs only;
// `rest` is trimmed of Unicode white space.
struct KeyLine {
  std::string_view word;
  std::string blob;  // the base64 decoded
  std::string_view rest;
};

// The fields of `line` (trimmed on the left), or nothing when there is no
// second field or it is not base64.
std::optional<KeyLine> SplitKeyLine(std::string_view line);

}  // namespace olvek::sshkey::detail
