#include "settings/env.h"

#include <gtest/gtest.h>

#include "testutil.h"
#include "version/version.h"

namespace olvek::settings {
namespace {

using olvek::testing::ScopedEnv;
using olvek::testing::TempDir;
using olvek::testing::WriteText;

// Every OLVEK_* setting unset, HOME and OLVEK_CONFIG as given.
struct CleanEnv {
  ScopedEnv url{"OLVEK_URL", std::nullopt}, gate{"OLVEK_GATE", std::nullopt},
      ca{"OLVEK_CA", std::nullopt}, tenant{"OLVEK_TENANT", std::nullopt},
      key{"OLVEK_KEY", std::nullopt}, kh{"OLVEK_KNOWN_HOSTS", std::nullopt};
};

TEST(FromEnv, Defaults) {
  TempDir dir;
  CleanEnv clean;
  ScopedEnv cfg("OLVEK_CONFIG", dir / "none.json");
  for (const char* home : {"/home/u", "/home/u/", "/home//u/."}) {
    SCOPED_TRACE(home);
    ScopedEnv h("HOME", home);
    auto e = FromEnv();
    ASSERT_TRUE(e.has_value()) << e.error().text();
    EXPECT_EQ(*e, (Env{.url = version::kHostedPlaneURL,
                       .gate = "",
                       .ca = "/home/u/.ssh/olvek_user_ca",
                       .tenant = "",
                       .key = "/home/u/.ssh/id_ed25519",
                       .known_hosts = "/home/u/.ssh/olvek_known_hosts"}));
  }
}

TEST(FromEnv, Precedence) {
  TempDir dir;
  CleanEnv clean;
  WriteText(
      dir / "c.json",
      R"({"url":"file-url","gate":"file-gate","tenant":"file-t","ca":"file-ca","key":"file-key","known_hosts":"file-kh"})");
  ScopedEnv cfg("OLVEK_CONFIG", dir / "c.json"), home("HOME", "/h");
  ScopedEnv gate("OLVEK_GATE", ""), tenant("OLVEK_TENANT", "env-t"), key("OLVEK_KEY", "~/k");
  auto e = FromEnv();
  ASSERT_TRUE(e.has_value()) << e.error().text();
  EXPECT_EQ(*e, (Env{.url = "file-url",
                     .gate = "file-gate",
                     .ca = "file-ca",
                     .tenant = "env-t",
                     .key = "~/k",
                     .known_hosts = "/h/.ssh/olvek_known_hosts"}));
}

TEST(FromEnv, Errors) {
  TempDir dir;
  CleanEnv clean;
  {
    // HOME is needed even when every path is set.
    ScopedEnv cfg("OLVEK_CONFIG", dir / "none.json"), home("HOME", std::nullopt);
    ScopedEnv ca("OLVEK_CA", "c"), key("OLVEK_KEY", "k"), kh("OLVEK_KNOWN_HOSTS", "kh");
    auto e = FromEnv();
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().text(), "$HOME is not defined");
  }
  {
    WriteText(dir / "bad.json", R"({"gate": 22})");
    ScopedEnv cfg("OLVEK_CONFIG", dir / "bad.json"), home("HOME", "/h");
    auto e = FromEnv();
    ASSERT_FALSE(e.has_value());
    EXPECT_TRUE(e.error().text().starts_with(
        dir / "bad.json" + ": not readable as an olvek config (delete it and run 'olvek init'): "));
  }
}

TEST(FirstNonEmpty, Cases) {
  EXPECT_EQ(FirstNonEmpty({}), "");
  EXPECT_EQ(FirstNonEmpty({"", ""}), "");
  EXPECT_EQ(FirstNonEmpty({"", " ", "x"}), " ");
  EXPECT_EQ(FirstNonEmpty({"", "x", "y"}), "x");
}

}  // namespace
}  // namespace olvek::settings
