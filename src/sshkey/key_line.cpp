/*
 * Cuts public-key text into candidate lines and splits each into its type word, its decoded base64
 * blob and the trailing text. A caller loops NextKeyLine over a whole text, which it consumes, and
 * hands each line to SplitKeyLine, passing over lines for which that returns nothing.
 */
#include "sshkey/key_line.h"

#include <algorithm>

#include "base/strings.h"
#include "sshkey/wire.h"

namespace olvek::sshkey::detail {

bool NextKeyLine(std::string_view& text, std::string_view& line) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    line = text.substr(0, nl);
    // With no LF left, the rest of the text is the last line and `text` becomes empty, which ends
    // the loop on the next pass.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (const size_t cr = line.find('\r'); cr != std::string_view::npos) line = line.substr(0, cr);
    line = TrimUnicode(line);
    if (!line.empty() && line[0] != '#') return true;
  }
  return false;
}

std::optional<KeyLine> SplitKeyLine(std::string_view line) {
  const size_t sp = line.find_first_of(" \t");
  if (sp == std::string_view::npos) return std::nullopt;
  const std::string_view rest = TrimUnicode(line.substr(sp));
  // With no blank or tab after the base64, find gives npos and min turns it into rest.size(), so
  // all of `rest` is decoded and the returned rest is empty.
  const size_t end = std::min(rest.find_first_of(" \t"), rest.size());
  auto blob = Base64Decode(rest.substr(0, end));
  if (!blob) return std::nullopt;
  return KeyLine{line.substr(0, sp), std::move(*blob), TrimUnicode(rest.substr(end))};
}

}  // namespace olvek::sshkey::detail
