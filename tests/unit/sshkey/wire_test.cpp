/*
 * Tests the SSH wire-format Writer and Reader, the mpint encoding both ways, and the Base64
 * helpers. Most cases build bytes with Writer, then parse them back with Reader and check each
 * value. Reader failures return a falsy result with an error.
 */
#include "sshkey/wire.h"

#include <gtest/gtest.h>

namespace olvek::sshkey {
namespace {

using namespace std::string_literals;

TEST(Reader, ReadsEveryItemAndRefusesToReadPastTheEnd) {
  Writer w;
  w.U8(7).U32(0xdeadbeef).U64(0x0102030405060708).String("abc").MPInt("\x80"s);
  // The Reader parses the bytes in the same order the Writer appended them.
  Reader r(w.data());
  EXPECT_EQ(r.U8().value(), 7);
  EXPECT_EQ(r.U32().value(), 0xdeadbeefu);
  EXPECT_EQ(r.U64().value(), 0x0102030405060708u);
  EXPECT_EQ(r.String().value(), "abc");
  EXPECT_EQ(r.PositiveMPInt().value(), "\x80"s);
  EXPECT_TRUE(r.empty());
  // With no bytes left, every read fails instead of returning a value.
  EXPECT_FALSE(r.U8());
  EXPECT_FALSE(r.U32());
  EXPECT_FALSE(r.String());
}

TEST(Reader, AFailedReadLeavesThePositionAlone) {
  // A string that claims 0xffffffff bytes, then three bytes.
  const std::string data =
      "\xff\xff\xff\xff"
      "abc"s;
  Reader r(data);
  auto s = r.String();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("truncated"), std::string::npos) << s.error().text();
  // The failed String read left the position at the start, so the length word can still be read as
  // a U32.
  EXPECT_EQ(r.left(), data.size());
  EXPECT_EQ(r.U32().value(), 0xffffffffu);
}

TEST(Reader, CStringRefusesNul) {
  Writer w;
  w.String("a\0b"s);
  Reader r(w.data());
  // The string holds an embedded NUL, which CString rejects.
  EXPECT_FALSE(r.CString());
}

TEST(MPInt, EncodingFollowsRFC4251) {
  static const struct {
    std::string mag, wire;
  } kCases[] = {
      {"", "\0\0\0\0"s},
      {"\0\0"s, "\0\0\0\0"s},  // leading zeros dropped
      {"\x7f"s, "\0\0\0\x01\x7f"s},
      {"\x80"s, "\0\0\0\x02\0\x80"s},  // top bit set: a zero byte in front
      {"\0\x01\x02"s, "\0\0\0\x02\x01\x02"s},
  };
  // For "\x80", the high bit would read as negative, so the Writer adds a zero byte and the length
  // becomes 2.
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.mag));
    Writer w;
    w.MPInt(c.mag);
    EXPECT_EQ(w.data(), c.wire);
  }
}

TEST(MPInt, ReaderRefusesNegativeAndNonMinimalNumbers) {
  static const struct {
    std::string wire;
    bool ok;
  } kCases[] = {
      {"\0\0\0\0"s, true},          {"\0\0\0\x02\0\x80"s, true},
      {"\0\0\0\x01\x80"s, false},    // negative
      {"\0\0\0\x02\0\x7f"s, false},  // needless zero
      {"\0\0\0\x01\0"s, false},      // zero written as one byte
      {"\0\0\0\x05\x01"s, false},    // truncated
  };
  // Each case says whether a strict positive mpint read should succeed.
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.wire));
    Reader r(c.wire);
    EXPECT_EQ(r.PositiveMPInt().has_value(), c.ok);
  }
}

TEST(Base64, RoundTripsAndRefusesMalformedText) {
  static const struct {
    std::string raw, enc, raw_unpadded;
  } kCases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xff\xfe\xfd\xfc"s, "//79/A==", "//79/A"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.enc);
    EXPECT_EQ(Base64Encode(c.raw), c.enc);
    EXPECT_EQ(Base64EncodeRaw(c.raw), c.raw_unpadded);
    EXPECT_EQ(Base64Decode(c.enc).value(), c.raw);
  }
  // Bad inputs include missing or extra padding, leftover nonzero bits ("Zh==", "Zm9="), spaces, a
  // foreign character, and padding in the middle.
  for (const char* bad :
       {"Zg", "Zg=", "Zg===", "Z===", "Zm9v=", "Zh==", "Zm9=", "Zm 9v", "Zm9v*A==", "Zg==Zg=="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64Decode(bad));
  }
  // With skip_space set, CR and LF between groups are ignored.
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy\n", /*skip_space=*/true).value(), "foobar");
}

}  // namespace
}  // namespace olvek::sshkey
