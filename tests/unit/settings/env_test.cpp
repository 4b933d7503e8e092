/*
 * Checks how FromEnv builds Settings: each field comes from a non-empty OLVEK_* variable, else the
 * config file, else a default under HOME, and is tagged with the Source it came from. The helpers
 * FirstNonEmpty, Origin, ReadToken and RequireToken are tested alongside. The PrintTo overloads
 * let gtest show Settings field by field when an EXPECT_EQ fails. CleanEnv clears each setting
 * variable first, so the environment running the tests cannot leak into the results.
 */
#include "settings/env.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "testutil.h"
#include "version/version.h"

namespace olvek::settings {

// gtest finds this overload because it shares Setting's namespace. The source prints as its
// integer value.
void PrintTo(const Setting& s, std::ostream* os) {
  *os << '{' << ::testing::PrintToString(s.value) << ", " << static_cast<int>(s.source) << '}';
}
void PrintTo(const Settings& s, std::ostream* os) {
  // Fields() pairs each setting's name with a pointer to its member, so s.*f.member selects that
  // Setting.
  for (const Field& f : Fields())
    *os << f.name << '=' << ::testing::PrintToString(s.*f.member) << ' ';
}

namespace {

using olvek::testing::ScopedEnv;
using olvek::testing::TempDir;
using olvek::testing::WriteText;

// Every OLVEK_* setting unset, HOME and OLVEK_CONFIG as given.
struct CleanEnv {
  // HOME and OLVEK_CONFIG are left out, so each test sets them itself.
  ScopedEnv url{"OLVEK_URL", std::nullopt}, gate{"OLVEK_GATE", std::nullopt},
      ca{"OLVEK_CA", std::nullopt}, tenant{"OLVEK_TENANT", std::nullopt},
      key{"OLVEK_KEY", std::nullopt}, kh{"OLVEK_KNOWN_HOSTS", std::nullopt};
};

TEST(FromEnv, Defaults) {
  TempDir dir;
  CleanEnv clean;
  ScopedEnv cfg("OLVEK_CONFIG", dir / "none.json");
  // All three spellings of the home directory must give the same paths, so a trailing slash, a
  // doubled slash and a final "." are all normalised away.
  for (const char* home : {"/home/u", "/home/u/", "/home//u/."}) {
    SCOPED_TRACE(home);
    ScopedEnv h("HOME", home);
    auto e = FromEnv();
    ASSERT_TRUE(e.has_value()) << e.error().text();
    EXPECT_EQ(*e, (Settings{.url = {version::kHostedPlaneURL},
                            .gate = {""},
                            .ca = {"/home/u/.ssh/olvek_user_ca"},
                            .tenant = {""},
                            .key = {"/home/u/.ssh/id_ed25519"},
                            .known_hosts = {"/home/u/.ssh/olvek_known_hosts"}}));
  }
}

TEST(FromEnv, Precedence) {
  TempDir dir;
  CleanEnv clean;
  WriteText(
      dir / "c.json",
      R"({"url":"file-url","gate":"file-gate","tenant":"file-t","ca":"file-ca","key":"file-key","known_hosts":"file-kh"})");
  ScopedEnv cfg("OLVEK_CONFIG", dir / "c.json"), home("HOME", "/h");
  // The empty OLVEK_GATE counts as unset, so the file's gate wins. "~/k" is kept exactly as
  // written, with no tilde expansion.
  ScopedEnv gate("OLVEK_GATE", ""), tenant("OLVEK_TENANT", "env-t"), key("OLVEK_KEY", "~/k");
  auto e = FromEnv();
  ASSERT_TRUE(e.has_value()) << e.error().text();
  // The file's known_hosts member is skipped by the loader, so that field falls back to the
  // default under HOME.
  EXPECT_EQ(*e, (Settings{.url = {"file-url", Source::kConfig},
                          .gate = {"file-gate", Source::kConfig},
                          .ca = {"file-ca", Source::kConfig},
                          .tenant = {"env-t", Source::kEnv},
                          .key = {"~/k", Source::kEnv},
                          .known_hosts = {"/h/.ssh/olvek_known_hosts", Source::kDefault}}));
  // Each is named as an error or a listing names it.
  EXPECT_EQ(Origin(e->gate, "OLVEK_GATE"), "the config file");
  EXPECT_EQ(Origin(e->tenant, "OLVEK_TENANT"), "OLVEK_TENANT");
  EXPECT_EQ(Origin(e->known_hosts, "OLVEK_KNOWN_HOSTS"), "the default");
  EXPECT_EQ(Origin({"t", Source::kPlane}, "OLVEK_TENANT"), "the plane");
  // For every field, the source is kEnv exactly when its variable is set to a non-empty value.
  for (const Field& f : Fields()) {
    SCOPED_TRACE(f.var);
    EXPECT_EQ(Getenv(std::string(f.var).c_str()).empty(), ((*e).*f.member).source != Source::kEnv);
  }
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
    // A number where the gate string belongs makes the whole FromEnv fail with the config loader's
    // prefix.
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
  // A single space counts as non-empty; nothing is trimmed.
  EXPECT_EQ(FirstNonEmpty({"", " ", "x"}), " ");
  EXPECT_EQ(FirstNonEmpty({"", "x", "y"}), "x");
}

// The flag wins over OLVEK_TOKEN, and the source names whichever supplied the value. RequireToken
// consults only the variable, so in the first case it succeeds because of "e", not because of the
// flag.
TEST(Token, FlagThenVariable) {
  static const struct {
    const char* flag;
    std::optional<std::string> env;
    const char* want;
    const char* source;
  } kCases[] = {
      {"f", "e", "f", "--token"},
      {"", "e", "e", "OLVEK_TOKEN"},
      {"", "", "", "OLVEK_TOKEN"},
      {"", std::nullopt, "", "OLVEK_TOKEN"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    olvek::testing::ScopedEnv tok("OLVEK_TOKEN", c.env);
    Token t = ReadToken(Secret(c.flag));
    EXPECT_EQ(t.secret.str(), c.want);
    EXPECT_EQ(t.source, c.source);
    auto required = RequireToken();
    EXPECT_EQ(required.has_value(), c.env.has_value() && !c.env->empty());
    if (!required) {
      EXPECT_EQ(required.error().text(), "set OLVEK_TOKEN (a personal access token)");
    }
  }
}

}  // namespace
}  // namespace olvek::settings
