/*
 * Quoting helpers, each for one reader: the POSIX shell, ssh's "%" token expansion, and OpenSSH
 * option values. OptionPath chains two of them, innermost first.
 */
#include "connect/quote.h"

namespace olvek::connect {

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // A single quote closes the quoted run, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string PercentEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

std::string ConfigQuote(std::string_view s) {
  const bool plain =
      !s.empty() && s[0] != '#' && s.find_first_of(" \t'\"\\") == std::string_view::npos;
  if (plain) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string OptionPath(std::string_view path) { return ConfigQuote(PercentEscape(path)); }

}  // namespace olvek::connect
