#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "testutil.h"

namespace olvek {
namespace {

using olvek::testing::TempDir;
using olvek::testing::WriteText;

// An 8-byte bound: the "at" file of exactly 8 bytes passes and the 9-byte "over" file fails, so
// the bound is inclusive.
constexpr ReadBound kTiny{8, "a test file"};

TEST(ReadFile, Bound) {
  TempDir dir;
  WriteText(dir / "at", "12345678");
  WriteText(dir / "over", "123456789");
  WriteText(dir / "empty", "");
  // A sparse file: its size says it is over the bound before a byte is read.
  const std::string sparse = dir / "sparse";
  {
    int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Sets the size to 2^40 bytes (1 TiB) without writing data, so only a size check can refuse it
    // quickly.
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);
    ::close(fd);
  }
  auto over = [](const std::string& path) {
    return "read " + path +
           ": over the 8 bytes limit for a test file: check that this is the "
           "right file";
  };
  static const struct {
    std::string path;
    std::string text;  // the contents, or the error
    bool ok;
  } kCases[] = {
      {dir / "at", "12345678", true},
      {dir / "empty", "", true},
      {dir / "over", over(dir / "over"), false},
      {sparse, over(sparse), false},
      // No size to look at, and no end: the bound alone stops the read.
      {"/dev/zero", over("/dev/zero"), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto got = ReadFile(c.path, kTiny);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.text);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.text);
      // A file over the bound exists, so its error must not be classed as not found.
      EXPECT_FALSE(got.error().Is(ErrKind::kNotFound));
    }
  }
}

TEST(ReadFile, EveryReadIsBounded) {
  // With no bound given, ReadFile still stops at 16 MiB; kKeyFile lowers that to 1 MiB.
  auto got = ReadFile("/dev/zero");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(),
            "read /dev/zero: over the 16 MiB limit for a file olvek reads: check that this is the "
            "right file");
  auto key = ReadFile("/dev/zero", kKeyFile);
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().text(),
            "read /dev/zero: over the 1 MiB limit for a key file: check that this is the right "
            "file");
}

TEST(SizeText, Units) {
  static const struct {
    size_t bytes;
    const char* text;
  } kCases[] = {
      {0, "0 bytes"},       {1, "1 byte"},   {1023, "1023 bytes"},      {1024, "1 KiB"},
      {1536, "1536 bytes"}, {kMiB, "1 MiB"}, {kMiB + 1024, "1025 KiB"}, {16 * kMiB, "16 MiB"},
  };
  // Units only divide exactly: 1536 is not a whole KiB so it stays in bytes, and kMiB + 1024 is
  // 1025 KiB because it is not a whole MiB.
  for (const auto& c : kCases) EXPECT_EQ(SizeText(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace olvek
