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

// How Escape shows what it does not let through.  Invalid UTF-8 bytes are
// always \xNN.
struct EscapePolicy {
  bool quoted = false;           // in double quotes, with \" and \\ inside
  bool c_escapes = false;        // \a \b \f \t \v by name (\n and \r always are)
  bool keep_line_feeds = false;  // line feeds as they are (else \n, and U+2028, U+2029 hidden)
  bool wide_hidden = false;      // also soft hyphen, zero-width characters and the BOM as \uXXXX
  bool ascii_only = false;       // byte by byte: all but printable ASCII as \xNN
  size_t max_bytes = std::string_view::npos;  // longer input cut there, then "..."
};

// `s` shown as `policy` says: C0 controls and DEL as \xNN unless named,
// characters that hide or turn text (C1, the bidi overrides ...) as \uXXXX,
// printable characters, non-ASCII ones included, as they are.
std::string Escape(std::string_view s, const EscapePolicy& policy);

// A value inside one of our messages (%q): double-quoted, with C's escapes.
inline constexpr EscapePolicy kQuoted{.quoted = true, .c_escapes = true, .wide_hidden = true};
// A name from a file or the wire inside an error: printable ASCII only, and
// short.
inline constexpr EscapePolicy kQuotedShortASCII{
    .quoted = true, .ascii_only = true, .max_bytes = 64};
// Text from elsewhere shown as lines of its own.
inline constexpr EscapePolicy kTerminalText{.keep_line_feeds = true};
// Text from elsewhere shown inside a line of ours: it must not start a line.
inline constexpr EscapePolicy kTerminalLine{};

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
