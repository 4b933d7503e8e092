#include "base/json.h"

#include <cstring>
#include <new>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace olvek::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Compare a member name with a key: exactly, else without regard to case.
// Besides ASCII, the two code points that fold onto ASCII letters count:
// KELVIN SIGN (k) and LATIN SMALL LETTER LONG S (s).
bool FoldEqual(std::string_view name, std::string_view key) {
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

std::string* Lookup(const std::vector<Field>& fields, std::string_view name) {
  for (const Field& f : fields)
    if (f.key == name) return f.value;
  for (const Field& f : fields)
    if (FoldEqual(name, f.key)) return f.value;
  return nullptr;
}

const char* TypeName(nlohmann::json::value_t t) {
  switch (t) {
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::null: return "null";
    default: return "number";
  }
}

constexpr int kMaxDepth = 10000;

// A SAX handler that fills records of string fields.  The top level is either
// one object or (for lists) an array of objects; anything inside an unknown
// member is skipped.
class Filler : public nlohmann::json_sax<nlohmann::json> {
 public:
  using Json = nlohmann::json;

  Filler(const std::vector<Field>* object, const std::function<std::vector<Field>()>* list)
      : object_(object), list_(list) {}

  std::string error;  // set on a type mismatch or parse failure
  bool got_value = false;

  bool null() override { return Scalar(Json::value_t::null, nullptr); }
  bool boolean(bool) override { return Scalar(Json::value_t::boolean, nullptr); }
  bool number_integer(number_integer_t) override { return Scalar(Json::value_t::number_integer, nullptr); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(Json::value_t::number_unsigned, nullptr); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(Json::value_t::number_float, nullptr); }
  bool string(string_t& s) override { return Scalar(Json::value_t::string, &s); }
  bool binary(binary_t&) override { return Scalar(Json::value_t::binary, nullptr); }

  bool start_object(std::size_t) override { return Open(Json::value_t::object); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Json::value_t::array); }
  bool end_array() override { return Close(); }

  bool key(string_t& name) override {
    if (skip_ > 0) return true;
    target_ = Lookup(*current_, name);
    member_ = name;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = Describe(ex);
    return false;
  }

 private:
  // Where we are: 0 before the value; for an object record: inside it at
  // depth 1; for a list: the array at depth 1, elements at depth 2.
  bool InRecord() const { return skip_ == 0 && current_ != nullptr && depth_ == record_depth_; }

  bool TypeError(Json::value_t got, std::string_view where) {
    error = fmt::format("cannot read a JSON {} into {}", TypeName(got), where);
    return false;
  }

  bool Scalar(Json::value_t t, std::string* s) {
    if (skip_ > 0) return true;
    if (depth_ == 0) {  // the whole value
      got_value = true;
      if (t == Json::value_t::null) return true;
      return TypeError(t, list_ ? "a list" : "a record");
    }
    if (list_ && depth_ == 1) {  // an element of the list
      if (t == Json::value_t::null) {
        (*list_)();
        return true;
      }
      return TypeError(t, "a list element");
    }
    if (InRecord()) {
      if (!target_ || t == Json::value_t::null) return true;
      if (t != Json::value_t::string) return TypeError(t, fmt::format("the string member \"{}\"", member_));
      *target_ = std::move(*s);
      return true;
    }
    return true;
  }

  bool Open(Json::value_t t) {
    if (++depth_ > kMaxDepth) {
      error = "exceeded max depth";
      return false;
    }
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (depth_ == 1) {
      got_value = true;
      if (list_) {
        if (t != Json::value_t::array) return TypeError(t, "a list");
        return true;
      }
      if (t != Json::value_t::object) return TypeError(t, "a record");
      fields_ = *object_;
      current_ = &fields_;
      record_depth_ = 1;
      return true;
    }
    if (list_ && depth_ == 2) {
      if (t != Json::value_t::object) return TypeError(t, "a list element");
      fields_ = (*list_)();
      current_ = &fields_;
      record_depth_ = 2;
      return true;
    }
    // A value inside a record.
    if (InRecordParent() && target_) return TypeError(t, fmt::format("the string member \"{}\"", member_));
    skip_ = 1;
    return true;
  }

  bool InRecordParent() const { return skip_ == 0 && current_ != nullptr && depth_ - 1 == record_depth_; }

  bool Close() {
    --depth_;
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (current_ && depth_ < record_depth_) current_ = nullptr;
    return true;
  }

  static std::string Describe(const nlohmann::detail::exception& ex) {
    // nlohmann's texts look like "[json.exception.parse_error.101] parse
    // error at line 1, column 2: syntax error while parsing value - ...".
    std::string what = ex.what();
    if (what.find("unexpected end of input") != std::string::npos) return "unexpected EOF";
    size_t dash = what.rfind(" - ");
    std::string detail = dash == std::string::npos ? what : what.substr(dash + 3);
    size_t col = what.find("line ");
    std::string where;
    if (col != std::string::npos) {
      size_t colon = what.find(':', col);
      where = what.substr(col, colon == std::string::npos ? std::string::npos : colon - col);
    }
    return where.empty() ? "invalid JSON: " + detail : "invalid JSON at " + where + ": " + detail;
  }

  const std::vector<Field>* object_;
  const std::function<std::vector<Field>()>* list_;
  std::vector<Field> fields_;
  const std::vector<Field>* current_ = nullptr;
  std::string* target_ = nullptr;
  std::string member_;
  int depth_ = 0;
  int record_depth_ = 0;
  int skip_ = 0;
};

bool OnlyWhitespace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

Status Decode(std::string_view text, Filler& filler, Rest rest) {
  if (OnlyWhitespace(text))
    return Fail(rest == Rest::kIgnored ? "EOF" : "unexpected end of JSON input");
  std::string clean = ValidUTF8(text);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(clean, &filler, nlohmann::json::input_format_t::json,
                                   rest == Rest::kWhitespaceOnly);
  } catch (const std::bad_alloc&) {
    throw;  // not a fault of the text: Main reports it
  } catch (const std::exception& ex) {
    if (filler.error.empty()) filler.error = ex.what();
    ok = false;
  }
  if (!ok) {
    if (filler.error.empty()) filler.error = "invalid JSON";
    // A complete first value followed by junk is fine when the rest is
    // ignored; nlohmann stops at the end of the value in that mode.
    return Fail(filler.error);
  }
  return {};
}

}  // namespace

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
      if (seq == "\xE2\x80\xA8") out += "\\u2028";
      else if (seq == "\xE2\x80\xA9") out += "\\u2029";
      else out.append(seq);
      s.remove_prefix(n);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '<': case '>': case '&':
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
  if (members_++ > 0) body_ += ',';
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

std::string ObjectEncoder::Finish() const {
  if (members_ == 0) return "{}";
  return "{" + body_ + (layout_ == Layout::kIndented ? "\n}" : "}");
}

Status DecodeObject(std::string_view text, const std::vector<Field>& fields, Rest rest) {
  Filler filler(&fields, nullptr);
  return Decode(text, filler, rest);
}

Status DecodeObjectList(std::string_view text, const std::function<std::vector<Field>()>& add,
                        Rest rest) {
  Filler filler(nullptr, &add);
  return Decode(text, filler, rest);
}

}  // namespace olvek::json
