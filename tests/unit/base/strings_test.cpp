#include "base/strings.h"

#include <gtest/gtest.h>

#include "base/files.h"

namespace olvek {
namespace {

TEST(Strings, TrimUnicode) {
  EXPECT_EQ(TrimUnicode(" \t\r\n x y \n"), "x y");
  EXPECT_EQ(TrimUnicode("\u00a0\u2003\u3000x\u2028\u0085"), "x");
  EXPECT_EQ(TrimUnicode("\xff x \xff"), "\xff x \xff");  // invalid bytes are not space
  EXPECT_EQ(TrimUnicode("   "), "");
}

TEST(Strings, Quote) {
  EXPECT_EQ(Quote("me@host"), "\"me@host\"");
  EXPECT_EQ(Quote("a\"b\\c\nd\x01\x7f"), "\"a\\\"b\\\\c\\nd\\x01\\x7f\"");
  EXPECT_EQ(Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
}

TEST(Strings, TerminalSafe) {
  EXPECT_EQ(TerminalSafe("line 1\n\tline 2"), "line 1\n\tline 2");
  EXPECT_EQ(TerminalSafe("\x1b]0;pwned\x07\x1b[2J"), "\\x1b]0;pwned\\x07\\x1b[2J");
  EXPECT_EQ(TerminalSafe("back\rover"), "back\\rover");
  EXPECT_EQ(TerminalSafe("\xc2\x9b"
                         "31m"),
            "\\u009b31m");  // C1 CSI
  EXPECT_EQ(TerminalSafe("\xe2\x80\xae"
                         "txt"),
            "\\u202etxt");  // bidi override
  EXPECT_EQ(TerminalSafe("\xff"), "\\xff");
  EXPECT_EQ(TerminalSafe("caf\xc3\xa9 \xe2\x80\x94"), "caf\xc3\xa9 \xe2\x80\x94");
}

TEST(Strings, TerminalSafeLineKeepsPlaneTextOnOneLine) {
  EXPECT_EQ(TerminalSafeLine("oops\n\nolvek: generated SSH key at /x"),
            "oops\\n\\nolvek: generated SSH key at /x");
  EXPECT_EQ(TerminalSafeLine("label\r\nfake line"), "label\\r\\nfake line");
  EXPECT_EQ(TerminalSafeLine("\xe2\x80\xa8\tx\x1b"), "\\u2028\tx\\x1b");
  // What it shows is left alone by a second pass of either kind.
  const std::string once = TerminalSafeLine("a\nb\r\x01\xff\xc2\x85");
  EXPECT_EQ(TerminalSafe(once), once);
  EXPECT_EQ(TerminalSafeLine(once), once);
  EXPECT_EQ(once.find('\n'), std::string::npos);
}

// One text through each policy: where the policies part (tab, line feed,
// quote, soft hyphen, byte order mark, non-ASCII, length), each keeps to
// its own rule.
TEST(Strings, EscapePolicies) {
  const std::string text = "a\"\t\n\xc2\xad\xef\xbb\xbf\xc3\xa9";
  const struct {
    const char* name;
    EscapePolicy policy;
    std::string want;
  } cases[] = {
      {"quoted", kQuoted, "\"a\\\"\\t\\n\\u00ad\\ufeff\xc3\xa9\""},
      {"terminal text", kTerminalText, "a\"\t\n\xc2\xad\xef\xbb\xbf\xc3\xa9"},
      {"terminal line", kTerminalLine, "a\"\t\\n\xc2\xad\xef\xbb\xbf\xc3\xa9"},
      {"short ASCII", kQuotedShortASCII, "\"a\\x22\\x09\\x0a\\xc2\\xad\\xef\\xbb\\xbf\\xc3\\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Escape(text, c.policy), c.want) << c.name;
  EXPECT_EQ(Escape(std::string(65, 'x'), kQuotedShortASCII), "\"" + std::string(64, 'x') + "...\"");
  EXPECT_EQ(Escape(std::string(64, 'x'), kQuotedShortASCII), "\"" + std::string(64, 'x') + "\"");
}

TEST(Paths, Clean) {
  static const struct {
    const char *in, *want;
  } kCases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"a/./b/.", "a/b"},
      {"/a/../../b", "/b"},
      {"a/../../b", "../b"},
      {"./x", "x"},
      {"/home/u/", "/home/u"},
  };
  for (const auto& tc : kCases) EXPECT_EQ(CleanPath(tc.in), tc.want) << tc.in;
  EXPECT_EQ(DirName("config.json"), ".");
  EXPECT_EQ(DirName("/a//b/c.json"), "/a/b");
  EXPECT_EQ(DirName("/c.json"), "/");
  EXPECT_EQ(JoinPath("/home/u/", ".ssh/id"), "/home/u/.ssh/id");
}

}  // namespace
}  // namespace olvek
