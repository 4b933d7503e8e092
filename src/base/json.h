// The one JSON module of the project.
//
// Writing: objects with a fixed member order, either compact (request
// bodies: no white space, no final line feed) or indented by two blanks (the
// configuration file, without its final line feed).  Strings escape `<`,
// `>`, `&`, U+2028 and U+2029 as \u003c, \u003e, \u0026, \u2028, \u2029 and
// write each byte that is not valid UTF-8 as \ufffd.
//
// Reading: records of string fields.  Member names match a field's key
// exactly or, failing that, without regard to letter case; unknown members
// are ignored whatever their value; null leaves a field as it is; a later
// duplicate wins; any other type for a known member is an error.  Bytes that
// are not valid UTF-8 read as U+FFFD.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace olvek::json {

enum class Layout { kCompact, kIndented };

class ObjectEncoder {
 public:
  explicit ObjectEncoder(Layout layout) : layout_(layout) {}
  ObjectEncoder& Str(std::string_view key, std::string_view value);
  ObjectEncoder& Int(std::string_view key, int64_t value);
  // A list that was never filled (nullopt) is written as null.
  ObjectEncoder& StrList(std::string_view key, const std::optional<std::vector<std::string>>& value);
  // The encoded object; "{}" when no member was added.
  std::string Finish() const;

 private:
  void Key(std::string_view key);
  Layout layout_;
  std::string body_;
  int members_ = 0;
};

// Append `s` as a JSON string (with quotes) by the escaping rules above.
void AppendString(std::string& out, std::string_view s);

// Replace every byte sequence that is not valid UTF-8 by U+FFFD.
std::string ValidUTF8(std::string_view s);

struct Field {
  std::string_view key;
  std::string* value;
};

// What may follow the value: nothing but white space (a whole file), or
// anything (the first value of an answer; the rest is not examined).
enum class Rest { kWhitespaceOnly, kIgnored };

// Decode one JSON object (or null, which changes nothing) into `fields`.
// Empty input: "unexpected end of JSON input" with Rest::whitespace_only,
// "EOF" with Rest::ignored.
Status DecodeObject(std::string_view text, const std::vector<Field>& fields, Rest rest);

// Decode a JSON array of objects (or null: no elements).  `add` is called
// once per element and returns the fields of the new element.
Status DecodeObjectList(std::string_view text, const std::function<std::vector<Field>()>& add,
                        Rest rest);

}  // namespace olvek::json
