// Installing olvek's settings into ~/.ssh/config and taking them out: the
// user's own bytes and mode survive, refusals write nothing.
#include "connect/ssh_include.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testutil.h"

namespace olvek::connect {
namespace {

using olvek::testing::ModeOf;
using olvek::testing::ReadText;
using olvek::testing::ScopedUmask;
using olvek::testing::TempDir;
using olvek::testing::WriteText;

// The top line expected when the given home and the user database's home agree, so the tilde form
// is used; tests compare whole files against it.
constexpr char kLine[] = "Include ~/.ssh/olvek.conf";

// A file's identity: inode plus modification time in nanoseconds. Equal stamps across a second
// install show the config was neither rewritten in place nor replaced by a rename, which would
// give a new inode.
struct Stamp {
  ino_t ino = 0;
  int64_t mtime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

// A failed stat yields the zero Stamp, so two missing files compare equal. Seconds and nanoseconds
// fold into one count, e.g. 2 s and 5 ns give 2'000'000'005.
Stamp StampOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

// lstat, not stat, so a dangling symbolic link still counts as present.
bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Each test gets a fresh temporary home, used as both the given home and the database home, so
// paths.line takes the tilde form.
class Install : public ::testing::Test {
 public:
  void SetUp() override { paths = PathsFor(tmp.path(), tmp.path()).value(); }
  TempDir tmp;
  IncludePaths paths;
  // A fixed umask of 022 makes the modes of created files predictable whatever the runner's own
  // umask.
  ScopedUmask umask{022};
};

TEST_F(Install, TwiceThenUninstallGivesBackTheUsersFile) {
  const struct {
    const char* what;
    std::optional<std::string> file;  // nullopt: no ~/.ssh/config
    unsigned mode;
    std::string first_line_end;  // of the added Include
  } cases[] = {
      {"missing", std::nullopt, 0600, "\n"},
      {"empty", "", 0644, "\n"},
      {"Host and Match blocks",
       "Host build\n    HostName 10.0.0.7\n    User ci\n\nMatch host *.corp exec \"true\"\n"
       "    ForwardAgent no\n",
       0600, "\n"},
      {"settings and an earlier Include",
       "# mine\nServerAliveInterval 30\nInclude config.d/*\nHost *\n  IdentitiesOnly yes\n", 0640,
       "\n"},
      {"no final newline", "Host a\n  User b", 0600, "\n"},
      {"CRLF line ends", "Host a\r\n  User b\r\n", 0600, "\r\n"},
      {"olvek's line inside a block is not olvek's line at the top",
       "Host x\n  Include ~/.ssh/olvek.conf2\n", 0600, "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with no .ssh directory at all, so nothing carries over from the previous
    // case.
    std::filesystem::remove_all(paths.ssh_dir);
    if (c.file) {
      // The directory is made 0755, so the 0700 check applies only in the case where the install
      // creates the directory itself.
      ASSERT_EQ(::mkdir(paths.ssh_dir.c_str(), 0755), 0);
      WriteText(paths.config, *c.file);
      ASSERT_EQ(::chmod(paths.config.c_str(), c.mode), 0);
    }

    ASSERT_TRUE(InstallInclude(paths, "# settings one\n"));
    const std::string installed = ReadText(paths.config);
    // The added Include copies the file's own line end. In the CRLF case the head is kLine
    // followed by "\r\n".
    const std::string head = std::string(kLine) + c.first_line_end;
    if (c.file) {
      EXPECT_EQ(installed, head + *c.file);
    } else {
      // A config the install had to create starts with kCreatedMark on its own line. Uninstall
      // relies on that mark to delete the file instead of leaving it empty.
      EXPECT_EQ(installed, std::string(kCreatedMark) + "\n" + head);
      EXPECT_EQ(ModeOf(paths.ssh_dir), 0700u);
    }
    EXPECT_EQ(ModeOf(paths.config), c.mode);
    EXPECT_EQ(ReadText(paths.settings), "# settings one\n");
    EXPECT_EQ(ModeOf(paths.settings), 0600u);

    // Again: only the settings change.
    const Stamp config = StampOf(paths.config);
    // A second install with new settings must leave the config's bytes, inode and mtime alone and
    // rewrite only olvek.conf.
    ASSERT_TRUE(InstallInclude(paths, "# settings two\n"));
    EXPECT_EQ(StampOf(paths.config), config);
    EXPECT_EQ(ReadText(paths.config), installed);
    EXPECT_EQ(ReadText(paths.settings), "# settings two\n");

    ASSERT_TRUE(UninstallInclude(paths));
    EXPECT_FALSE(Exists(paths.settings));
    if (c.file) {
      EXPECT_EQ(ReadText(paths.config), *c.file);
      EXPECT_EQ(ModeOf(paths.config), c.mode);
    } else {
      EXPECT_FALSE(Exists(paths.config));
    }
    // Nothing installed: nothing to do, no error.
    ASSERT_TRUE(UninstallInclude(paths));
    if (c.file) {
      EXPECT_EQ(ReadText(paths.config), *c.file);
    }
  }
}

// The file carries the created mark, but uninstall keeps it because the user's lines follow; only
// the mark and the Include go.
TEST_F(Install, WhatTheUserAddedAfterwardsStays) {
  ASSERT_TRUE(InstallInclude(paths, "# s\n"));
  // A file olvek created, that the user then wrote in.
  WriteText(paths.config, ReadText(paths.config) + "Host mine\n  User me\n");
  ASSERT_TRUE(UninstallInclude(paths));
  EXPECT_EQ(ReadText(paths.config), "Host mine\n  User me\n");
}

// The config is a symbolic link into the user's dotfiles. Both install and uninstall edit the
// target and leave the link in place.
TEST_F(Install, ThroughTheUsersOwnLinkTheLinkStays) {
  const std::string real = tmp / "dotfiles-ssh-config";
  WriteText(real, "Host a\n");
  ASSERT_EQ(::mkdir(paths.ssh_dir.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(real.c_str(), paths.config.c_str()), 0);
  ASSERT_TRUE(InstallInclude(paths, "# s\n"));
  EXPECT_EQ(ReadText(real), std::string(kLine) + "\nHost a\n");
  ASSERT_TRUE(UninstallInclude(paths));
  EXPECT_EQ(ReadText(real), "Host a\n");
  EXPECT_TRUE(std::filesystem::is_symlink(paths.config));
}

TEST_F(Install, RefusalsWriteNothing) {
  const struct {
    const char* what;
    std::function<void(Install&)> make;
    std::string error;  // the start of the one line
  } cases[] = {
      {"a directory", [](Install& t) { ASSERT_EQ(::mkdir(t.paths.config.c_str(), 0700), 0); },
       "refusing \"" + paths.config + "\": it is not a regular file"},
      {"a FIFO", [](Install& t) { ASSERT_EQ(::mkfifo(t.paths.config.c_str(), 0600), 0); },
       "refusing \"" + paths.config + "\": it is not a regular file"},
      {"a link to nothing",
       [](Install& t) {
         ASSERT_EQ(::symlink((t.tmp / "gone").c_str(), t.paths.config.c_str()), 0);
       },
       "refusing \"" + paths.config + "\": it is a symbolic link to nothing"},
      {"a NUL byte", [](Install& t) { WriteText(t.paths.config, std::string("Host a\0b\n", 9)); },
       "refusing \"" + paths.config + "\": it holds a NUL byte"},
      {"olvek's line after a Host line",
       [](Install& t) {
         // Placed after a Host line, the Include would apply only inside that block, so install
         // refuses instead of adding a second line.
         WriteText(t.paths.config, "Host a\n  User b\nInclude ~/.ssh/olvek.conf\n");
       },
       "refusing \"" + paths.config + "\": it reads olvek's settings after a Host or Match line"},
      {"olvek's line after a match line",
       [](Install& t) { WriteText(t.paths.config, "  match=all\nInclude ~/.ssh/olvek.conf\n"); },
       "refusing \"" + paths.config + "\": it reads olvek's settings after a Host or Match line"},
      {"olvek.conf is a directory",
       [](Install& t) { ASSERT_EQ(::mkdir(t.paths.settings.c_str(), 0700), 0); },
       "refusing \"" + paths.settings + "\": it is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(paths.ssh_dir);
    ASSERT_EQ(::mkdir(paths.ssh_dir.c_str(), 0700), 0);
    c.make(*this);
    // Snapshot of the config when it is a regular file, so the test can show a refusal left its
    // bytes unchanged.
    const std::string before = std::filesystem::is_regular_file(paths.config)
                                   ? ReadText(paths.config)
                                   : std::string("(not a file)");
    Status st = InstallInclude(paths, "# s\n");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with(c.error)) << st.error().text();
    // Every refusal must be a single line of text.
    EXPECT_EQ(st.error().text().find('\n'), std::string::npos);
    if (std::filesystem::is_regular_file(paths.config)) {
      EXPECT_EQ(ReadText(paths.config), before);
    }
    // olvek.conf must not be created, except in the case that made it a directory beforehand.
    if (!std::filesystem::is_directory(paths.settings)) {
      EXPECT_FALSE(Exists(paths.settings));
    }
  }
}

// A planted link: someone else decides where the write would land.
TEST_F(Install, RefusesALinkThatAnotherUserOwns) {
  // Changing a link's owner to another uid needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  const std::string target = tmp / "target";
  WriteText(target, "Host a\n");
  ASSERT_EQ(::mkdir(paths.ssh_dir.c_str(), 0700), 0);
  for (const std::string& path : {paths.config, paths.settings}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    ASSERT_EQ(::lchown(path.c_str(), 4242, 4242), 0);
    // Unary + turns the capture-free lambdas into function pointers, so both fit one initializer
    // list. Install and uninstall must each refuse the link.
    for (auto run : {+[](const IncludePaths& p) { return InstallInclude(p, "# s\n"); },
                     +[](const IncludePaths& p) { return UninstallInclude(p); }}) {
      Status st = run(paths);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), "refusing \"" + path +
                                       "\": it is a symbolic link owned by uid 4242, not by you "
                                       "\u2014 remove it or edit the file it leads to by hand");
      EXPECT_EQ(ReadText(target), "Host a\n");
    }
    // The link is removed before the other path gets its own planted link.
    ASSERT_EQ(::unlink(path.c_str()), 0);
  }
}

// The tilde form is used only when the cleaned home equals the database home, including after a
// trailing slash or a link. Otherwise the absolute path is written, quoted if it holds a blank. It
// is refused if it holds a glob character, "%", "${" or a quote, except where the tilde form means
// the path is never written.
TEST(IncludePathsFor, TildeOnlyWhereSshExpandsItToTheSameHome) {
  TempDir tmp;
  const std::string home = tmp / "home";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(home.c_str(), (tmp / "link").c_str()), 0);
  const struct {
    const char* what;
    std::string home, db_home;
    std::string line;  // "" when refused
  } cases[] = {
      {"the same", home, home, kLine},
      {"the same with a trailing slash", home + "/", home, kLine},
      {"the same through a link", tmp / "link", home, kLine},
      {"another", home, "/root", "Include " + home + "/.ssh/olvek.conf"},
      {"no entry in the user database", home, "", "Include " + home + "/.ssh/olvek.conf"},
      {"another, with a blank", "/h/a b", "/root", "Include \"/h/a b/.ssh/olvek.conf\""},
      {"another, with a glob character", "/h/a*", "/root", ""},
      {"another, with a token", "/h/%d", "/root", ""},
      {"another, with a variable", "/h/${X}", "/root", ""},
      {"another, with a quote", "/h/a\"b", "/root", ""},
      {"a glob character where the tilde serves", "/h/a*", "/h/a*", kLine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = PathsFor(c.home, c.db_home);
    if (c.line.empty()) {
      ASSERT_FALSE(p);
      EXPECT_TRUE(p.error().text().starts_with("cannot name")) << p.error().text();
      continue;
    }
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->line, c.line);
    // The config path uses the cleaned home, e.g. home + "/" still gives home + "/.ssh/config".
    EXPECT_EQ(p->config, CleanPath(c.home) + "/.ssh/config");
  }
}

// Installed under one home, taken out under another: either form goes.
TEST(IncludeText, RemovalTakesEveryFormAndOnlyThose) {
  // The homes differ, so p.forms holds both the tilde form and the absolute /h/u form.
  const IncludePaths p = PathsFor("/h/u", "/other").value();
  const std::string text =
      "Include ~/.ssh/olvek.conf\r\nInclude /h/u/.ssh/olvek.conf\nInclude ~/.ssh/olvek.conf \n"
      "include ~/.ssh/olvek.conf\nHost a\nInclude ~/.ssh/olvek.conf";
  // Traced: the CRLF tilde line, the absolute line and the final unterminated line after Host are
  // removed. The line with a trailing blank and the lower-case "include" are not exact forms and
  // stay; "Host a" keeps its newline.
  EXPECT_EQ(RemoveInclude(text, p.forms),
            "Include ~/.ssh/olvek.conf \ninclude ~/.ssh/olvek.conf\nHost a\n");
  // A created file holding only the mark and the Include leaves nothing of the user's, and yields
  // nullopt.
  EXPECT_EQ(RemoveInclude(std::string(kCreatedMark) + "\r\n" + kLine + "\r\n", p.forms),
            std::nullopt);
  // Empty text has no mark, so it stays an empty string rather than nullopt.
  EXPECT_EQ(RemoveInclude("", p.forms), "");
}

}  // namespace
}  // namespace olvek::connect
