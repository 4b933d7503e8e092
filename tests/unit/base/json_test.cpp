#include "base/json.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(got,
            R"({"a":"x\u003cy\u003e\u0026z\u2028\u2029\"\\\n\r\t\b\f\u0001\u001f)"
            "\x7f"
            R"(","n":-2,"z":0,"none":null,"empty":[],"l":["a","b","a"]})");
  EXPECT_EQ(ObjectEncoder(Layout::kCompact).Finish(), "{}");
}

TEST(JsonWrite, InvalidUTF8BecomesReplacement) {
  static const struct {
    std::string in, want;
  } kCases[] = {
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},                 // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},         // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // valid 4-byte kept
  };
  for (const auto& tc : kCases) {
    std::string out;
    AppendString(out, tc.in);
    EXPECT_EQ(out, tc.want);
  }
}

struct Rec {
  std::string email, gate, tenant;
  std::vector<Field> fields() { return {{"email", &email}, {"ssh_gate", &gate}, {"tenant", &tenant}}; }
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
    auto st = DecodeObjectList(
        tc.text, [&] { return recs.emplace_back().fields(); }, Rest::kIgnored);
    ASSERT_EQ(st.has_value(), tc.ok) << (st ? "" : st.error().text());
    if (!tc.ok) continue;
    std::vector<std::string> got;
    for (auto& r : recs) got.push_back(r.tenant);
    EXPECT_EQ(got, tc.tenants);
  }
}

}  // namespace
}  // namespace olvek::json
