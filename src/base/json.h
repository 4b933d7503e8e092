// The one JSON module of the project.
//
// Writing: objects with a fixed member order, either compact (request
// bodies: no white space, no final line feed) or indented by two blanks (the
// configuration file, without its final line feed).  Strings escape `<`,
// `>`, `&`, U+2028 and U+2029 as \u003c, \u003e, \u0026, \u2028, \u2029 and
// write each byte that is not valid UTF-8 as \ufffd.
//
// Reading: records of string, integer and boolean fields, from a text that
// may arrive in pieces.  Unknown members are ignored whatever their value
// (any number, any nesting depth, any escape); null leaves a field as it is;
// a later duplicate wins; any other type for a known member is an error, and
// so is a number for an integer field that is not a whole number within
// int64_t.  Only the members of the records are kept, so memory does not
// grow with the rest of the text.
//
// Two leniencies are deliberate, and both are what the widespread decoders
// on the plane's side (Go's encoding/json among them) do, so that an answer
// they would take is never refused here: a member name matches a field's key
// exactly or, failing that, without regard to letter case (KELVIN SIGN and
// LONG S fold onto k and s); and inside strings, bytes that are not valid
// UTF-8 and \u escapes of lone surrogates read as U+FFFD rather than fail
// the whole answer over one display string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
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

// Where a member's value goes: a string, an integer or a boolean field.
using Target = std::variant<std::string*, int64_t*, bool*>;

struct Field {
  std::string_view key;
  Target value;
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
  bool OpenMember(const Field& field, Kind kind);
  void TakeKey(std::string name);
  void TakeString(std::string value);
  bool TakeInteger(bool whole);
  void TakeBoolean(bool value);
  bool InRecord() const;
  bool TypeError(Kind got, std::string_view into);

  bool Syntax(unsigned char c, std::string_view context);
  std::string Where() const;

  std::vector<Field> record_fields_;  // the fields of a record reader
  AddElement add_;                    // set for a list reader
  Rest rest_;

  // What an open object or array is to the reader.
  enum class Role : uint8_t {
    kList,     // the list of a list reader: its elements are records
    kRecord,   // a record: its members are the fields
    kIgnored,  // a value nobody reads, or one inside it
  };
  struct Frame {
    bool object;  // else an array
    Role role;
  };

  // Parser state.
  State state_;
  std::vector<Frame> frames_;  // the objects and arrays open, outermost first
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
  std::vector<Field> fields_;       // the fields of the record being read
  const Field* target_ = nullptr;   // the field of the member named last
  const Field* reading_ = nullptr;  // the field whose value is being read
  bool keep_number_ = false;        // the number being read goes to reading_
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
