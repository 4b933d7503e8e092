// olvek vm / vm create: grammar, help, and the order of the checks that come
// before any request.  What goes on the wire is checked end to end against
// the sandbox.

#include "cli/vm.h"

#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "cli/run_helpers.h"
#include "settings/env.h"
#include "testutil.h"

namespace olvek::cli {
namespace {

using olvek::testing::ScopedEnv;
using olvek::testing::TempDir;
using olvek::testing::WriteText;
using settings::FromEnv;

// What the user sees: help prints it, and it is the text of every usage
// error of vm and vm create.
const std::string kUsage =
    "usage: olvek vm create --host <host-id> [options]\n"
    "\n"
    "options:\n"
    "  --name <name>\n"
    "  --vcpus <count>\n"
    "  --mem-mb <megabytes>\n"
    "  --disk-gb <gigabytes>\n"
    "  --image-url <url> --image-sha256 <sha256>\n"
    "  --cloud-init <file>\n"
    "  --network <name>\n"
    "  --volume-claim <name-or-id>  (repeatable)";
const char* const kNoToken = "set OLVEK_TOKEN (a personal access token)";

struct Outcome {
  bool ok;
  std::string text;  // the error's text, or what was written
};

Outcome RunWords(const Words& words) {
  std::ostringstream out;
  Status st = RunWith(VmCommand, words, out);
  if (!st) {
    EXPECT_EQ(out.str(), "") << "nothing is written on failure";
    EXPECT_FALSE(st.error().Is(cli::kUsage)) << "a command's usage error is not ErrUsage";
    return {false, st.error().text()};
  }
  return {true, out.str()};
}

// The usage text and the code agree: its first line is the vm row of the
// command table (the main usage text), and vm create accepts every option it
// names, each walk reaching the token check.
TEST(VMUsage, AgreesWithTheCommandTableAndTheParser) {
  std::string row;
  for (const Command& c : Commands())
    if (c.word == "vm") row = c.usage;
  const std::string usage(kVmUsage);
  EXPECT_EQ(usage.substr(0, usage.find('\n')), "usage: " + row);

  TempDir dir;
  WriteText(dir / "init.yaml", "#cloud-config\n");
  ScopedEnv token("OLVEK_TOKEN", std::nullopt);
  std::set<std::string> options;
  const std::regex option("(--[a-z0-9-]+) <");
  for (std::sregex_iterator it(usage.begin(), usage.end(), option), end; it != end; ++it)
    options.insert((*it)[1]);
  ASSERT_TRUE(options.contains("--host") && options.contains("--volume-claim"));
  for (const std::string& opt : options) {
    SCOPED_TRACE(opt);
    const std::string value = opt == "--cloud-init" ? dir / "init.yaml" : "1";
    EXPECT_EQ(RunWords({"create", "--host", "h1", opt, value}).text, kNoToken);
  }
}

// Every case fails or succeeds before a request could be made: the token is
// unset, or the settings cannot be built.
TEST(RunVM, ChecksInOrderBeforeAnyRequest) {
  TempDir dir;
  WriteText(dir / "init.yaml", "#cloud-config\n");
  const std::string missing = dir / "missing.yaml";
  ScopedEnv token("OLVEK_TOKEN", std::nullopt);
  // An unreadable configuration file must not matter before the token.
  ScopedEnv cfg("OLVEK_CONFIG", dir.path());
  ScopedEnv home("HOME", dir.path());

  static const struct {
    Words words;
    Outcome want;
  } kCases[] = {
      {{}, {false, kUsage}},
      {{"list"}, {false, kUsage}},
      {{"create"}, {false, kUsage}},
      {{"--version"}, {false, kUsage}},
      {{"Create", "--host", "h1"}, {false, kUsage}},
      {{"-h"}, {true, kUsage + "\n"}},
      {{"--help"}, {true, kUsage + "\n"}},
      {{"create", "-h"}, {true, kUsage + "\n"}},
      {{"create", "--help"}, {true, kUsage + "\n"}},
      {{"-h", "create"}, {false, kUsage}},
      {{"create", "-h", "x"}, {false, kUsage}},
      // An odd number of words: the last option has no value.
      {{"create", "--host", "h1", "-h"}, {false, kUsage}},
      {{"create", "--host=h1"}, {false, kUsage}},
      {{"create", "--host=h1", "x"}, {false, kUsage}},
      {{"create", "--host", "h1", "-n", "web1"}, {false, kUsage}},
      {{"create", "--HOST", "h1"}, {false, kUsage}},
      {{"create", "--host", "h1", "--volume-claims", "a"}, {false, kUsage}},
      // The host is checked after the walk, before the token.
      {{"create", "--name", "web1"}, {false, kUsage}},
      {{"create", "--host", ""}, {false, kUsage}},
      {{"create", "--host", "h1", "--host", ""}, {false, kUsage}},
      // A value is taken whatever it looks like.
      {{"create", "--name", "--host"}, {false, kUsage}},
      {{"create", "--host", "--name"}, {false, kNoToken}},
      // Option errors stop the walk where they occur.
      {{"create", "--vcpus", "two", "--bogus", "x"},
       {false, "--vcpus must be an integer: parsing \"two\": invalid syntax"}},
      {{"create", "--bogus", "x", "--vcpus", "two"}, {false, kUsage}},
      {{"create", "--host", "h1", "--disk-gb", "1e3"},
       {false, "--disk-gb must be an integer: parsing \"1e3\": invalid syntax"}},
      {{"create", "--host", "h1", "--mem-mb", "99999999999999999999"},
       {false,
        "--mem-mb must be an integer: parsing \"99999999999999999999\": value out of range"}},
      {{"create", "--cloud-init", missing, "--vcpus", "x"},
       {false, "open " + missing + ": no such file or directory"}},
      {{"create", "--host", "h1", "--cloud-init", dir.path()},
       {false, "read " + dir.path() + ": is a directory"}},
      {{"create", "--host", "h1", "--cloud-init", dir / "init.yaml", "--vcpus", "-2",
        "--volume-claim", "a"},
       {false, kNoToken}},
      {{"create", "--host", "h1"}, {false, kNoToken}},
  };
  for (const auto& tc : kCases) {
    std::string trace;
    for (const auto& w : tc.words) trace += "[" + w + "] ";
    SCOPED_TRACE(trace);
    Outcome got = RunWords(tc.words);
    EXPECT_EQ(got.ok, tc.want.ok);
    EXPECT_EQ(got.text, tc.want.text);
  }
}

TEST(RunVM, SettingsErrorsComeAfterTheToken) {
  TempDir dir;
  ScopedEnv token("OLVEK_TOKEN", "pat");
  ScopedEnv cfg("OLVEK_CONFIG", dir.path());  // a directory: unreadable
  ScopedEnv home("HOME", dir.path());
  auto settings = FromEnv();
  ASSERT_FALSE(settings);
  EXPECT_EQ(RunWords({"create", "--host", "h1"}).text, settings.error().text());

  ScopedEnv no_cfg("OLVEK_CONFIG", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(RunWords({"create", "--host", "h1"}).text, "$HOME is not defined");
}

TEST(ParseVMNumber, Values) {
  static const struct {
    const char* value;
    int64_t want;
  } kGood[] = {
      {"0", 0},
      {"-0", 0},
      {"+5", 5},
      {"-2", -2},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& tc : kGood) {
    SCOPED_TRACE(tc.value);
    auto n = ParseVMNumber("--vcpus", tc.value);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, tc.want);
  }

  static const struct {
    std::string value;
    const char* why;
  } kBad[] = {
      {"", "invalid syntax"},
      {"+", "invalid syntax"},
      {"-", "invalid syntax"},
      {"+-1", "invalid syntax"},
      {" 5", "invalid syntax"},
      {"5 ", "invalid syntax"},
      {"1_000", "invalid syntax"},
      {"0x10", "invalid syntax"},
      {"4GB", "invalid syntax"},
      {"\xd9\xa3", "invalid syntax"},  // ARABIC-INDIC DIGIT THREE
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"18446744073709551616", "value out of range"},
      // Overflow is found as it happens, before a later bad character...
      {"99999999999999999999x", "value out of range"},
      // ...but a magnitude that still fits 64 unsigned bits is not overflow.
      {"18446744073709551615x", "invalid syntax"},
  };
  for (const auto& tc : kBad) {
    SCOPED_TRACE(tc.value);
    auto n = ParseVMNumber("--mem-mb", tc.value);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text(),
              "--mem-mb must be an integer: parsing " + Quote(tc.value) + ": " + tc.why);
  }
  EXPECT_EQ(ParseVMNumber("--vcpus", "a\"b\n").error().text(),
            "--vcpus must be an integer: parsing \"a\\\"b\\n\": invalid syntax");
}

}  // namespace
}  // namespace olvek::cli
