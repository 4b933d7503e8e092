/*
 * Reads JSON through a byte-by-byte state machine and writes JSON objects by appending escaped
 * text. ValueReader::Feed passes each byte to Step, or to StepNumber while a number is open. Every
 * value that starts goes through OpenValue, which uses depth_ and skip_ to decide whether it is
 * the record, a list element, a known member or something to skip. A known member's string
 * collects in text_ and lands in its field at the closing quote. containers_ records which
 * brackets are open so ValueDone knows what may follow, and Finish must follow the last Feed so
 * that a text cut short becomes an error.
 */
#include "base/json.h"

#include <utility>

#include <fmt/format.h>

#include "base/strings.h"

namespace olvek::json {
namespace {

// Appended by ValidUTF8 once for each byte it rejects.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Compare a member name with a key: exactly, else without regard to case.
// Besides ASCII, the two code points that fold onto ASCII letters count:
// KELVIN SIGN (k) and LATIN SMALL LETTER LONG S (s).
bool FoldEqual(std::string_view name, std::string_view key) {
  // i walks the name and j the key; a matched multi-byte sequence in the name uses up 2 or 3 name
  // bytes against one key byte. Only ASCII A to Z is lowered, so "USER" equals key "user", but
  // "user" against "users" ends with j short and gives false.
  size_t i = 0, j = 0;
  while (i < name.size() && j < key.size()) {
    char k = key[j];
    char kl = (k >= 'A' && k <= 'Z') ? static_cast<char>(k - 'A' + 'a') : k;
    if (name.compare(i, 3, "\xE2\x84\xAA") == 0 && kl == 'k') {
      i += 3, ++j;
      continue;
    }
    if (name.compare(i, 2, "\xC5\xBF") == 0 && kl == 's') {
      i += 2, ++j;
      continue;
    }
    char n = name[i];
    char nl = (n >= 'A' && n <= 'Z') ? static_cast<char>(n - 'A' + 'a') : n;
    if (nl != kl) return false;
    ++i, ++j;
  }
  return i == name.size() && j == key.size();
}

// The exact pass runs first, so an exact match wins even when an earlier field matches only by
// case. Null means an unknown member, whose value is then skipped.
std::string* Lookup(const std::vector<Field>& fields, std::string_view name) {
  for (const Field& f : fields)
    if (f.key == name) return f.value;
  for (const Field& f : fields)
    if (FoldEqual(name, f.key)) return f.value;
  return nullptr;
}

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte as an error message shows it: 'x' when printable, else its value.
std::string ShowByte(unsigned char c) {
  // Space and DEL fall outside the range, so a blank shows as "byte 0x20".
  if (c > 0x20 && c < 0x7f) return fmt::format("character '{}'", static_cast<char>(c));
  return fmt::format("byte 0x{:02x}", c);
}

}  // namespace

enum class ValueReader::State : uint8_t {
  kValue,         // before a value
  kArrayFirst,    // after "[": a value or "]"
  kObjectFirst,   // after "{": a member name or "}"
  kKey,           // after "," in an object: a member name
  kColon,         // after a member name
  kAfterMember,   // after a member's value: "," or "}"
  kAfterElement,  // after a list element: "," or "]"
  kString,
  kEscape,    // after a backslash in a string
  kUnicode,   // inside the four hex digits of \u
  // kNumMinus through kNumExp must stay consecutive, because Feed picks StepNumber by a range test
  // on the state.
  kNumMinus,  // after a leading "-"
  kNumZero,   // after a leading "0"
  kNumInt,    // in the integer digits
  kNumDot,    // after the decimal point
  kNumFrac,   // in the fraction digits
  kNumE,      // after "e" or "E"
  kNumESign,  // after the exponent's sign
  kNumExp,    // in the exponent digits
  kLiteral,   // inside true, false or null
  kAfterTop,  // after the whole value, when only white space may follow
};

// A record reader leaves add_ empty. OpenValue tells the two kinds of reader apart by whether add_
// is set.
ValueReader::ValueReader(std::vector<Field> fields, Rest rest)
    : record_fields_(std::move(fields)), rest_(rest), state_(State::kValue) {}

ValueReader::ValueReader(AddElement add, Rest rest)
    : add_(std::move(add)), rest_(rest), state_(State::kValue) {}

bool ValueReader::done() const { return value_done_ || failed_; }

size_t ValueReader::Feed(std::string_view piece) {
  size_t i = 0;
  while (i < piece.size() && !done()) {
    const auto c = static_cast<unsigned char>(piece[i]);
    bool reprocess = false;
    const bool in_number = state_ >= State::kNumMinus && state_ <= State::kNumExp;
    if (!(in_number ? StepNumber(c, reprocess) : Step(c))) {
      failed_ = true;
      break;
    }
    // With "[12]", the ']' ends the number: StepNumber moves to kAfterElement without taking it,
    // and the next turn gives the same byte to Step, which closes the array. i, offset_ and the
    // position stay put for that turn.
    if (reprocess) continue;  // the byte ended a number and belongs to what follows
    ++i;
    ++offset_;
    // column_ counts bytes, so a multi-byte character moves it by more than one.
    if (c == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
  }
  return i;
}

Status ValueReader::Finish() {
  // kAfterTop means a complete value under Rest::kWhitespaceOnly, so only trailing white space was
  // read.
  if (!failed_ && !value_done_ && state_ != State::kAfterTop) {
    const bool number_can_end = state_ == State::kNumZero || state_ == State::kNumInt ||
                                state_ == State::kNumFrac || state_ == State::kNumExp;
    // A number has no closing byte, so a top-level "42" ends only here. Inside a container, as in
    // "[4", the text is cut short.
    if (number_can_end && containers_.empty()) {
      (void)ValueDone();
    } else {
      failed_ = true;
      if (rest_ == Rest::kWhitespaceOnly)
        error_ = "unexpected end of JSON input";
      else
        error_ = saw_value_ ? "unexpected EOF" : "EOF";
    }
  }
  if (failed_) return Fail(error_);
  return {};
}

bool ValueReader::Step(unsigned char c) {
  switch (state_) {
    case State::kValue:
      if (IsSpace(c)) return true;
      return BeginValue(c);
    case State::kArrayFirst:
      if (IsSpace(c)) return true;
      if (c == ']') return CloseContainer();
      return BeginValue(c);
    case State::kObjectFirst:
    case State::kKey:
      if (IsSpace(c)) return true;
      // '}' is allowed only right after '{', so "{"a":"x",}" fails in kKey at the '}'.
      if (c == '}' && state_ == State::kObjectFirst) return CloseContainer();
      if (c != '"') return Syntax(c, "looking for the beginning of a member name");
      string_is_key_ = true;
      // Names are kept only at the record's own level. Names inside skipped or nested values are
      // never stored.
      keep_string_ = InRecord();
      text_.clear();
      state_ = State::kString;
      return true;
    case State::kColon:
      if (IsSpace(c)) return true;
      if (c != ':') return Syntax(c, "after a member name");
      state_ = State::kValue;
      return true;
    case State::kAfterMember:
      if (IsSpace(c)) return true;
      if (c == ',') {
        state_ = State::kKey;
        return true;
      }
      if (c == '}') return CloseContainer();
      return Syntax(c, "after a member's value");
    case State::kAfterElement:
      if (IsSpace(c)) return true;
      if (c == ',') {
        // After a comma only a value may follow, so "[1,]" fails in BeginValue at the ']'.
        state_ = State::kValue;
        return true;
      }
      if (c == ']') return CloseContainer();
      return Syntax(c, "after a list element");
    case State::kString:
      return StepString(c);
    case State::kEscape:
      return StepEscape(c);
    case State::kUnicode:
      return StepUnicode(c);
    case State::kLiteral:
      return StepLiteral(c);
    case State::kAfterTop:
      if (IsSpace(c)) return true;
      return Syntax(c, "after the top-level value");
    default:  // the number states are stepped by StepNumber
      return Syntax(c, "in a number");
  }
}

// OpenValue runs before the state changes, so a wrong type stops the reader at the value's first
// byte.
bool ValueReader::BeginValue(unsigned char c) {
  switch (c) {
    case '{':
      if (!OpenValue(Kind::kObject)) return false;
      containers_.push_back(true);
      state_ = State::kObjectFirst;
      return true;
    case '[':
      if (!OpenValue(Kind::kArray)) return false;
      containers_.push_back(false);
      state_ = State::kArrayFirst;
      return true;
    case '"':
      if (!OpenValue(Kind::kString)) return false;
      string_is_key_ = false;
      text_.clear();
      state_ = State::kString;
      return true;
    case 't':
    case 'f':
    case 'n':
      if (!OpenValue(c == 'n' ? Kind::kNull : Kind::kBoolean)) return false;
      literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
      // The first letter has already been matched by the switch.
      literal_pos_ = 1;
      state_ = State::kLiteral;
      return true;
    default:
      if (c != '-' && !IsDigit(c)) return Syntax(c, "looking for the beginning of a value");
      if (!OpenValue(Kind::kNumber)) return false;
      state_ = c == '-' ? State::kNumMinus : c == '0' ? State::kNumZero : State::kNumInt;
      return true;
  }
}

// A completed top-level value either finishes the reader (Rest::kIgnored, so done() turns true) or
// leaves only white space allowed. Inside a container, the innermost one decides what may follow.
bool ValueReader::ValueDone() {
  if (containers_.empty()) {
    if (rest_ == Rest::kIgnored)
      value_done_ = true;
    else
      state_ = State::kAfterTop;
    return true;
  }
  state_ = containers_.back() ? State::kAfterMember : State::kAfterElement;
  return true;
}

bool ValueReader::CloseContainer() {
  // The container is popped before ValueDone so that the state comes from the parent. CloseValue
  // runs only for containers, because scalars never change depth_.
  containers_.pop_back();
  CloseValue();
  return ValueDone();
}

bool ValueReader::StepString(unsigned char c) {
  if (c == '"') {
    // Flushing first turns a high surrogate still waiting at the closing quote into U+FFFD.
    FlushSurrogate();
    if (string_is_key_) {
      state_ = State::kColon;
      // ValidUTF8 repairs raw invalid bytes copied unchanged into text_.
      if (keep_string_) TakeKey(ValidUTF8(text_));
      return true;
    }
    if (keep_string_) TakeString(ValidUTF8(text_));
    return ValueDone();
  }
  if (c == '\\') {
    state_ = State::kEscape;
    return true;
  }
  // Raw control bytes must be escaped inside a string.
  if (c < 0x20) return Syntax(c, "in a string");
  // A raw byte after a pending high surrogate means no low half follows.
  FlushSurrogate();
  if (keep_string_) text_ += static_cast<char>(c);
  return true;
}

bool ValueReader::StepEscape(unsigned char c) {
  char ch;
  switch (c) {
    case '"':
      ch = '"';
      break;
    case '\\':
      ch = '\\';
      break;
    case '/':
      ch = '/';
      break;
    case 'b':
      ch = '\b';
      break;
    case 'f':
      ch = '\f';
      break;
    case 'n':
      ch = '\n';
      break;
    case 'r':
      ch = '\r';
      break;
    case 't':
      ch = '\t';
      break;
    case 'u':
      unicode_ = 0;
      unicode_digits_ = 0;
      state_ = State::kUnicode;
      return true;
    default:
      return Syntax(c, "in an escape sequence of a string");
  }
  FlushSurrogate();
  if (keep_string_) text_ += ch;
  state_ = State::kString;
  return true;
}

bool ValueReader::StepUnicode(unsigned char c) {
  const int v = HexValue(c);
  if (v < 0) return Syntax(c, "in a \\u escape of a string");
  unicode_ = unicode_ * 16 + static_cast<uint32_t>(v);
  if (++unicode_digits_ < 4) return true;
  state_ = State::kString;
  uint32_t cp = unicode_;
  if (high_surrogate_ != 0) {
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      AppendCodePoint(0x10000 + ((high_surrogate_ - 0xD800) << 10) + (cp - 0xDC00));
      high_surrogate_ = 0;
      return true;
    }
    // The waiting high half becomes U+FFFD, and cp is then handled on its own. It may itself start
    // a new pair.
    FlushSurrogate();
  }
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    high_surrogate_ = cp;
    return true;
  }
  if (cp >= 0xDC00 && cp <= 0xDFFF) cp = 0xFFFD;  // a low half alone
  AppendCodePoint(cp);
  return true;
}

// A high surrogate that no low half followed reads as U+FFFD.
void ValueReader::FlushSurrogate() {
  if (high_surrogate_ == 0) return;
  high_surrogate_ = 0;
  AppendCodePoint(0xFFFD);
}

// Plain UTF-8 encoding. For 0xE9, the bytes are 0xC0|(0xE9>>6) = 0xC3 and 0x80|(0xE9&0x3F) = 0xA9.
void ValueReader::AppendCodePoint(uint32_t cp) {
  if (!keep_string_) return;
  auto byte = [this](uint32_t b) { text_ += static_cast<char>(static_cast<unsigned char>(b)); };
  if (cp < 0x80) {
    byte(cp);
  } else if (cp < 0x800) {
    byte(0xC0 | (cp >> 6));
    byte(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    byte(0xE0 | (cp >> 12));
    byte(0x80 | ((cp >> 6) & 0x3F));
    byte(0x80 | (cp & 0x3F));
  } else {
    byte(0xF0 | (cp >> 18));
    byte(0x80 | ((cp >> 12) & 0x3F));
    byte(0x80 | ((cp >> 6) & 0x3F));
    byte(0x80 | (cp & 0x3F));
  }
}

bool ValueReader::StepNumber(unsigned char c, bool& reprocess) {
  const bool digit = IsDigit(c);
  const bool exp = c == 'e' || c == 'E';
  switch (state_) {
    case State::kNumMinus:
      if (!digit) return Syntax(c, "in a number");
      state_ = c == '0' ? State::kNumZero : State::kNumInt;
      return true;
    case State::kNumZero:
    case State::kNumInt:
      // A digit after a leading zero falls through and ends the number. "01" reads "0", then '1'
      // fails after the top-level value, or is never taken with Rest::kIgnored.
      if (digit && state_ == State::kNumInt) return true;
      if (c == '.') {
        state_ = State::kNumDot;
        return true;
      }
      if (exp) {
        state_ = State::kNumE;
        return true;
      }
      break;
    case State::kNumDot:
      if (!digit) return Syntax(c, "after the decimal point of a number");
      state_ = State::kNumFrac;
      return true;
    case State::kNumFrac:
      if (digit) return true;
      if (exp) {
        state_ = State::kNumE;
        return true;
      }
      break;
    case State::kNumE:
      if (c == '+' || c == '-') {
        state_ = State::kNumESign;
        return true;
      }
      // With no sign, the byte after 'e' must already be a digit.
      [[fallthrough]];
    case State::kNumESign:
      if (!digit) return Syntax(c, "in the exponent of a number");
      state_ = State::kNumExp;
      return true;
    case State::kNumExp:
      if (digit) return true;
      break;
    default:
      break;
  }
  // The number ended before this byte; the byte belongs to what follows.
  reprocess = true;
  // With Rest::kIgnored this sets value_done_, so Feed stops without taking the byte.
  return ValueDone();
}

bool ValueReader::StepLiteral(unsigned char c) {
  // literal_pos_ counts the bytes matched so far. "tru" followed by EOF is left in kLiteral, so
  // Finish reports the text as cut short.
  if (c != static_cast<unsigned char>(literal_[literal_pos_]))
    return Syntax(c, fmt::format("in the literal {}", literal_));
  if (++literal_pos_ < literal_.size()) return true;
  return ValueDone();
}

bool ValueReader::Syntax(unsigned char c, std::string_view context) {
  failed_ = true;
  error_ = fmt::format("invalid {} {} at {}", ShowByte(c), context, Where());
  return false;
}

std::string ValueReader::Where() const {
  return fmt::format("line {}, column {}", line_, column_ + 1);
}

// --- the record layer ------------------------------------------------------

bool ValueReader::InRecord() const { return skip_ == 0 && in_record_ && depth_ == record_depth_; }

namespace {

// The names must stay in the order of Kind's enumerators, since the kind is used as an index.
std::string_view KindName(int kind) {
  static constexpr std::string_view kNames[] = {"object", "array",   "string",
                                                "number", "boolean", "null"};
  return kNames[kind];
}

}  // namespace

bool ValueReader::TypeError(Kind got, std::string_view into) {
  failed_ = true;
  error_ = fmt::format("cannot read a JSON {} into {}", KindName(static_cast<int>(got)), into);
  return false;
}

// Called for every value except member names. keep_string_ is reset so that a string is stored
// only when a case below sets it again.
bool ValueReader::OpenValue(Kind kind) {
  saw_value_ = true;
  const bool container = kind == Kind::kObject || kind == Kind::kArray;
  keep_string_ = false;
  // Inside a skipped value only nesting is counted: depth_ and skip_ rise together and CloseValue
  // lowers both.
  if (skip_ > 0) {  // inside a value nobody reads
    if (container) ++depth_, ++skip_;
    return true;
  }
  if (depth_ == 0) {  // the whole value
    // A top-level null opens nothing, so the fields stay as they were.
    if (kind == Kind::kNull) return true;
    if (add_) {
      if (kind != Kind::kArray) return TypeError(kind, "a list");
      ++depth_;
      return true;
    }
    if (kind != Kind::kObject) return TypeError(kind, "a record");
    ++depth_;
    // The fields are copied in, so each Field still points at the caller's strings.
    fields_ = record_fields_;
    in_record_ = true;
    record_depth_ = 1;
    return true;
  }
  if (add_ && depth_ == 1) {  // an element of the list
    // add_ is still called for a null element, so the caller sees one element per array entry.
    if (kind == Kind::kNull) {
      (void)add_();
      return true;
    }
    if (kind != Kind::kObject) return TypeError(kind, "a list element");
    ++depth_;
    fields_ = add_();
    in_record_ = true;
    record_depth_ = 2;
    return true;
  }
  // A member's value: a known member takes a string (or null), anything goes
  // for the others.
  std::string* target = std::exchange(target_, nullptr);
  if (InRecord() && target) {
    if (kind != Kind::kString && kind != Kind::kNull)
      return TypeError(kind, fmt::format("the string member \"{}\"", member_));
    string_target_ = target;
    keep_string_ = kind == Kind::kString;
    return true;
  }
  // An unknown member's container starts a skip. Unknown scalars need nothing, as their text is
  // never kept.
  if (container) ++depth_, skip_ = 1;
  return true;
}

// member_ keeps the name for the type error message.
void ValueReader::TakeKey(std::string name) {
  target_ = Lookup(fields_, name);
  member_ = std::move(name);
}

// A null value leaves keep_string_ false, so TakeString never runs and the field keeps its old
// value.
void ValueReader::TakeString(std::string value) {
  if (string_target_) *string_target_ = std::move(value);
  string_target_ = nullptr;
}

void ValueReader::CloseValue() {
  --depth_;
  if (skip_ > 0) {
    --skip_;
    return;
  }
  // For a list, an element's object closes back to depth 1, below record_depth_ 2, so the next
  // element starts a fresh record.
  if (in_record_ && depth_ < record_depth_) in_record_ = false;
}

// Where UTF8SeqLen gives 0, a single byte is replaced and scanning resumes at the next byte.
std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t n = UTF8SeqLen(s);
    if (n == 0) {
      out += kReplacement;
      s.remove_prefix(1);
    } else {
      out.append(s.data(), n);
      s.remove_prefix(n);
    }
  }
  return out;
}

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c >= 0x80) {
      size_t n = UTF8SeqLen(s);
      if (n == 0) {
        out += "\\ufffd";
        s.remove_prefix(1);
        continue;
      }
      std::string_view seq = s.substr(0, n);
      if (seq == "\xE2\x80\xA8")
        out += "\\u2028";
      else if (seq == "\xE2\x80\xA9")
        out += "\\u2029";
      else
        out.append(seq);
      s.remove_prefix(n);
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '<':
      case '>':
      case '&':
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    s.remove_prefix(1);
  }
  out += '"';
}

void ObjectEncoder::Key(std::string_view key) {
  // members_ counts the keys written, so a comma goes before every member but the first.
  if (members_++ > 0) body_ += ',';
  // Indented members sit on their own lines two blanks in; StrList puts elements four blanks in.
  if (layout_ == Layout::kIndented) body_ += "\n  ";
  AppendString(body_, key);
  body_ += layout_ == Layout::kIndented ? ": " : ":";
}

ObjectEncoder& ObjectEncoder::Str(std::string_view key, std::string_view value) {
  Key(key);
  AppendString(body_, value);
  return *this;
}

ObjectEncoder& ObjectEncoder::Int(std::string_view key, int64_t value) {
  Key(key);
  body_ += std::to_string(value);
  return *this;
}

ObjectEncoder& ObjectEncoder::StrList(std::string_view key,
                                      const std::optional<std::vector<std::string>>& value) {
  Key(key);
  if (!value) {
    body_ += "null";
    return *this;
  }
  if (value->empty()) {
    body_ += "[]";
    return *this;
  }
  body_ += '[';
  for (size_t i = 0; i < value->size(); ++i) {
    if (i) body_ += ',';
    if (layout_ == Layout::kIndented) body_ += "\n    ";
    AppendString(body_, (*value)[i]);
  }
  if (layout_ == Layout::kIndented) body_ += "\n  ";
  body_ += ']';
  return *this;
}

ObjectEncoder& ObjectEncoder::Bool(std::string_view key, bool value) {
  return Raw(key, value ? "true" : "false");
}

ObjectEncoder& ObjectEncoder::Null(std::string_view key) { return Raw(key, "null"); }

ObjectEncoder& ObjectEncoder::Raw(std::string_view key, std::string_view json) {
  Key(key);
  body_ += json;
  return *this;
}

std::string ObjectEncoder::Finish() const {
  if (members_ == 0) return "{}";
  // Compact Str("a","x").Int("b",1) gives {"a":"x","b":1}. Indented, each member is on its own
  // line and the closing brace on a new line, with no final line feed.
  return "{" + body_ + (layout_ == Layout::kIndented ? "\n}" : "}");
}

// The whole text goes into one Feed. With Rest::kIgnored the bytes left untaken are simply not
// examined, and Finish reports the result.
Status DecodeObject(std::string_view text, const std::vector<Field>& fields, Rest rest) {
  ValueReader reader(fields, rest);
  reader.Feed(text);
  return reader.Finish();
}

Status DecodeObjectList(std::string_view text, const std::function<std::vector<Field>()>& add,
                        Rest rest) {
  ValueReader reader(add, rest);
  reader.Feed(text);
  return reader.Finish();
}

}  // namespace olvek::json
