// The steps of `olvek init` over a fake plane, piped answers and keys in a
// temporary directory.  Whole conversations against the sandbox plane on a
// terminal are in tests/e2e/test_init.py.

#include "cli/init.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/client/client.h"
#include "api/types/types.h"
#include "cli/run_helpers.h"
#include "connect/keypair.h"
#include "connect/mint.h"
#include "fake_http.h"
#include "settings/config.h"
#include "sshkey/keytools.h"
#include "testutil.h"
#include "version/version.h"

namespace olvek::cli {
namespace {

using connect::KeyID;
using connect::NewEd25519Key;
using olvek::testing::ModeOf;
using olvek::testing::PipeInput;
using olvek::testing::ReadText;
using olvek::testing::RunCmd;
using olvek::testing::ScopedEnv;
using olvek::testing::ShellQuote;
using olvek::testing::TempDir;
using olvek::testing::WriteText;
using settings::Config;
using settings::Settings;

constexpr char kURL[] = "https://plane.test";

// Answers the three requests of init as told and records every request.
struct FakePlane : olvek::testing::FakeHTTP {
  using Answer = Reply;
  Reply& me =
      Route("", "/api/v1/me",
            {.status = 200,
             .body = R"({"email":"dev@example.com","ssh_gate":"gate.test:2222","tenant":"acme"})"});
  Reply& list = Route("GET", "", {.status = 200, .body = "[]"});
  Reply& upload = Route("", "", {.status = 201, .body = "{}"});
};

// A prompter over piped answers that keeps what it wrote.
struct Conversation {
  explicit Conversation(const std::string& answers) : in(answers), p(in.fd(), out) {}
  PipeInput in;
  std::ostringstream out;
  Prompter p;
};

Settings TestEnv(const TempDir& dir) {
  Settings e;
  e.url.value = kURL;
  e.ca.value = dir / "ca";
  e.key.value = dir / "id_ed25519";
  e.known_hosts.value = dir / "kh";
  return e;
}

std::string Lines(std::initializer_list<std::string> lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

TEST(RunInitWords, GrammarAndHelp) {
  // With neither HOME nor OLVEK_CONFIG the settings cannot be built, so a
  // run that gets that far ends with "$HOME is not defined".
  ScopedEnv home("HOME", std::nullopt), cfg("OLVEK_CONFIG", std::nullopt);
  const std::string usage = "usage: olvek init [--token <pat>]";
  static const struct {
    Words words;
    const char* err;  // null: success with the usage line on out
  } kCases[] = {
      {{"-h"}, nullptr},
      {{"--help", "extra"}, nullptr},
      {{"--token", "x", "--help"}, nullptr},
      {{"--token", "a", "--token", "b", "-h"}, nullptr},
      {{"--token"}, "usage: olvek init [--token <pat>]"},
      {{"extra"}, "usage: olvek init [--token <pat>]"},
      {{"-x"}, "usage: olvek init [--token <pat>]"},
      {{"--token=abc"}, "usage: olvek init [--token <pat>]"},
      {{"extra", "-h"}, "usage: olvek init [--token <pat>]"},
      {{"--token", "x", "--token"}, "usage: olvek init [--token <pat>]"},
      {{"--token", "-h"}, "$HOME is not defined"},  // "-h" is the token
      {{"--token", ""}, "$HOME is not defined"},
      {{}, "$HOME is not defined"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    std::ostringstream out;
    auto st = RunWith(InitCommand, c.words, out);
    if (c.err == nullptr) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
      EXPECT_EQ(out.str(), usage + "\n");
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), c.err);
      EXPECT_FALSE(st.error().Is(kUsage));
      EXPECT_EQ(out.str(), "");
    }
  }
}

TEST(InitIdentity, GateReportAndStoredGate) {
  const std::string hosted_gate = version::kHostedGate;
  const std::string hosted_url = version::kHostedPlaneURL;
  static const struct {
    const char* name;
    std::string url, env_gate, plane_gate;
    const char* olvek_gate;  // the OLVEK_GATE variable, null: unset
    std::string report;
    std::string stored;
  } kCases[] = {
      {"pin from the environment", kURL, "pin:22", "gate.test:2222", "pin:22",
       "  OLVEK_GATE pins pin:22; this plane names gate.test:2222 \u2014 keeping your pin.\n",
       "pin:22"},
      {"pin from the file", kURL, "pin:22", "gate.test:2222", "",
       "  the config file pins pin:22; this plane names gate.test:2222 \u2014 keeping your pin.\n",
       "pin:22"},
      {"pin equals the plane's", kURL, "gate.test:2222", "gate.test:2222", nullptr,
       "  This plane's SSH gate is gate.test:2222.\n", "gate.test:2222"},
      {"the plane's gate", kURL, "", "gate.test:2222", nullptr,
       "  This plane's SSH gate is gate.test:2222.\n", "gate.test:2222"},
      {"the plane names a gate on the hosted plane", hosted_url, "", "gate.test:2222", nullptr,
       "  This plane's SSH gate is gate.test:2222.\n", "gate.test:2222"},
      {"pin, plane names none", kURL, "gate.example", "", nullptr,
       "  This plane names no SSH gate; gate.example is set here and is kept.\n", "gate.example"},
      {"hosted plane", hosted_url, "", "", nullptr,
       "  This plane names no SSH gate, so the hosted " + hosted_gate + " is assumed.\n",
       hosted_gate},
      {"hosted plane with a trailing slash", hosted_url + "/", "", "", nullptr,
       "  This plane names no SSH gate, so the hosted " + hosted_gate + " is assumed.\n",
       hosted_gate},
      {"hosted plane with two trailing slashes is another plane", hosted_url + "//", "", "",
       nullptr,
       Lines({"  This plane names no SSH gate \u2014 its gate is off, or it predates",
              "  the servers that always name one. `olvek ssh` cannot reach a",
              "  guest without one: set ssh_gate_domain on the server, or", "  OLVEK_GATE here."}),
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedEnv gate("OLVEK_GATE",
                   c.olvek_gate ? std::optional<std::string>(c.olvek_gate) : std::nullopt);
    TempDir dir;
    Settings e = TestEnv(dir);
    e.url.value = c.url;
    // A gate set here came from OLVEK_GATE when that is not empty, else from the file.
    e.gate = {c.env_gate,
              c.olvek_gate && *c.olvek_gate ? settings::Source::kEnv : settings::Source::kConfig};
    FakePlane plane;
    std::string base = c.url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    plane.me.body =
        R"({"email":"dev@example.com","ssh_gate":")" + c.plane_gate + R"(","tenant":"acme"})";
    Conversation conv("y\n");
    auto id = InitIdentity(conv.p, e, Secret("pat-1"), &plane);
    ASSERT_TRUE(id.has_value()) << id.error().text();
    EXPECT_EQ(conv.out.str(), "Step 1/3: prove your identity against " + c.url + "\n" +
                                  "  Using the token from --token to call GET " + c.url +
                                  "/api/v1/me.\n" + "  Ask the plane who this token is? [y/N] " +
                                  "  dev@example.com, tenant acme.\n" + c.report);
    ASSERT_EQ(plane.seen.size(), 1u);
    EXPECT_EQ(plane.seen[0].req.url, base + "/api/v1/me");
    EXPECT_EQ(id->token.str(), "pat-1");
    EXPECT_EQ(ComposeNext(e, id->me, "/ca").gate, c.stored);
  }
}

TEST(InitIdentity, TokenSourcesAndFailures) {
  const std::string prompt =
      Lines({"Step 1/3: prove your identity against https://plane.test",
             "  A personal access token, minted in the console under Settings \u2192",
             "  Personal access tokens. It is used once, to ask the plane who you",
             "  are, and is not stored."}) +
      "  token: ";
  const std::string asked =
      "Step 1/3: prove your identity against https://plane.test\n"
      "  Using the token from OLVEK_TOKEN to call GET https://plane.test/api/v1/me.\n"
      "  Ask the plane who this token is? [y/N] ";
  const std::string refused =
      "the token from the prompt did not authenticate against "
      "https://plane.test \u2014 a token belongs to the plane that minted "
      "it, so check this is the right one for this server: ";
  static const struct {
    const char* name;
    const char* env_token;
    std::string answers;
    FakePlane::Answer me;
    std::string err;     // empty: success
    std::string output;  // the whole conversation
    const char* sent;    // the token sent, null: no request
  } kCases[] = {
      {"OLVEK_TOKEN, declined",
       "env-tok",
       "n\n",
       {},
       "declined \u2014 init has nothing to go on without an identity",
       asked,
       nullptr},
      {"OLVEK_TOKEN, end of input",
       "env-tok",
       "",
       {},
       "declined \u2014 init has nothing to go on without an identity",
       asked + "\n",
       nullptr},
      {"OLVEK_TOKEN, accepted",
       "env-tok",
       "yes\n",
       {200, R"({"email":"","ssh_gate":"g:1","tenant":"acme"})"},
       "",
       asked + "  signed in, tenant acme.\n  This plane's SSH gate is g:1.\n",
       "env-tok"},
      {"prompt, end of input", "", "", {}, "EOF", prompt, nullptr},
      {"prompt, empty line",
       "",
       "\n",
       {},
       "no token \u2014 init needs one to learn your tenant",
       prompt,
       nullptr},
      {"prompt, typed token",
       "",
       " typed-tok \n",
       {200, R"({"email":"a@b.c","ssh_gate":"g:1","tenant":"t"})"},
       "",
       prompt + "  a@b.c, tenant t.\n  This plane's SSH gate is g:1.\n",
       "typed-tok"},
      {"plane refuses",
       "",
       "bad\n",
       {401, R"({"error":"invalid token"})"},
       refused + "client: GET /api/v1/me: 401: {\"error\":\"invalid token\"}",
       prompt,
       "bad"},
      {"no tenant",
       "",
       "tok\n",
       {200, R"({"email":"a@b.c","tenant":""})"},
       "that token resolves to no tenant",
       prompt,
       "tok"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedEnv tok("OLVEK_TOKEN", c.env_token);
    TempDir dir;
    FakePlane plane;
    plane.me = c.me;
    Conversation conv(c.answers);
    auto id = InitIdentity(conv.p, TestEnv(dir), Secret(), &plane);
    if (c.err.empty()) {
      ASSERT_TRUE(id.has_value()) << id.error().text();
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error().text(), c.err);
    }
    EXPECT_EQ(conv.out.str(), c.output);
    if (c.sent == nullptr) {
      EXPECT_TRUE(plane.seen.empty());
    } else {
      ASSERT_EQ(plane.seen.size(), 1u);
      EXPECT_EQ(plane.seen[0].req.method, "GET");
      bool authorised = false;
      for (const auto& [k, v] : plane.seen[0].req.headers)
        authorised |= k == "Authorization" && v == std::string("Bearer ") + c.sent;
      EXPECT_TRUE(authorised);
    }
  }
}

TEST(InitIdentity, RefusalKeepsThePlanesAnswerReachable) {
  ScopedEnv tok("OLVEK_TOKEN", std::nullopt);
  TempDir dir;
  FakePlane plane;
  plane.me = {403, "nope"};
  Conversation conv("y\n");
  auto id = InitIdentity(conv.p, TestEnv(dir), Secret("t"), &plane);
  ASSERT_FALSE(id.has_value());
  ASSERT_NE(api::FindApi(id.error()), nullptr);
  EXPECT_EQ(api::FindApi(id.error())->status, 403);
  EXPECT_TRUE(id.error().text().starts_with("the token from --token did not authenticate"));
}

TEST(ComposeNext, Fields) {
  Settings e{.url = {"https://p.test/"},
             .gate = {""},
             .ca = {"/ignored"},
             .tenant = {"other"},
             .key = {"/k/id"},
             .known_hosts = {"/kh"}};
  api::types::Me me{.email = "a@b", .ssh_gate = "g:2", .tenant = "acme"};
  EXPECT_EQ(ComposeNext(e, me, "/h/ca"), (Config{.url = "https://p.test/",
                                                 .gate = "g:2",
                                                 .tenant = "acme",
                                                 .ca = "/h/ca",
                                                 .key = "/k/id"}));
}

// --- step 2 ---------------------------------------------------------------

std::string CARecord(const std::string& fp, const std::string& label) {
  return R"({"fingerprint":")" + fp + R"(","label":")" + label + R"(","pubkey":"x"})";
}

TEST(InitCA, ListingAndRegistration) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path());
  Settings e = TestEnv(dir);
  auto key = NewEd25519Key(e.ca.value);
  ASSERT_TRUE(key.has_value()) << key.error().text();
  const std::string fp = key->Fingerprint();
  const std::string other = "SHA256:otherotherotherotherotherotherotherotherot";
  const std::string id = KeyID();
  const std::string heading = "\nStep 2/3: the SSH CA for tenant acme\n";
  const std::string none =
      "  acme has none registered. Until it does, a VM created for it would\n"
      "  trust no certificate at all \u2014 which is why create refuses one.\n";

  static const struct {
    const char* name;
    std::string list;
    std::string answers;
    std::string output;
    std::string label;  // the label uploaded, empty: no upload
  } kCases[] = {
      {"registered twice: the later label wins",
       "[" + CARecord(fp, "old") + "," + CARecord(other, "") + "," + CARecord(fp, "") + "]", "",
       heading + "  acme has 3 registered:\n    " + fp + "  old\n    " + other +
           "  (no label)\n    " + fp + "  (no label)\n  Already done: " + fp +
           " is registered as (no label).\n",
       ""},
      {"not one of the above, declined", "[" + CARecord(other, "laptop") + "]", "n\n",
       heading + "  acme has 1 registered:\n    " + other + "  laptop\n  The key at " + e.ca.value +
           " is " + fp + " \u2014 not one of the above.\n" +
           "  Certs it signs would be refused by every guest of this tenant.\n" +
           "  Register this key's public half with acme? [y/N]   Skipped \u2014 nothing "
           "registered.\n",
       ""},
      {"none registered, default label", "null", "y\n\n",
       heading + none + "  Register this key's public half with acme? [y/N]   label for it: [" +
           id + "]   Registered " + fp + " as \"" + id + "\". olvek holds the public half only.\n",
       id},
      {"typed label, quoted with escapes", "[]", "y\n  my \"ca\"  \n",
       heading + none + "  Register this key's public half with acme? [y/N]   label for it: [" +
           id + "]   Registered " + fp +
           " as \"my \\\"ca\\\"\". olvek holds the public half only.\n",
       "my \"ca\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakePlane plane;
    plane.list = {200, c.list};
    Conversation conv(c.answers);
    auto path = InitCA(conv.p, e, "pat-1", {.email = "", .ssh_gate = "", .tenant = "acme"}, &plane);
    ASSERT_TRUE(path.has_value()) << path.error().text();
    EXPECT_EQ(*path, e.ca.value);
    EXPECT_EQ(conv.out.str(), c.output);
    ASSERT_EQ(plane.seen.size(), c.label.empty() ? 1u : 2u);
    EXPECT_EQ(plane.seen[0].req.method, "GET");
    EXPECT_EQ(plane.seen[0].req.url, std::string(kURL) + "/api/v1/user-cas");
    if (!c.label.empty()) {
      EXPECT_EQ(plane.seen[1].req.method, "POST");
      EXPECT_EQ(plane.seen[1].req.url, std::string(kURL) + "/api/v1/user-cas");
      EXPECT_EQ(plane.seen[1].req.body,
                api::types::Encode(api::types::UserCARequest{
                    .public_key = key->AuthorizedLine() + "\n", .label = c.label}));
    }
  }
}

TEST(InitCA, Failures) {
  TempDir dir;
  Settings e = TestEnv(dir);
  ASSERT_TRUE(NewEd25519Key(e.ca.value).has_value());
  const api::types::Me me{.email = "", .ssh_gate = "", .tenant = "acme"};
  {
    SCOPED_TRACE("listing refused");
    FakePlane plane;
    plane.list = {403, "forbidden"};
    Conversation conv("y\n\n");
    auto path = InitCA(conv.p, e, "t", me, &plane);
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().text(),
              "listing the CAs registered for acme: client: GET /api/v1/user-cas: 403: forbidden");
    EXPECT_EQ(api::FindApi(path.error())->status, 403);
    EXPECT_EQ(plane.seen.size(), 1u);
  }
  {
    SCOPED_TRACE("upload refused");
    FakePlane plane;
    plane.upload = {400, "bad key"};
    Conversation conv("y\nl\n");
    auto path = InitCA(conv.p, e, "t", me, &plane);
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().text(), "client: POST /api/v1/user-cas: 400: bad key");
    EXPECT_EQ(conv.out.str().find("Registered"), std::string::npos);
  }
  {
    SCOPED_TRACE("no key settled");
    Settings bare = TestEnv(dir);
    bare.ca.value = dir / "absent";
    FakePlane plane;
    Conversation conv("n\nn\n");
    auto path = InitCA(conv.p, bare, "t", me, &plane);
    ASSERT_TRUE(path.has_value()) << path.error().text();
    EXPECT_EQ(*path, bare.ca.value);
    EXPECT_TRUE(conv.out.str().ends_with(
        "  Generate it? [y/N]   Skipped \u2014 no signing key settled. `olvek ssh` cannot mint a "
        "cert until there is one.\n"));
    EXPECT_EQ(plane.seen.size(), 1u);
  }
}

// --- the local CA key -------------------------------------------------------

TEST(CAPublicKey, Forms) {
  TempDir dir;
  auto key = NewEd25519Key(dir / "ca");
  ASSERT_TRUE(key.has_value()) << key.error().text();
  WriteText(dir / "lonely.pub", key->AuthorizedLine() + " comment\n");
  WriteText(dir / "junk.pub", "not a key\n");
  ::mkdir((dir / "dir.pub").c_str(), 0700);

  for (const std::string& path : {dir / "ca", dir / "ca.pub"}) {
    SCOPED_TRACE(path);
    auto got = CAPublicKey(path);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->key, *key);
    EXPECT_EQ(got->path, dir / "ca");
  }

  auto lonely = CAPublicKey(dir / "lonely.pub");
  ASSERT_FALSE(lonely.has_value());
  EXPECT_EQ(lonely.error().text(), dir / "lonely.pub" +
                                       ": the public half alone cannot sign \u2014 the private key "
                                       "would need to be at " +
                                       dir / "lonely");
  EXPECT_TRUE(lonely.error().Is(kNoPrivateHalf));

  auto junk = CAPublicKey(dir / "junk.pub");
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(junk.error().text(), dir / "junk.pub" + ": not an SSH public key: no key found");

  auto missing = CAPublicKey(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrKind::kNotFound));
  auto missing_pub = CAPublicKey(dir / "missing.pub");
  ASSERT_FALSE(missing_pub.has_value());
  EXPECT_TRUE(missing_pub.error().Is(ErrKind::kNotFound));
  EXPECT_FALSE(missing_pub.error().Is(kNoPrivateHalf));

  auto directory = CAPublicKey(dir / "dir.pub");
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().text(), "read " + dir / "dir.pub" + ": is a directory");
}

TEST(ExpandHome, Paths) {
  static const struct {
    const char* home;  // null: HOME unset
    const char* in;
    const char* out;
  } kCases[] = {
      {"/home/u", "~", "/home/u"},
      {"/home/u/", "~", "/home/u"},
      {"/home/u", "~/keys/ca", "/home/u/keys/ca"},
      {"/home/u", "~//keys/./x/../ca/", "/home/u/keys/ca"},
      {"/home/u", "~bob/ca", "~bob/ca"},
      {"/home/u", "/abs//ca", "/abs//ca"},
      {"/home/u", "rel/~/ca", "rel/~/ca"},
      {"/home/u", "", ""},
      {nullptr, "~/keys/ca", "~/keys/ca"},
      {"", "~", "~"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << (c.home ? c.home : "(unset)") << " " << c.in);
    ScopedEnv home("HOME", c.home ? std::optional<std::string>(c.home) : std::nullopt);
    EXPECT_EQ(ExpandHome(c.in), c.out);
  }
}

TEST(LocalCA, Conversations) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path());
  auto key = NewEd25519Key(dir / "keys/ca");
  ASSERT_TRUE(key.has_value()) << key.error().text();
  WriteText(dir / "lonely.pub", key->AuthorizedLine() + "\n");
  const std::string absent = dir / "absent";
  const std::string no_key = "  There is no signing key at " + absent + ".\n";
  const std::string elsewhere = "  Do you already have a CA key, elsewhere on this machine? [y/N] ";
  const std::string path = "  path to it (the private key, or its .pub): ";
  const std::string lonely_err = dir / "lonely.pub" +
                                 ": the public half alone cannot sign \u2014 the private key would "
                                 "need to be at " +
                                 dir / "lonely";
  const std::string offer =
      "  A new ed25519 CA would be written, and nothing else touched:\n    " + absent +
      "      private, mode 0600 \u2014 olvek never sees this half\n    " + absent +
      ".pub  public, mode 0644 \u2014 this is the half that gets registered\n  Generate it? [y/N] ";

  static const struct {
    const char* name;
    std::string configured;
    std::string answers;
    std::string output;
    bool found;        // the key of keys/ca comes back
    std::string path;  // the path returned (when no error)
    std::string err;   // empty: no error
  } kCases[] = {
      {"key at the configured path", dir / "keys/ca", "", "", true, dir / "keys/ca", ""},
      {"its .pub configured", dir / "keys/ca.pub", "", "", true, dir / "keys/ca", ""},
      {"declines both", absent, "n\nn\n", no_key + elsewhere + offer, false, absent, ""},
      {"end of input declines both", absent, "", no_key + elsewhere + "\n" + offer + "\n", false,
       absent, ""},
      {"names the .pub under ~", absent, "y\n ~/keys/ca.pub \n", no_key + elsewhere + path, true,
       dir / "keys/ca", ""},
      {"names a bad path, then a good one", absent, "y\n~/lonely.pub\ny\n" + dir / "keys/ca" + "\n",
       no_key + elsewhere + path + "  " + lonely_err + "\n  Name a different path? [y/N] " + path,
       true, dir / "keys/ca", ""},
      {"names a bad path and gives up", absent, "y\n~/lonely.pub\nn\n",
       no_key + elsewhere + path + "  " + lonely_err + "\n  Name a different path? [y/N] ", false,
       "", lonely_err},
      {"names nothing", absent, "y\n\n", no_key + elsewhere + path, false, "", "no path given"},
      {"end of input at the path question", absent, "y\n", no_key + elsewhere + path, false, "",
       "no path given"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Conversation conv(c.answers);
    auto got = FindLocalCA(conv.p, c.configured);
    EXPECT_EQ(conv.out.str(), c.output);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->path, c.path);
    EXPECT_EQ(got->key.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(*got->key, *key);
    }
  }
}

TEST(LocalCA, Generates) {
  TempDir dir;
  const std::string path = dir / "new/ca";
  Conversation conv("n\ny\n");
  auto got = FindLocalCA(conv.p, path);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_TRUE(got->key.has_value());
  EXPECT_EQ(got->path, path);
  EXPECT_TRUE(conv.out.str().ends_with("  Generate it? [y/N]   Wrote " + path + " and " + path +
                                       ".pub.\n"));
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(path + ".pub"), 0644u);
  EXPECT_EQ(ModeOf(dir / "new"), 0700u);
  EXPECT_EQ(ReadText(path + ".pub"), got->key->AuthorizedLine() + "\n");
}

TEST(LocalCA, ConfiguredPubWithoutPrivateHalfIsNeverOverwritten) {
  TempDir dir;
  auto key = NewEd25519Key(dir / "src");
  ASSERT_TRUE(key.has_value());
  const std::string pub = dir / "ca.pub";
  const std::string text = key->AuthorizedLine() + "\n";
  WriteText(pub, text);
  Conversation conv("n\ny\n");
  auto got = FindLocalCA(conv.p, pub);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrKind::kAlreadyExists));
  EXPECT_TRUE(conv.out.str().starts_with(
      "  " + pub +
      ": the public half alone cannot sign \u2014 the private key would need to be at " +
      dir / "ca" + ".\n"));
  EXPECT_EQ(ReadText(pub), text);
}

// A passphrase-protected PEM key holds no public half in clear.  Without its
// .pub, init says what is there and how to make the .pub; it asks nothing
// and never offers to generate a key over it.  A typed path gets the same
// report, and the user may name another.
TEST(LocalCA, ProtectedKeyWithoutItsPub) {
  TempDir dir;
  static const struct {
    const char* name;
    bool quoted;  // the path needs quotes in the suggested command
  } kCases[] = {{"ca", false}, {"my keys/ca", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    auto made = RunCmd("ssh-keygen -q -t ecdsa -m PEM -N 'correct horse' -C '' -f " +
                       ShellQuote(path) + " && rm " + ShellQuote(path + ".pub"));
    ASSERT_EQ(made.status, 0) << made.out;
    const std::string key_text = ReadText(path);
    const std::string word = c.quoted ? "'" + path + "'" : path;
    const std::string want = path +
                             " is a passphrase-protected key whose public half cannot be read "
                             "without " +
                             path + ".pub: create that file with `ssh-keygen -y -f " + word +
                             " > " + (c.quoted ? "'" + path + ".pub'" : path + ".pub") +
                             "` (it asks for the passphrase) and try again";

    Conversation configured("n\ny\n");
    auto got = FindLocalCA(configured.p, path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), want);
    EXPECT_FALSE(got.error().Is(ErrKind::kNotFound));
    EXPECT_EQ(configured.out.str(), "");
    EXPECT_EQ(ReadText(path), key_text);

    Conversation typed("y\n" + path + "\nn\n");
    auto named = FindLocalCA(typed.p, dir / "absent");
    ASSERT_FALSE(named.has_value());
    EXPECT_EQ(named.error().text(), want);
    EXPECT_TRUE(typed.out.str().ends_with("  path to it (the private key, or its .pub):   " + want +
                                          "\n  Name a different path? [y/N] "))
        << typed.out.str();

    // The suggested command, run by a shell with the passphrase given, makes
    // the .pub that settles the key.
    const size_t from = want.find('`') + 1;
    std::string cmd = want.substr(from, want.find('`', from) - from);
    cmd.replace(0, std::string("ssh-keygen -y").size(), "ssh-keygen -y -P 'correct horse'");
    auto advice = RunCmd(cmd);
    ASSERT_EQ(advice.status, 0) << cmd << "\n" << advice.out;
    Conversation settled("");
    auto found = FindLocalCA(settled.p, path);
    ASSERT_TRUE(found.has_value()) << found.error().text();
    EXPECT_TRUE(found->key.has_value());
    EXPECT_EQ(found->path, path);
    EXPECT_EQ(settled.out.str(), "");
  }
}

TEST(LocalCA, UnreadableConfiguredKeyEndsBeforeAnyQuestion) {
  TempDir dir;
  WriteText(dir / "garbage", "not a key at all\n");
  ::mkdir((dir / "adir").c_str(), 0700);
  for (const std::string& path : {dir / "garbage", dir / "adir", dir / "garbage.pub"}) {
    SCOPED_TRACE(path);
    if (path.ends_with(".pub")) WriteText(path, "nonsense\n");
    Conversation conv("y\n");
    auto got = FindLocalCA(conv.p, path);
    ASSERT_FALSE(got.has_value());
    EXPECT_FALSE(got.error().Is(ErrKind::kNotFound));
    EXPECT_EQ(conv.out.str(), "");
  }
}

// --- step 3 ---------------------------------------------------------------

TEST(ConfigLines, SideBySide) {
  const Config full{
      .url = "https://p", .gate = "g:1", .tenant = "acme", .ca = "/h/ca", .key = "/h/id"};
  static const struct {
    const char* name;
    Config cur, next;
    std::vector<std::string> lines;
  } kCases[] = {
      {"first run",
       {},
       full,
       {"    url     https://p", "    gate    g:1", "    tenant  acme", "    ca      /h/ca",
        "    key     /h/id"}},
      {"unchanged",
       full,
       full,
       {"    url     https://p", "    gate    g:1", "    tenant  acme", "    ca      /h/ca",
        "    key     /h/id"}},
      {"changes, a gate dropped, a trailing slash",
       full,
       {.url = "https://q", .gate = "", .tenant = "acme", .ca = "/h/ca/", .key = "/h/id"},
       {"    url     https://q  (was https://p)", "    gate      (was g:1)", "    tenant  acme",
        "    ca      /h/ca/  (was /h/ca)", "    key     /h/id"}},
      {"a value with a percent sign",
       {},
       {.url = "https://p/%41", .gate = "", .tenant = "", .ca = "", .key = ""},
       {"    url     https://p/%41", "    gate    ", "    tenant  ", "    ca      ",
        "    key     "}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConfigLines(c.cur, c.next), c.lines);
  }
}

TEST(InitConfig, Outcomes) {
  const Config next{
      .url = "https://new", .gate = "", .tenant = "acme", .ca = "/h/ca", .key = "/h/id"};
  const Config old{
      .url = "https://old", .gate = "g:1", .tenant = "acme", .ca = "/h/ca", .key = "/h/id"};
  static const struct {
    const char* name;
    std::optional<Config> file;  // the file before the run, nullopt: none
    Config next;
    std::string answers;
    std::string tail;  // what follows the five lines
    bool written;
  } kCases[] = {
      {"first run, yes", std::nullopt, next, "yes\n", "  Write it? [y/N]   Written.\n", true},
      {"first run, no", std::nullopt, next, "no\n",
       "  Write it? [y/N]   Skipped \u2014 the file is unchanged.\n", false},
      {"unchanged", next, next, "", "  Already done: the file says exactly this.\n", false},
      {"another plane, yes", old, next, "y\n",
       "  This moves the laptop to a different plane: https://old \u2192 https://new.\n"
       "  The tenant and CA above belong to the new one.\n  Write it? [y/N]   Written.\n",
       true},
      {"another plane, end of input", old, next, "",
       "  This moves the laptop to a different plane: https://old \u2192 https://new.\n"
       "  The tenant and CA above belong to the new one.\n"
       "  Write it? [y/N] \n  Skipped \u2014 the file is unchanged.\n",
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "cfg/config.json";
    std::string before;
    if (c.file) {
      ASSERT_TRUE(SaveConfig(path, *c.file).has_value());
      ::chmod(path.c_str(), 0640);  // a rewrite would show as 0600
      before = ReadText(path);
    }
    const Config cur = c.file.value_or(Config{});
    Conversation conv(c.answers);
    auto st = InitConfig(conv.p, path, cur, c.next);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    std::string head = "\nStep 3/3: write " + path + "\n";
    for (const auto& l : ConfigLines(cur, c.next)) head += l + "\n";
    EXPECT_EQ(conv.out.str(), head + c.tail);
    if (c.written) {
      EXPECT_EQ(ReadText(path), EncodeConfig(c.next) + "\n");
      EXPECT_EQ(ModeOf(path), 0600u);
    } else if (c.file) {
      EXPECT_EQ(ReadText(path), before);
      EXPECT_EQ(ModeOf(path), 0640u);
    } else {
      EXPECT_EQ(ModeOf(path), 0u);  // not there
    }
  }
}

TEST(InitConfig, SaveFailureIsReturnedAndTheFileKept) {
  TempDir dir;
  const std::string path = dir / "config.json";
  WriteText(path, "{}\n");
  Conversation conv("y\n");
  // A file-size limit below the new contents makes the write fail, for
  // root as well.
  struct rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit tiny = saved;
  tiny.rlim_cur = 8;
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ::setrlimit(RLIMIT_FSIZE, &tiny);
  auto st = InitConfig(conv.p, path, Config{},
                       Config{.url = "https://p", .gate = "", .tenant = "t", .ca = "", .key = ""});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text().starts_with("write " + dir.path() + "/.config-"))
      << st.error().text();
  EXPECT_TRUE(st.error().text().ends_with(".json: file too large")) << st.error().text();
  EXPECT_EQ(ReadText(path), "{}\n");
  EXPECT_EQ(conv.out.str().find("Written."), std::string::npos);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator{}),
            1);
}

// --- the whole run ----------------------------------------------------------

TEST(GuidedInit, FirstRunWritesTheFileWithoutTheToken) {
  TempDir dir;
  ScopedEnv tok("OLVEK_TOKEN", std::nullopt), gate("OLVEK_GATE", std::nullopt);
  Settings e = TestEnv(dir);
  const std::string cfg = dir / "olvek/config.json";
  FakePlane plane;
  // token, no key elsewhere, generate, register with the default label, write
  PipeInput in("the-secret-token\nn\ny\ny\n\ny\n");
  std::ostringstream out;
  auto st = GuidedInit(e, cfg, Secret(), in.fd(), out, &plane);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_TRUE(out.str().ends_with(
      "  Write it? [y/N]   Written.\n\nDone. `olvek ssh <vm>` from here \u2014 no environment "
      "needed.\n"));
  EXPECT_EQ(out.str().find("the-secret-token"), std::string::npos);
  EXPECT_EQ(ReadText(cfg), EncodeConfig(Config{.url = kURL,
                                               .gate = "gate.test:2222",
                                               .tenant = "acme",
                                               .ca = e.ca.value,
                                               .key = e.key.value}) +
                               "\n");
  ASSERT_EQ(plane.seen.size(), 3u);  // me, list, upload: each with the token
  for (const auto& [req, read] : plane.seen) {
    ASSERT_FALSE(req.headers.empty());
    EXPECT_EQ(req.headers.back().second, "Bearer the-secret-token");
  }
}

// A gate that no connection could use is shown escaped, and refused when
// the file would be written; a line feed in a pinned gate cannot forge a
// line of the report.
TEST(GuidedInit, AGateThatCannotWorkIsNeitherStoredNorShownRaw) {
  static const struct {
    const char* name;
    std::string pinned;  // from the config file; "" for none
    std::string named;   // the plane's, JSON-escaped
    const char* want;
  } kCases[] = {
      {"plane names a command", "", "g;touch x:22",
       "refusing gate \"g;touch x:22\" from the plane: its host"},
      {"plane names a line feed", "", "g\\nx:22", "refusing gate \"g\\nx:22\" from the plane"},
      {"pinned gate forges a line", "pin:22\n  This plane's SSH gate is evil:22.", "gate.test:2222",
       "refusing gate \"pin:22\\n  This plane's SSH gate is evil:22.\" from the config file"},
      {"pinned port out of range", "pin:70000", "gate.test:2222",
       "refusing gate \"pin:70000\" from the config file: its port"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedEnv gate("OLVEK_GATE", std::nullopt);
    Settings e = TestEnv(dir);
    if (!c.pinned.empty()) e.gate = {c.pinned, settings::Source::kConfig};
    const std::string cfg = dir / "config.json";
    FakePlane plane;
    plane.me.body = R"({"email":"d@x","ssh_gate":")" + c.named + R"(","tenant":"acme"})";
    // identity, no key elsewhere, none generated, write
    PipeInput in("y\nn\nn\ny\n");
    std::ostringstream out;
    auto st = GuidedInit(e, cfg, Secret("t"), in.fd(), out, &plane);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().text().starts_with(c.want)) << st.error().text();
    EXPECT_TRUE(out.str().ends_with("  Write it? [y/N] ")) << out.str();
    EXPECT_FALSE(std::filesystem::exists(cfg));
    EXPECT_EQ(out.str().find("\n  This plane's SSH gate is evil"), std::string::npos) << out.str();
  }
}

TEST(GuidedInit, UnreadableConfigEndsBeforeAnything) {
  TempDir dir;
  const std::string cfg = dir / "config.json";
  WriteText(cfg, R"({"tenant": 5})");
  FakePlane plane;
  PipeInput in("tok\n");
  std::ostringstream out;
  auto st = GuidedInit(TestEnv(dir), cfg, Secret("t"), in.fd(), out, &plane);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text().starts_with(cfg + ": not readable as an olvek config"));
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(plane.seen.empty());
  EXPECT_EQ(ReadText(cfg), R"({"tenant": 5})");
}

}  // namespace
}  // namespace olvek::cli
