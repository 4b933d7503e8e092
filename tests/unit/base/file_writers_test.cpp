// The writers of files that other processes read while olvek runs: the key
// pair, the certificate and the pin.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testutil.h"

namespace olvek {
namespace {

using olvek::testing::ScopedUmask;

using olvek::testing::ModeOf;
using olvek::testing::ReadText;
using olvek::testing::TempDir;
using olvek::testing::WriteText;

// The names in `dir`, sorted, without "." and "..".
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Children that start together: each runs `body` once the gate opens and
// exits with its result.
class StartingGate {
 public:
  StartingGate() { EXPECT_EQ(::pipe(fds_), 0); }
  ~StartingGate() {
    Open();
    ::close(fds_[0]);
  }
  pid_t Spawn(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds_[1]);
      char c;
      (void)!::read(fds_[0], &c, 1);  // returns at end of file: the gate is open
      ::_exit(body());
    }
    return pid;
  }
  void Open() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// True while the child `pid` has not ended (it is not reaped here).
bool Running(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

int ExitStatus(pid_t pid) {
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST(WriteFileReplace, ReadersSeeTheOldFileOrTheNewNeverAMix) {
  TempDir tmp;
  const std::string path = tmp / "cert";
  const std::string small = "small\n", large = std::string(256 * 1024, 'L') + "\n";
  WriteText(path, small);
  StartingGate gate;
  std::vector<pid_t> writers;
  for (const std::string* data : {&small, &large}) {
    writers.push_back(gate.Spawn([&] {
      for (int i = 0; i < 300; ++i)
        if (!WriteFileReplace(path, *data, 0644)) return 1;
      return 0;
    }));
  }
  gate.Open();
  // Read until both writers are done (their loops are bounded).
  std::map<std::string, int> seen;
  while (Running(writers[0]) || Running(writers[1])) {
    const std::string text = ReadText(path);
    if (text != small && text != large)
      ++seen[text.substr(0, 16) + "... (" + std::to_string(text.size()) + " bytes)"];
  }
  for (pid_t w : writers) EXPECT_EQ(ExitStatus(w), 0);
  EXPECT_TRUE(seen.empty()) << "a reader saw " << seen.size() << " other contents, e.g. "
                            << seen.begin()->first;
  EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"cert"});
}

TEST(WriteFileExclusive, OfManyAtOnceOneWinsAndNobodySeesAPartialFile) {
  // Every run's file has the same size: "run NN", a line feed, 1 MiB.
  auto data_of = [](int n) {
    return "run " + std::to_string(n / 10) + std::to_string(n % 10) + "\n" +
           std::string(1024 * 1024, 'k');
  };
  constexpr int kRuns = 16;
  // A few contests, each with a fresh path: a reader that happens to look
  // while the winner is still writing is what shows a partial file.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir tmp;
    const std::string path = tmp / "id_ed25519";
    StartingGate gate;
    std::map<pid_t, int> runs;
    for (int n = 0; n < kRuns; ++n) {
      runs[gate.Spawn([&, n] {
        auto st = WriteFileExclusive(path, data_of(n), 0600);
        if (st) return 0;
        return st.error().Is(ErrKind::kAlreadyExists) ? 1 : 2;
      })] = n;
    }
    gate.Open();
    // Whenever the file is there, it is one run's whole file.
    std::set<size_t> partial_sizes;
    for (bool done = false; !done;) {
      done = true;
      for (auto [pid, n] : runs)
        if (Running(pid)) done = false;
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      ::close(fd);
      const std::string text = ReadText(path);
      if (text.size() != data_of(0).size()) partial_sizes.insert(text.size());
    }
    std::vector<int> winners;
    for (auto [pid, n] : runs) {
      const int status = ExitStatus(pid);
      EXPECT_TRUE(status == 0 || status == 1) << "run " << n << " ended with " << status;
      if (status == 0) winners.push_back(n);
    }
    EXPECT_TRUE(partial_sizes.empty())
        << "a reader saw the key at " << *partial_sizes.begin() << " bytes";
    ASSERT_EQ(winners.size(), 1u);
    EXPECT_EQ(ReadText(path), data_of(winners[0]));
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"id_ed25519"});
  }
}

TEST(WriteFileExclusive, AnythingThereIsLeftAlone) {
  TempDir tmp;
  WriteText(tmp / "file", "mine");
  mkdir((tmp / "dir").c_str(), 0700);
  ::symlink((tmp / "nowhere").c_str(), (tmp / "dangling").c_str());
  for (const char* name : {"file", "dir", "dangling"}) {
    SCOPED_TRACE(name);
    const std::string path = tmp / name;
    auto st = WriteFileExclusive(path, "new", 0600);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "open " + path + ": file exists");
    EXPECT_TRUE(st.error().Is(ErrKind::kAlreadyExists));
  }
  EXPECT_EQ(ReadText(tmp / "file"), "mine");
  EXPECT_FALSE(std::filesystem::exists(tmp / "nowhere"));
  EXPECT_EQ(Names(tmp.path()), (std::vector<std::string>{"dangling", "dir", "file"}));
}

TEST(WriteFileReplace, NewFilesTakeTheModeExistingOnesKeepTheirs) {
  static const struct {
    const char* what;
    int existing;  // -1: no file yet
    mode_t umask;
    KeptMode kept;
    unsigned want;
  } kCases[] = {
      {"new", -1, 022, KeptMode::kAsIs, 0644},
      {"new under a strict umask", -1, 077, KeptMode::kAsIs, 0600},
      {"new, pin rule", -1, 022, KeptMode::kWithoutGroupOtherWrite, 0644},
      {"existing 0600", 0600, 022, KeptMode::kAsIs, 0600},
      {"existing world-writable", 0666, 022, KeptMode::kAsIs, 0666},
      {"existing world-writable, pin rule", 0666, 022, KeptMode::kWithoutGroupOtherWrite, 0644},
      {"existing group-writable, pin rule", 0620, 022, KeptMode::kWithoutGroupOtherWrite, 0600},
      {"existing 0755, pin rule", 0755, 077, KeptMode::kWithoutGroupOtherWrite, 0755},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string path = tmp / "f";
    if (c.existing >= 0) {
      WriteText(path, "old contents that are longer\n");
      ::chmod(path.c_str(), static_cast<mode_t>(c.existing));
    }
    ScopedUmask um(c.umask);
    auto st = WriteFileReplace(path, "new\n", 0644, c.kept);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(ReadText(path), "new\n");
    EXPECT_EQ(ModeOf(path), c.want);
    EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"f"});
  }
}

TEST(WriteFileReplace, LinksDirectoriesAndDevices) {
  TempDir tmp;
  mkdir((tmp / "real").c_str(), 0700);
  WriteText(tmp / "real/pin", "old\n");
  ::chmod((tmp / "real/pin").c_str(), 0600);
  ::symlink("real/pin", (tmp / "link").c_str());
  auto st = WriteFileReplace(tmp / "link", "new\n", 0644);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(ReadText(tmp / "real/pin"), "new\n") << "the file the link leads to is replaced";
  EXPECT_EQ(ModeOf(tmp / "real/pin"), 0600u);
  char target[64] = {};
  EXPECT_EQ(::readlink((tmp / "link").c_str(), target, sizeof target - 1), 8) << "the link stays";
  EXPECT_EQ(Names(tmp / "real"), std::vector<std::string>{"pin"});

  // A link that leads nowhere gives way to the file.
  ::symlink("nowhere", (tmp / "dangling").c_str());
  ASSERT_TRUE(WriteFileReplace(tmp / "dangling", "new\n", 0644));
  struct stat lst{};
  ASSERT_EQ(::lstat((tmp / "dangling").c_str(), &lst), 0);
  EXPECT_TRUE(S_ISREG(lst.st_mode));

  mkdir((tmp / "dir").c_str(), 0700);
  st = WriteFileReplace(tmp / "dir", "new\n", 0644);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "open " + (tmp / "dir") + ": is a directory");
  EXPECT_TRUE(Names(tmp / "dir").empty());
  EXPECT_EQ(Names(tmp.path()), (std::vector<std::string>{"dangling", "dir", "link", "real"}));

  // A device is written, never renamed over (as root, a test can make one).
  if (::mknod((tmp / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    ASSERT_TRUE(WriteFileReplace(tmp / "null", "new\n", 0644));
    ASSERT_EQ(::lstat((tmp / "null").c_str(), &lst), 0);
    EXPECT_TRUE(S_ISCHR(lst.st_mode));
  }
}

// The error text of WriteFileReplace(path, data) run as `uid` in a child
// ("" when it succeeds).
std::string ReplaceAs(uid_t uid, const std::string& path, const std::string& data) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string said = "setuid failed";
    if (uid == ::geteuid() || (::setgid(uid) == 0 && ::setuid(uid) == 0)) {
      auto st = WriteFileReplace(path, data, 0644);
      said = st ? "" : st.error().text();
    }
    (void)!::write(fds[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ExitStatus(pid);
  return out;
}

// A link planted in a shared directory by another user must not make the
// writer overwrite what the link leads to; links of the user's own or of
// root's keep working.  Giving a link to another uid takes root.
TEST(WriteFileReplace, WritesThroughOnlyTheLinksOfTheUserOrRoot) {
  if (::geteuid() != 0) OLVEK_SKIP_OR_FAIL("needs root to make links that other uids own");
  constexpr uid_t kRoot = 0, kUser = 4242, kOther = 4343;
  static const struct {
    const char* what;
    uid_t writer;
    std::vector<uid_t> links;  // the owner of each link, from the path on
    uid_t refused;             // the owner of the link named in the refusal, or -1
  } kCases[] = {
      {"root through its own link", kRoot, {kRoot}, uid_t(-1)},
      {"root through another uid's link", kRoot, {kOther}, kOther},
      {"a user through the user's own link", kUser, {kUser}, uid_t(-1)},
      {"a user through root's link", kUser, {kRoot}, uid_t(-1)},
      {"a user through another uid's link", kUser, {kOther}, kOther},
      {"a user's link to another uid's link", kUser, {kUser, kOther}, kOther},
      {"another uid's link to the user's link", kUser, {kOther, kUser}, kOther},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    const std::string dir = tmp / "home";
    ::mkdir(dir.c_str(), 0755);
    ASSERT_EQ(::chown(dir.c_str(), c.writer, c.writer), 0);
    const std::string file = dir + "/file";
    WriteText(file, "precious\n");
    ASSERT_EQ(::chown(file.c_str(), c.writer, c.writer), 0);
    // link0 -> link1 -> ... -> file
    std::string to = file, refused_link;
    for (size_t i = c.links.size(); i-- > 0;) {
      const std::string link = dir + "/link" + std::to_string(i);
      ASSERT_EQ(::symlink(to.c_str(), link.c_str()), 0);
      ASSERT_EQ(::lchown(link.c_str(), c.links[i], c.links[i]), 0);
      if (c.links[i] == c.refused) refused_link = link;
      to = link;
    }
    const std::string said = ReplaceAs(c.writer, to, "new\n");
    if (c.refused == uid_t(-1)) {
      EXPECT_EQ(said, "");
      EXPECT_EQ(ReadText(file), "new\n");
    } else {
      EXPECT_EQ(said, refused_link + ": a symbolic link that uid " + std::to_string(c.refused) +
                          " owns: not written through (remove it if you did not make it)");
      EXPECT_EQ(ReadText(file), "precious\n");
      EXPECT_EQ(Names(dir).size(), c.links.size() + 1) << "no temporary file is left";
    }
    struct stat lst{};
    ASSERT_EQ(::lstat(to.c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode)) << "the link stays";
  }
}

// A file-size limit (ulimit -f) makes every write past it fail; by default
// SIGXFSZ would kill the process before it cleaned up.  The writers fail
// instead, leave nothing half-written, and give the signal back.
TEST(Writers, FileSizeLimitFailsTheWriteAndLeavesNothingHalfDone) {
  const std::string data(100, 'd');
  static const struct {
    const char* what;
    bool exclusive;
    bool existing;
    rlim_t limit;
  } kCases[] = {
      {"new key, limit 0", true, false, 0},
      {"new key, limit inside the data", true, false, 10},
      {"new file, limit 0", false, false, 0},
      {"existing file, limit 0", false, true, 0},
      {"existing file, limit inside the data", false, true, 10},
  };
  ASSERT_EQ(::signal(SIGXFSZ, SIG_DFL), SIG_DFL);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string path = tmp / "f";
    if (c.existing) WriteText(path, "old\n");
    struct rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit small = old;
    small.rlim_cur = c.limit;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto st =
        c.exclusive ? WriteFileExclusive(path, data, 0600) : WriteFileReplace(path, data, 0644);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "write " + path + ": file too large");
    if (c.existing) {
      EXPECT_EQ(ReadText(path), "old\n");
      EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"f"});
    } else {
      EXPECT_TRUE(Names(tmp.path()).empty());
    }
    EXPECT_EQ(::signal(SIGXFSZ, SIG_DFL), SIG_DFL) << "SIGXFSZ is given back as it was";
  }
}

}  // namespace
}  // namespace olvek
