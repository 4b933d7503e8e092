// The JSON reader against nlohmann/json on valid JSON.  Whatever nlohmann
// reads as an object or a list of objects reads here too, whole or in
// pieces, and each member whose value is a string, an integer within int64_t
// or a boolean lands in its field with nlohmann's value; null changes
// nothing.  An integer field refuses a number that is not a whole number
// within int64_t.  Names that differ only in letter case meet in one field
// by design (base/json.h), so texts with such names are left out, and so are
// a leading byte order mark, which nlohmann skips, and a NUL byte, where
// nlohmann's input ends.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <limits>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace {

using olvek::json::Field;
using olvek::json::Rest;
using olvek::json::ValueReader;
using Json = nlohmann::json;

void Check(bool ok) {
  if (!ok) std::abort();
}

// One member read into a field of its own type, and what it should hold.
struct Slot {
  std::string key;
  std::variant<std::string, int64_t, bool> got, want;
};

// The fields of one record, made from nlohmann's reading of it.  Every slot
// starts out different from what it should end up as.
struct Record {
  std::deque<Slot> slots;
  std::vector<Field> fields;

  explicit Record(const Json& object) {
    if (!object.is_object()) return;
    for (const auto& [key, value] : object.items()) {
      Slot s{.key = key, .got = {}, .want = {}};
      if (value.is_string()) {
        s.want = value.get<std::string>();
        s.got = value.get<std::string>() + "?";
      } else if (value.is_null()) {
        s.want = std::string("untouched");
        s.got = std::string("untouched");
      } else if (value.is_boolean()) {
        s.want = value.get<bool>();
        s.got = !value.get<bool>();
      } else if (value.is_number_integer() && !value.is_number_unsigned()) {
        s.want = value.get<int64_t>();
        s.got = value.get<int64_t>() ^ 1;
      } else if (value.is_number_unsigned() &&
                 value.get<uint64_t>() <= uint64_t{std::numeric_limits<int64_t>::max()}) {
        s.want = static_cast<int64_t>(value.get<uint64_t>());
        s.got = static_cast<int64_t>(value.get<uint64_t>() ^ 1);
      } else {
        continue;  // objects, arrays and the numbers of ImproperIntegers
      }
      slots.push_back(std::move(s));
    }
    for (Slot& s : slots) {
      std::visit([&](auto& v) { fields.push_back({s.key, &v}); }, s.got);
    }
  }
  void CheckAll() const {
    for (const Slot& s : slots) Check(s.got == s.want);
  }
};

// Feed `text` whole (piece 0) or in pieces of `piece` bytes.
olvek::Status Read(ValueReader& reader, std::string_view text, size_t piece) {
  if (piece == 0) piece = text.size() + 1;
  for (size_t at = 0; at < text.size() && !reader.done(); at += piece)
    reader.Feed(text.substr(at, piece));
  return reader.Finish();
}

// The member names of each object at `depth`, in the order nlohmann meets them.
std::vector<std::vector<std::string>> NamesAt(std::string_view text, int depth) {
  std::vector<std::vector<std::string>> names;
  auto cb = [&](int d, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start && d == depth - 1) names.emplace_back();
    if (event == Json::parse_event_t::key && d == depth && !names.empty())
      names.back().push_back(parsed.get<std::string>());
    return true;
  };
  (void)Json::parse(text.begin(), text.end(), cb, false);
  return names;
}

// No two names fold onto each other (nor onto an exact duplicate).
bool Distinct(const std::vector<std::string>& names) {
  std::vector<std::string> folded;
  for (const std::string& n : names) {
    if (n.find("\xE2\x84\xAA") != std::string::npos || n.find("\xC5\xBF") != std::string::npos)
      return false;
    std::string f;
    for (char c : n) f += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    for (const std::string& other : folded)
      if (other == f) return false;
    folded.push_back(std::move(f));
  }
  return true;
}

// An integer field refuses each number of `object` that is not a whole
// number within int64_t; one that is (1.0, -0, 1e2) may be taken, as itself.
void ImproperIntegers(std::string_view text, const Json& object) {
  int checked = 0;
  for (const auto& [key, value] : object.items()) {
    if (checked == 4) break;
    const bool fits = value.is_number_integer() &&
                      (!value.is_number_unsigned() ||
                       value.get<uint64_t>() <= uint64_t{std::numeric_limits<int64_t>::max()});
    if (!value.is_number() || fits) continue;
    ++checked;
    int64_t n = 7;
    const auto st = olvek::json::DecodeObject(text, {{key, &n}}, Rest::kWhitespaceOnly);
    if (!st) {
      Check(st.error().text().starts_with("cannot read the JSON number "));
      continue;
    }
    const double d = value.get<double>();
    Check(std::trunc(d) == d && std::fabs(d) < 9.2e18 && static_cast<double>(n) == d);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return 0;
  const Json value = Json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return 0;
  const size_t piece = 1 + size % 13;

  if (!value.is_array()) {
    // A record: an object, or null.
    for (const auto& names : NamesAt(text, 1))
      if (!Distinct(names)) return 0;
    for (size_t p : {size_t{0}, piece}) {
      Record r(value);
      ValueReader reader(r.fields, Rest::kWhitespaceOnly);
      const auto st = Read(reader, text, p);
      Check(st.has_value() == (value.is_object() || value.is_null()));
      if (st) r.CheckAll();
    }
    if (value.is_object()) ImproperIntegers(text, value);
    return 0;
  }

  // A list: of objects and nulls, else refused.
  for (const auto& names : NamesAt(text, 2))
    if (!Distinct(names)) return 0;
  bool records = true;
  for (const Json& e : value) records = records && (e.is_object() || e.is_null());
  for (size_t p : {size_t{0}, piece}) {
    std::deque<Record> got;
    ValueReader reader(
        [&]() -> std::vector<Field> {
          Check(got.size() < value.size());
          return got.emplace_back(value[got.size()]).fields;
        },
        Rest::kWhitespaceOnly);
    const auto st = Read(reader, text, p);
    Check(st.has_value() == records);
    if (!st) continue;
    Check(got.size() == value.size());
    for (const Record& r : got) r.CheckAll();
  }
  return 0;
}
