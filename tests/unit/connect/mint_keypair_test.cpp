#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "connect/keypair.h"
#include "connect/mint.h"
#include "mint_helpers.h"
#include "sshkey/private_key.h"

namespace olvek::connect {
namespace {

using olvek::testing::ScopedUmask;

namespace fs = std::filesystem;
using olvek::testing::ModeOf;
using olvek::testing::ReadText;
using olvek::testing::RunCmd;
using olvek::testing::ShellQuote;
using olvek::testing::TempDir;
using olvek::testing::WriteText;

TEST(EnsureKeypair, GeneratesAPairThatSshKeygenReads) {
  ScopedUmask um(022);
  TempDir tmp;
  const std::string key = tmp / "a/b/c/id_ed25519";
  auto made = EnsureKeypair(key);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(*made) << "a new pair is reported, so that the user can be told";

  for (const char* dir : {"a", "a/b", "a/b/c"}) EXPECT_EQ(ModeOf(tmp / dir), 0700u) << dir;
  EXPECT_EQ(ModeOf(key), 0600u);
  EXPECT_EQ(ModeOf(key + ".pub"), 0644u);

  const std::string pub = ReadText(key + ".pub");
  EXPECT_TRUE(pub.starts_with("ssh-ed25519 ")) << pub;
  auto y = RunCmd("ssh-keygen -y -f " + ShellQuote(key));
  EXPECT_EQ(y.status, 0) << y.out;
  EXPECT_EQ(y.out, pub);
  auto again = UserPublicKey(key);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->AuthorizedLine() + "\n", pub);

  // A second run leaves both files alone and says nothing.
  const std::string priv = ReadText(key);
  WriteText(key + ".pub", "not touched");
  auto again_made = EnsureKeypair(key);
  ASSERT_TRUE(again_made);
  EXPECT_FALSE(*again_made);
  EXPECT_EQ(ReadText(key), priv);
  EXPECT_EQ(ReadText(key + ".pub"), "not touched");
}

// Sixteen first runs at once: one generates the pair, and every run, the
// losers too, goes on with that one key; the ".pub" is the winner's.
TEST(EnsureKeypair, FirstRunsAtOnceShareOnePair) {
  TempDir tmp;
  const std::string key = tmp / "ssh/id_ed25519";
  constexpr int kRuns = 16;
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> runs;
  for (int n = 0; n < kRuns; ++n) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      (void)!::read(gate[0], &c, 1);  // end of file: go
      auto made = EnsureKeypair(key);
      if (!made) ::_exit(2);
      auto pub = UserPublicKey(key);
      if (!pub) ::_exit(3);
      WriteText(tmp / ("seen-" + std::to_string(n)), pub->AuthorizedLine() + "\n");
      ::_exit(*made ? 0 : 1);
    }
    runs.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  int generated = 0;
  for (pid_t pid : runs) {
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_LE(WEXITSTATUS(st), 1) << "a run failed";
    if (WEXITSTATUS(st) == 0) ++generated;
  }
  EXPECT_EQ(generated, 1);
  const std::string pub = ReadText(key + ".pub");
  auto y = RunCmd("ssh-keygen -y -f " + ShellQuote(key));
  EXPECT_EQ(y.status, 0) << y.out;
  EXPECT_EQ(y.out, pub);
  for (int n = 0; n < kRuns; ++n)
    EXPECT_EQ(ReadText(tmp / ("seen-" + std::to_string(n))), pub) << n;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp / "ssh")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"id_ed25519", "id_ed25519.pub"}));
}

TEST(EnsureKeypair, AnythingAtThePathCountsAsPresent) {
  TempDir tmp;
  fs::create_directory(tmp / "dir");
  WriteText(tmp / "unreadable", "x");
  ::chmod((tmp / "unreadable").c_str(), 0);
  ::symlink((tmp / "dir").c_str(), (tmp / "link-to-dir").c_str());
  // A dangling link: missing for the status check, but the exclusive create
  // refuses it, which counts as "made by someone else".
  ::symlink((tmp / "nowhere").c_str(), (tmp / "dangling").c_str());
  for (const char* name : {"dir", "unreadable", "link-to-dir", "dangling"}) {
    SCOPED_TRACE(name);
    auto st = EnsureKeypair(tmp / name);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_FALSE(*st);
    EXPECT_FALSE(fs::exists(tmp / (std::string(name) + ".pub")));
  }
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));
}

TEST(EnsureKeypair, StatusFailureIsReturnedUnchanged) {
  TempDir tmp;
  WriteText(tmp / "file", "");
  const std::string key = tmp / "file/id";
  auto st = EnsureKeypair(key);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "stat " + key + ": not a directory");
}

TEST(NewEd25519Key, ReplacesAStalePubFile) {
  TempDir tmp;
  const std::string key = tmp / "id";
  WriteText(key + ".pub", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOld old\n");
  ::chmod((key + ".pub").c_str(), 0600);
  auto pub = NewEd25519Key(key);
  ASSERT_TRUE(pub) << pub.error().text();
  EXPECT_EQ(ReadText(key + ".pub"), pub->AuthorizedLine() + "\n");
  EXPECT_EQ(ModeOf(key + ".pub"), 0600u);  // an existing file keeps its mode
}

TEST(NewEd25519Key, ExistingKeyIsNeverReplaced) {
  TempDir tmp;
  const std::string key = tmp / "id";
  WriteText(key, "mine");
  auto pub = NewEd25519Key(key);
  ASSERT_FALSE(pub);
  EXPECT_TRUE(pub.error().Is(ErrKind::kAlreadyExists));
  EXPECT_EQ(pub.error().text(), "open " + key + ": file exists");
  EXPECT_EQ(ReadText(key), "mine");
  EXPECT_FALSE(fs::exists(key + ".pub"));
}

TEST(NewEd25519Key, PubWriteFailureStillHandsBackTheKey) {
  TempDir tmp;
  const std::string key = tmp / "id";
  fs::create_directory(key + ".pub");
  sshkey::PublicKey written;
  auto pub = NewEd25519Key(key, &written);
  ASSERT_FALSE(pub);
  EXPECT_EQ(pub.error().text(), "open " + key + ".pub: is a directory");
  ASSERT_TRUE(written.valid());
  auto from_file = UserPublicKey(key);
  ASSERT_TRUE(from_file);
  EXPECT_EQ(*from_file, written);
}

// A key file cut short by a failed write must not stay behind: it would
// block every later run with "file exists".
TEST(NewEd25519Key, HalfWrittenKeyIsRemoved) {
  TempDir tmp;
  const std::string key = tmp / "id";
  struct rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 100;  // the key file is about 400 bytes
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto pub = NewEd25519Key(key);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(pub);
  EXPECT_EQ(pub.error().text(), "write " + key + ": file too large");
  EXPECT_FALSE(fs::exists(key));
  EXPECT_FALSE(fs::exists(key + ".pub"));
  EXPECT_TRUE(NewEd25519Key(key));
}

const olvek::testing::KeyCase& Fixture(const std::string& name) {
  for (const auto& c : olvek::testing::KeyCases())
    if (c.name == name) return c;
  throw std::runtime_error("no fixture " + name);
}

TEST(UserPublicKey, EveryFormWithoutAPassphrase) {
  TempDir tmp;
  for (const auto& c : olvek::testing::KeyCases()) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp / c.name;
    fs::copy_file(c.path, path);
    // Protected PEM forms need their ".pub"; OpenSSH ones must not.
    if (!c.pass.empty() && !c.clear_public)
      WriteText(path + ".pub", "# pub\n" + c.line + " comment\n");
    auto key = UserPublicKey(path);
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(key->AuthorizedLine(), c.line);
  }
}

TEST(UserPublicKey, Failures) {
  TempDir tmp;
  const std::string legacy = tmp / "legacy";
  fs::copy_file(Fixture("pem-sshkeygen-rsa").path, legacy);
  const std::string bad_pub = tmp / "badpub";
  fs::copy_file(Fixture("pem-openssl-aes256-ecdsa256").path, bad_pub);
  WriteText(bad_pub + ".pub", "# nothing here\n");
  const std::string pub_only = tmp / "pubonly";
  WriteText(pub_only, Fixture("openssh-plain-ed25519").line + "\n");
  const std::string garbage = tmp / "garbage";
  WriteText(garbage,
            "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n");
  const std::string missing = tmp / "missing";

  static const struct {
    std::string path, text;
    bool not_found;
  } kCases[] = {
      {missing, "open " + missing + ": no such file or directory", true},
      {legacy,
       legacy + " is passphrase-encrypted and " + legacy + ".pub is unreadable: open " + legacy +
           ".pub: no such file or directory",
       true},
      {bad_pub, "parse " + bad_pub + ".pub: no key found", false},
      {pub_only, "parse " + pub_only + ": no private key found", false},
      {garbage, "parse " + garbage + ": invalid openssh private key: bad magic", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto key = UserPublicKey(c.path);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().text(), c.text);
    EXPECT_EQ(key.error().Is(ErrKind::kNotFound), c.not_found);
  }
}

}  // namespace
}  // namespace olvek::connect
