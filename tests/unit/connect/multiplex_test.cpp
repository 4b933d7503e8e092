// Shared connections: the durations ssh takes, and the private directory
// of their sockets.
#include "connect/multiplex.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "testutil.h"

namespace olvek::connect {
namespace {

using olvek::testing::ModeOf;
using olvek::testing::ScopedUmask;
using olvek::testing::TempDir;
using olvek::testing::WriteText;

TEST(ValidPersist, AsControlPersistTakesItAndEnding) {
  for (const char* good : {"10m", "1", "90s", "1h30m", "2W", "1d1h1m1s", "2147483647", "0m5s"})
    EXPECT_TRUE(ValidPersist(good)) << good;
  // 0, yes and no would keep a connection without end or not at all.
  for (const char* bad : {"", "0", "0m", "yes", "no", "10 m", "-5m", "m", "5x", "10m ", "5mm",
                          "2147483648", "2147483647s1s", "596524h", "99999999999999999999", "1.5h"})
    EXPECT_FALSE(ValidPersist(bad)) << bad;
}

TEST(ControlDir, TheSocketPathMustFit) {
  // 107 bytes of socket path: the directory, "/", 40 of %C, 17 of ssh's
  // temporary name.
  EXPECT_TRUE(CheckControlDir(std::string(49, 'd')));
  auto st = CheckControlDir(std::string(50, 'd'));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().ends_with(
      "is too long for ssh's sockets (108 bytes of socket path, at most 107) \u2014 set OLVEK_KEY "
      "to a key in a shorter directory"))
      << st.error().text();
  EXPECT_EQ(ControlDirFor("/home/u/.ssh/id_ed25519"), "/home/u/.ssh/olvek_mux");
}

TEST(ControlDir, OnlyItsOwnerCanEnterIt) {
  TempDir tmp;
  ScopedUmask umask(0);
  const std::string dir = tmp / "ssh/olvek_mux";
  ASSERT_TRUE(EnsureControlDir(dir));
  EXPECT_EQ(ModeOf(dir), 0700u);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_TRUE(EnsureControlDir(dir)) << "an existing one is closed again";
  EXPECT_EQ(ModeOf(dir), 0700u);

  const struct {
    const char* what;
    std::string path;
    std::string error;
  } refused[] = {
      {"a file", tmp / "file",
       "refusing \"" + tmp / "file" + "\" for shared connections: it is not a directory"},
      {"a link to a directory", tmp / "link",
       "refusing \"" + tmp / "link" + "\" for shared connections: it is not a directory"},
  };
  WriteText(tmp / "file", "");
  ASSERT_EQ(::symlink(dir.c_str(), (tmp / "link").c_str()), 0);
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    auto st = EnsureControlDir(c.path);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
  }
  if (::geteuid() == 0) {
    const std::string theirs = tmp / "theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0777), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
    auto st = EnsureControlDir(theirs);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "refusing \"" + theirs +
                                     "\" for shared connections: uid 4242 owns it, not you "
                                     "\u2014 remove it");
    EXPECT_EQ(ModeOf(theirs), 0777u) << "left as it was";
  }
}

}  // namespace
}  // namespace olvek::connect
