#include "base/json.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"

namespace olvek::json {
namespace {

TEST(JsonWrite, CompactObject) {
  std::string got = ObjectEncoder(Layout::kCompact)
                        .Str("a", "x<y>&z\u2028\u2029\"\\\n\r\t\b\f\x01\x1f\x7f")
                        .Int("n", -2)
                        .Int("z", 0)
                        .StrList("none", std::nullopt)
                        .StrList("empty", std::vector<std::string>{})
                        .StrList("l", std::vector<std::string>{"a", "b", "a"})
                        .Finish();
  EXPECT_EQ(got, R"({"a":"x\u003cy\u003e\u0026z\u2028\u2029\"\\\n\r\t\b\f\u0001\u001f)"
                 "\x7f"
                 R"(","n":-2,"z":0,"none":null,"empty":[],"l":["a","b","a"]})");
  EXPECT_EQ(ObjectEncoder(Layout::kCompact).Finish(), "{}");
}

TEST(JsonWrite, InvalidUTF8BecomesReplacement) {
  static const struct {
    std::string in, want;
  } kCases[] = {
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},                              // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},           // valid 4-byte kept
  };
  for (const auto& tc : kCases) {
    std::string out;
    AppendString(out, tc.in);
    EXPECT_EQ(out, tc.want);
  }
}

struct Rec {
  std::string email, gate, tenant;
  std::vector<Field> fields() {
    return {{"email", &email}, {"ssh_gate", &gate}, {"tenant", &tenant}};
  }
};

TEST(JsonRead, AnswerTakesFirstValueOnly) {
  static const struct {
    const char* name;
    std::string text;
    bool ok;
    std::string tenant;
    std::string err;
  } kCases[] = {
      {"trailing bytes ignored", R"({"tenant":"a"} garbage {)", true, "a", ""},
      {"second value ignored", R"({"tenant":"a"}{"tenant":"b"})", true, "a", ""},
      {"case-insensitive", R"({"TENANT":"a","Email":"e"})", true, "a", ""},
      {"long s folds onto s", "{\"\xc5\xbfsh_gate\":\"g\",\"tenant\":\"t\"}", true, "t", ""},
      {"empty", "", false, "", "EOF"},
      {"white space only", " \r\n\t", false, "", "EOF"},
      {"truncated", R"({"tenant":"a")", false, "", "unexpected EOF"},
      {"number for string", R"({"tenant":1})", false, "", ""},
      {"list for object", R"([])", false, "", ""},
      {"null", "null", true, "", ""},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    Rec r;
    auto st = DecodeObject(tc.text, r.fields(), Rest::kIgnored);
    EXPECT_EQ(st.has_value(), tc.ok) << (st ? "" : st.error().text());
    if (tc.ok) {
      EXPECT_EQ(r.tenant, tc.tenant);
    }
    if (!tc.ok && !tc.err.empty()) {
      EXPECT_EQ(st.error().text(), tc.err);
    }
  }
}

TEST(JsonRead, Lists) {
  static const struct {
    const char* name;
    std::string text;
    bool ok;
    std::vector<std::string> tenants;
  } kCases[] = {
      {"two records", R"([{"tenant":"a"},{"Tenant":"b","x":[{}]}])", true, {"a", "b"}},
      {"null list", "null", true, {}},
      {"empty list", "[]", true, {}},
      {"null element", R"([null,{"tenant":"c"}])", true, {"", "c"}},
      {"object where a list is expected", R"({"tenant":"a"})", false, {}},
      {"number element", "[1]", false, {}},
      {"wrong member type", R"([{"tenant":{}}])", false, {}},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    std::vector<Rec> recs;
    recs.reserve(16);
    auto st =
        DecodeObjectList(tc.text, [&] { return recs.emplace_back().fields(); }, Rest::kIgnored);
    ASSERT_EQ(st.has_value(), tc.ok) << (st ? "" : st.error().text());
    if (!tc.ok) continue;
    std::vector<std::string> got;
    for (auto& r : recs) got.push_back(r.tenant);
    EXPECT_EQ(got, tc.tenants);
  }
}

// Feed `text` to a record reader in pieces of `piece` bytes (0: whole).
struct Fed {
  Status status;
  uint64_t taken = 0;
};
Fed ReadRecord(Rec& r, std::string_view text, Rest rest, size_t piece = 0) {
  ValueReader reader(r.fields(), rest);
  if (piece == 0) piece = text.size() + 1;
  for (size_t at = 0; at < text.size() && !reader.done(); at += piece)
    reader.Feed(text.substr(at, piece));
  return {reader.Finish(), reader.taken()};
}

// Integer and boolean fields: their own JSON type or null, a whole number
// within int64_t, whatever the pieces the text arrives in.
TEST(JsonRead, IntegerAndBooleanFields) {
  struct Typed {
    std::string s = "s0";
    int64_t n = -1;
    bool b = false;
  };
  static const struct {
    std::string text;
    Typed want;
    const char* err;  // null: read
  } kCases[] = {
      {R"({"n":42,"b":true,"s":"x"})", {"x", 42, true}, nullptr},
      {R"({"n":-9223372036854775808})", {"s0", INT64_MIN, false}, nullptr},
      {R"({"n":9223372036854775807 })", {"s0", INT64_MAX, false}, nullptr},
      {R"({"n":-0,"b":false})", {"s0", 0, false}, nullptr},
      {R"({"n":null,"b":null,"s":null})", {"s0", -1, false}, nullptr},
      {R"({"N":7,"b":true,"B":false})", {"s0", 7, false}, nullptr},
      {R"({"x":1.5e300,"y":[true,1],"n":3})", {"s0", 3, false}, nullptr},
      {R"({"n":9223372036854775808})",
       {},
       "cannot read the JSON number 9223372036854775808 into the integer member \"n\": out of "
       "range"},
      {R"({"n":-9223372036854775809})",
       {},
       "cannot read the JSON number -9223372036854775809 into the integer member \"n\": out of "
       "range"},
      {R"({"n":123456789012345678901234567890})",
       {},
       "cannot read the JSON number 123456789012345678901234... into the integer member \"n\": "
       "out of range"},
      {R"({"n":1.0})",
       {},
       "cannot read the JSON number 1.0 into the integer member \"n\": not a whole number"},
      {R"({"n":1e2})",
       {},
       "cannot read the JSON number 1e2 into the integer member \"n\": not a whole number"},
      {R"({"n":"7"})", {}, "cannot read a JSON string into the integer member \"n\""},
      {R"({"n":[7]})", {}, "cannot read a JSON array into the integer member \"n\""},
      {R"({"b":1})", {}, "cannot read a JSON number into the boolean member \"b\""},
      {R"({"B":"true"})", {}, "cannot read a JSON string into the boolean member \"B\""},
      {R"({"s":true})", {}, "cannot read a JSON boolean into the string member \"s\""},
      {R"({"n":1-})", {}, "invalid character '-' after a member's value at line 1, column 7"},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.text);
    for (Rest rest : {Rest::kIgnored, Rest::kWhitespaceOnly}) {
      for (size_t piece : {size_t{0}, size_t{1}, size_t{3}}) {
        Typed got;
        ValueReader reader({{"s", &got.s}, {"n", &got.n}, {"b", &got.b}}, rest);
        for (size_t at = 0; at < tc.text.size() && !reader.done(); at += piece ? piece : 1000)
          reader.Feed(std::string_view(tc.text).substr(at, piece ? piece : 1000));
        auto st = reader.Finish();
        if (tc.err != nullptr) {
          ASSERT_FALSE(st);
          EXPECT_EQ(st.error().text(), tc.err);
          continue;
        }
        ASSERT_TRUE(st) << st.error().text();
        EXPECT_EQ(got.s, tc.want.s);
        EXPECT_EQ(got.n, tc.want.n);
        EXPECT_EQ(got.b, tc.want.b);
      }
    }
  }
}

TEST(JsonRead, MembersOfOtherNamesAreIgnoredWhateverTheirValue) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const std::string deep_objects = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "{\"a\":";
    s += "1e999";
    for (int i = 0; i < 100000; ++i) s += "}";
    return s;
  }();
  const std::vector<std::string> values = {
      "1e999",
      "-1e999",
      "1E+400",
      "-0.0e-999",
      "123456789012345678901234567890",
      R"("\ud800")",
      R"("\udc00\ud800\ud800x")",
      R"(["\udfff",{"y":"\ud800"}])",
      deep,
      deep_objects,
      R"({"tenant":5,"email":[]})",
      "[true,false,null,{}]",
      "\"\xff\xfe\"",
  };
  for (Rest rest : {Rest::kIgnored, Rest::kWhitespaceOnly}) {
    for (const std::string& value : values) {
      SCOPED_TRACE(value.substr(0, 40));
      const std::string text = R"({"email":"e","extra":)" + value + R"(,"tenant":"t"})";
      for (size_t piece : {size_t{0}, size_t{1}, size_t{7}}) {
        Rec r;
        Fed got = ReadRecord(r, text, rest, piece);
        ASSERT_TRUE(got.status) << got.status.error().text();
        EXPECT_EQ(r.email, "e");
        EXPECT_EQ(r.tenant, "t");
      }
    }
  }
}

TEST(JsonRead, EscapesInMembersThatAreRead) {
  static const struct {
    const char* json;  // the escaped text of the member
    std::string want;
  } kCases[] = {
      {R"(\ud800)", "\xEF\xBF\xBD"},  // a high half alone
      {R"(\udc00)", "\xEF\xBF\xBD"},  // a low half alone
      {R"(a\ud800b)",
       "a\xEF\xBF\xBD"
       "b"},
      {R"(\ud800\n)", "\xEF\xBF\xBD\n"},
      {R"(\ud800\u0041)",
       "\xEF\xBF\xBD"
       "A"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},  // a pair
      {R"(\ud800\ud800\udc00)", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"(\udc00\ud800)", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"(\u0000\u00e9\u20AC\/\"\\\b\f\r\t)",
       std::string("\0", 1) + "\xC3\xA9\xE2\x82\xAC/\"\\\b\f\r\t"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate as raw bytes
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.json);
    for (size_t piece : {size_t{0}, size_t{1}}) {
      Rec r;
      const std::string text = std::string(R"({"tenant":")") + tc.json + "\"}";
      Fed got = ReadRecord(r, text, Rest::kIgnored, piece);
      ASSERT_TRUE(got.status) << got.status.error().text();
      EXPECT_EQ(r.tenant, tc.want);
    }
  }
}

TEST(JsonRead, ErrorsSayWhatAndWhereInPlainWords) {
  static const struct {
    std::string text;
    Rest rest;
    const char* want;
  } kCases[] = {
      {R"({"tenant":"a"x)", Rest::kIgnored,
       "invalid character 'x' after a member's value at line 1, column 14"},
      {R"({"x":tru})", Rest::kIgnored,
       "invalid character '}' in the literal true at line 1, column 9"},
      {R"({"a":01})", Rest::kIgnored,
       "invalid character '1' after a member's value at line 1, column 7"},
      {R"({"a":1.})", Rest::kIgnored,
       "invalid character '}' after the decimal point of a number at line 1, column 8"},
      {R"({"a":1e})", Rest::kIgnored,
       "invalid character '}' in the exponent of a number at line 1, column 8"},
      {R"({"a":-})", Rest::kIgnored, "invalid character '}' in a number at line 1, column 7"},
      {R"({"a":"x\q"})", Rest::kIgnored,
       "invalid character 'q' in an escape sequence of a string at line 1, column 9"},
      {R"({"a":"\u12g4"})", Rest::kIgnored,
       "invalid character 'g' in a \\u escape of a string at line 1, column 11"},
      {"{\"a\":\"\n\"}", Rest::kIgnored, "invalid byte 0x0a in a string at line 1, column 7"},
      {"{\n  \"a\": x}", Rest::kIgnored,
       "invalid character 'x' looking for the beginning of a value at line 2, column 8"},
      {"{1:2}", Rest::kIgnored,
       "invalid character '1' looking for the beginning of a member name at line 1, column 2"},
      {R"({"a" 1})", Rest::kIgnored,
       "invalid character '1' after a member name at line 1, column 6"},
      {"[1 2]", Rest::kIgnored, "cannot read a JSON array into a record"},
      {"\xEF\xBB\xBF{}", Rest::kIgnored,
       "invalid byte 0xef looking for the beginning of a value at line 1, column 1"},
      {R"({"tenant":5})", Rest::kIgnored,
       "cannot read a JSON number into the string member \"tenant\""},
      {R"({"Tenant":{}})", Rest::kIgnored,
       "cannot read a JSON object into the string member \"Tenant\""},
      {"true", Rest::kIgnored, "cannot read a JSON boolean into a record"},
      {R"({"tenant":"a"}x)", Rest::kWhitespaceOnly,
       "invalid character 'x' after the top-level value at line 1, column 15"},
      {R"({"tenant":"a"} {})", Rest::kWhitespaceOnly,
       "invalid character '{' after the top-level value at line 1, column 16"},
      {"", Rest::kWhitespaceOnly, "unexpected end of JSON input"},
      {R"({"tenant":"a")", Rest::kWhitespaceOnly, "unexpected end of JSON input"},
      {"", Rest::kIgnored, "EOF"},
      {R"({"tenant":"a)", Rest::kIgnored, "unexpected EOF"},
      {"nul", Rest::kIgnored, "unexpected EOF"},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.text);
    for (size_t piece : {size_t{0}, size_t{1}}) {
      Rec r;
      Fed got = ReadRecord(r, tc.text, tc.rest, piece);
      ASSERT_FALSE(got.status);
      EXPECT_EQ(got.status.error().text(), tc.want);
    }
  }
}

TEST(JsonRead, AnAnswerReaderTakesNothingAfterTheFirstValue) {
  static const struct {
    std::string text;
    uint64_t taken;  // bytes taken when the text is fed whole
  } kCases[] = {
      {R"({"tenant":"a"}   {"tenant":"b"})", 14},
      {"  null x", 6},
      {"{}" + std::string(1000, ' '), 2},
      {R"({"tenant":"a","x":[1,{"y":"}"}]})"
       "]]]",
       32},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.text);
    Rec r;
    ValueReader reader(r.fields(), Rest::kIgnored);
    EXPECT_EQ(reader.Feed(tc.text), tc.taken);
    EXPECT_TRUE(reader.done());
    EXPECT_EQ(reader.Feed("more"), 0u);
    EXPECT_TRUE(reader.Finish());

    // Whole-file reading goes on, and takes only white space after the value.
    Rec f;
    ValueReader whole(f.fields(), Rest::kWhitespaceOnly);
    whole.Feed(tc.text);
    EXPECT_EQ(static_cast<bool>(whole.Finish()), TrimASCII(tc.text.substr(tc.taken)).empty());
  }
}

}  // namespace
}  // namespace olvek::json
