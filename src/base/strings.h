// Small string helpers shared by every module.
#pragma once

#include <string>
#include <string_view>

namespace olvek {

// The value of the environment variable `name`, or "" when unset.
std::string Getenv(const char* name);

// `s` without leading and trailing ASCII white space (blank, tab, CR, LF, VT, FF).
std::string_view TrimASCII(std::string_view s);

// `s` without leading and trailing Unicode white space (the White_Space
// property, as UTF-8).  Invalid UTF-8 is left as it is.
std::string_view TrimUnicode(std::string_view s);

// `s` as a double-quoted string: backslash escapes for `"`, `\`, control
// characters and bytes that are not UTF-8; printable characters, non-ASCII
// ones included, as they are.
std::string Quote(std::string_view s);

// `s` safe to show on a terminal: control characters other than line feed
// and tab (C0, DEL, C1, and the bidi overrides are kept out as well) are
// shown as escapes (\r, \x1b, \u009b ...); invalid UTF-8 bytes as \xNN.
std::string TerminalSafe(std::string_view s);

// TerminalSafe, with line feeds (and U+2028, U+2029) shown as escapes too:
// text from elsewhere (the plane's answers) that is shown inside a line of
// ours and must not start a line of its own.
std::string TerminalSafeLine(std::string_view s);

// The length of the valid UTF-8 sequence at the start of `s`, or 0 when its
// first byte starts none (invalid, overlong, surrogate, beyond U+10FFFF).
size_t UTF8SeqLen(std::string_view s);

// `s` with its first letter in lower case, unless the first word is an
// acronym ("No such file" -> "no such file"; "SSL problem" stays).
std::string LowerFirst(std::string s);

std::string ToLowerASCII(std::string_view s);

bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);

}  // namespace olvek
