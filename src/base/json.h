// The one JSON module of the project.
//
// Writing: objects with a fixed member order, either compact (request
// bodies: no white space, no final line feed) or indented by two blanks (the
// configuration file, without its final line feed).  Strings escape `<`,
// `>`, `&`, U+2028 and U+2029 as \u003c, \u003e, \u0026, \u2028, \u2029 and
// write each byte that is not valid UTF-8 as \ufffd.
//
// Reading: records of string fields, from a text that may arrive in pieces.
// Member names match a field's key exactly or, failing that, without regard
// to letter case; unknown members are ignored whatever their value (any
// number, any nesting depth, any escape); null leaves a field as it is; a
// later duplicate wins; any other type for a known member is an error.
// Inside strings, bytes that are not valid UTF-8 and \u escapes of lone
// surrogates read as U+FFFD.  Only the members of the records are kept, so
// memory does not grow with the rest of the text.
#pragma once

#include <cstddef>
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
  ObjectEncoder& StrList(std::string_view key,
                         const std::optional<std::vector<std::string>>& value);
  ObjectEncoder& Bool(std::string_view key, bool value);
  ObjectEncoder& Null(std::string_view key);
  // A member whose value is already encoded JSON (a nested object, say).
  ObjectEncoder& Raw(std::string_view key, std::string_view json);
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

// The reader of one JSON text into a record (an object, or null) or a list
// of records (an array of objects, or null), fed piece by piece.
//
// With Rest::kIgnored the reader is done as soon as the first value is
// complete, and takes no byte after it.  With Rest::kWhitespaceOnly it takes
// every byte, and anything but white space after the value is an error.
class ValueReader {
 public:
  using AddElement = std::function<std::vector<Field>()>;

  // A reader for one record with `fields`.
  ValueReader(std::vector<Field> fields, Rest rest);
  // A reader for a list: `add` is called once per element (null elements
  // included) and returns the fields of the new element.
  ValueReader(AddElement add, Rest rest);

  // Read the next piece of the text.  Returns how many of its bytes were
  // taken: all of them, unless the reader became done inside the piece.
  size_t Feed(std::string_view piece);

  // True once the value is complete (Rest::kIgnored) or reading failed; no
  // further byte is taken then.
  bool done() const;

  // The outcome once the text has ended (or the reader is done): nothing for
  // a complete value, else what was wrong and where.  A text of nothing but
  // white space gives "EOF" and a value cut short "unexpected EOF" with
  // Rest::kIgnored; both give "unexpected end of JSON input" with
  // Rest::kWhitespaceOnly.
  Status Finish();

  // The number of bytes taken so far.
  uint64_t taken() const { return offset_; }

 private:
  enum class State : uint8_t;
  enum class Kind : uint8_t { kObject, kArray, kString, kNumber, kBoolean, kNull };

  bool Step(unsigned char c);
  bool StepString(unsigned char c);
  bool StepEscape(unsigned char c);
  bool StepUnicode(unsigned char c);
  bool StepNumber(unsigned char c, bool& reprocess);
  bool StepLiteral(unsigned char c);
  bool BeginValue(unsigned char c);
  bool ValueDone();
  bool CloseContainer();
  void FlushSurrogate();
  void AppendCodePoint(uint32_t cp);

  // The record layer: what each value means for the fields.
  bool OpenValue(Kind kind);
  void TakeKey(std::string name);
  void TakeString(std::string value);
  void CloseValue();
  bool InRecord() const;
  bool TypeError(Kind got, std::string_view into);

  bool Syntax(unsigned char c, std::string_view context);
  std::string Where() const;

  std::vector<Field> record_fields_;  // the fields of a record reader
  AddElement add_;                    // set for a list reader
  Rest rest_;

  // Parser state.
  State state_;
  std::vector<bool> containers_;  // true: an object, false: an array
  bool value_done_ = false;
  bool failed_ = false;
  bool saw_value_ = false;
  std::string error_;
  uint64_t offset_ = 0;
  uint64_t line_ = 1;
  uint64_t column_ = 0;

  // The string being read: kept only when its text matters (a member name of
  // a record, the value of a known member).
  bool keep_string_ = false;
  bool string_is_key_ = false;
  std::string text_;
  uint32_t unicode_ = 0;
  int unicode_digits_ = 0;
  uint32_t high_surrogate_ = 0;  // a \u escape waiting for its low half
  std::string_view literal_;     // "true", "false" or "null" being matched
  size_t literal_pos_ = 0;

  // Record layer state.
  std::vector<Field> fields_;  // the fields of the record being read
  bool in_record_ = false;
  size_t depth_ = 0;                      // containers open
  size_t record_depth_ = 0;               // the depth at which the record's members are
  size_t skip_ = 0;                       // > 0: inside a value nobody reads
  std::string* target_ = nullptr;         // the field of the member being read
  std::string* string_target_ = nullptr;  // the field the string being read goes to
  std::string member_;
};

// Decode one JSON object (or null, which changes nothing) into `fields`.
// Empty input: "unexpected end of JSON input" with Rest::kWhitespaceOnly,
// "EOF" with Rest::kIgnored.
Status DecodeObject(std::string_view text, const std::vector<Field>& fields, Rest rest);

// Decode a JSON array of objects (or null: no elements).  `add` is called
// once per element and returns the fields of the new element.
Status DecodeObjectList(std::string_view text, const std::function<std::vector<Field>()>& add,
                        Rest rest);

}  // namespace olvek::json
