/*
 * Decodes UTF-8 strictly and builds trimming and escaping helpers on top of it. DecodeRune rejects
 * overlong forms, surrogates and values above U+10FFFF by returning length 0. Every caller treats
 * length 0 as a byte to leave alone or to show as \xNN. Escape cuts the input at max_bytes and
 * walks it once, either byte by byte or one code point at a time. EscapeRune picks each code
 * point's form through a fixed order of tests.
 */
#include "base/strings.h"

#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

namespace olvek {
namespace {

// Decode one UTF-8 sequence at the start of `s`.  Returns the code point and
// its length, or length 0 for a byte that does not start a valid sequence.
struct Rune {
  uint32_t cp;
  size_t len;
};

Rune DecodeRune(std::string_view s) {
  // Bytes are read as unsigned, so the comparisons with 0x80 and above hold where char is signed.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return {0, 0};
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  // Also checks bounds, so a sequence cut short at the end of `s` gives length 0 instead of
  // reading past it.
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // Leads 0xC0 and 0xC1 could only encode values below 0x80, so two-byte forms start at 0xC2. For
  // example, C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return {0, 0};
    return {static_cast<uint32_t>(((c & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return {0, 0};
    uint32_t cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    // Rejects overlong three-byte forms (E0 followed by 80..9F) and the UTF-16 surrogates.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
    return {cp, 3};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {0, 0};
    uint32_t cp =
        ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    // Values below 0x10000 are overlong; a lead of F4 followed by 90 or above goes beyond
    // U+10FFFF.
    if (cp < 0x10000 || cp > 0x10FFFF) return {0, 0};
    return {cp, 4};
  }
  return {0, 0};
}

bool IsUnicodeSpace(uint32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The code point that ends at `end` (exclusive), or length 0.
Rune DecodeLastRune(std::string_view s) {
  // Accepts the shortest suffix that decodes as exactly one sequence. For "é" (C3 A9), the suffix
  // A9 fails, and C3 A9 decodes with length 2.
  for (size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    Rune r = DecodeRune(s.substr(s.size() - len));
    if (r.len == len) return r;
  }
  return {0, 0};
}

}  // namespace

size_t UTF8SeqLen(std::string_view s) { return DecodeRune(s).len; }

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string_view TrimASCII(std::string_view s) {
  constexpr std::string_view kWs = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kWs);
  // Empty or all-blank input gives an empty view; otherwise e is inclusive, hence the + 1.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kWs);
  return s.substr(b, e - b + 1);
}

std::string_view TrimUnicode(std::string_view s) {
  for (;;) {
    Rune r = DecodeRune(s);
    // Stops at the first invalid byte, so invalid UTF-8 at either edge stays.
    if (r.len == 0 || !IsUnicodeSpace(r.cp)) break;
    s.remove_prefix(r.len);
  }
  for (;;) {
    Rune r = DecodeLastRune(s);
    if (r.len == 0 || !IsUnicodeSpace(r.cp)) break;
    s.remove_suffix(r.len);
  }
  return s;
}

namespace {

// Characters that show nothing, or turn the text around them, on a
// terminal: C1 controls and the bidirectional overrides and isolates; with
// `wide`, also the soft hyphen, zero-width characters, the line and
// paragraph separators and the byte order mark.
bool Hidden(uint32_t c, bool wide) {
  if (c >= 0x80 && c < 0xA0) return true;
  // 0x2028..0x202E also covers the bidi embeddings and overrides, and 0x2060..0x206F covers the
  // isolates.
  if (wide)
    return c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF;
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The name of a control character in C's escapes, or 0.
char CEscapeName(uint32_t c) {
  switch (c) {
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\v':
      return 'v';
    default:
      return 0;
  }
}

// The escape of the printable-ASCII policy: byte by byte.
std::string EscapeASCII(std::string_view s, const EscapePolicy& p) {
  std::string out;
  // Cut before escaping, so max_bytes counts input bytes, not output bytes.
  for (char c : s.substr(0, p.max_bytes)) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7f || (p.quoted && (c == '"' || c == '\\')))
      out += fmt::format("\\x{:02x}", b);
    else
      out += c;
  }
  return out;
}

// One valid code point `c`, as `p` shows it.
void EscapeRune(uint32_t c, std::string_view bytes, const EscapePolicy& p, std::string& out) {
  // The order of tests decides the form. Under kTerminalText, a tab stays as it is, CR becomes \r
  // and 0x1B becomes \x1b.
  if (p.quoted && (c == '"' || c == '\\')) {
    out += '\\';
    out += static_cast<char>(c);
  } else if ((c == '\n' && p.keep_line_feeds) || (c == '\t' && !p.c_escapes)) {
    out += static_cast<char>(c);
  } else if (c == '\n' || c == '\r' || (p.c_escapes && CEscapeName(c))) {
    out += '\\';
    out += CEscapeName(c);
  } else if (c < 0x20 || c == 0x7F) {
    out += fmt::format("\\x{:02x}", c);
  } else if (Hidden(c, p.wide_hidden) || (!p.keep_line_feeds && (c == 0x2028 || c == 0x2029))) {
    out += c > 0xFFFF ? fmt::format("\\U{:08x}", c) : fmt::format("\\u{:04x}", c);
  } else {
    out += bytes;
  }
}

}  // namespace

std::string Escape(std::string_view s, const EscapePolicy& p) {
  std::string out;
  out.reserve(s.size() + 2);
  if (p.quoted) out += '"';
  if (p.ascii_only) {
    out += EscapeASCII(s, p);
  } else {
    // A cut at max_bytes can split a multibyte sequence; its leftover bytes then fail to decode
    // and come out as \xNN.
    for (std::string_view rest = s.substr(0, p.max_bytes); !rest.empty();) {
      Rune r = DecodeRune(rest);
      if (r.len == 0) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(rest[0]));
        rest.remove_prefix(1);
        continue;
      }
      EscapeRune(r.cp, rest.substr(0, r.len), p, out);
      rest.remove_prefix(r.len);
    }
  }
  // Compared against the uncut size, and written before the closing quote. For example, 100 bytes
  // under kQuotedShortASCII give the escapes of 64 bytes, then "...", then the quote.
  if (s.size() > p.max_bytes) out += "...";
  if (p.quoted) out += '"';
  return out;
}

std::string Quote(std::string_view s) { return Escape(s, kQuoted); }

std::string TerminalSafe(std::string_view s) { return Escape(s, kTerminalText); }

std::string TerminalSafeLine(std::string_view s) { return Escape(s, kTerminalLine); }

std::string LowerFirst(std::string s) {
  // A lone capital such as "A" is lowered; a second capital, as in "SSL", keeps the first one.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  // Only ASCII letters change; bytes of UTF-8 sequences are all 0x80 or above and stay as they
  // are.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

}  // namespace olvek
