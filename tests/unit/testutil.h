// Helpers shared by the unit tests: a scoped temporary directory, a scoped
// environment variable, and leaving a test whose peer tool is missing.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

// Leave the test (a statement in a test body or SetUp) because `why`, a
// string: skipped, or under CI (CI=true), where every peer tool and package
// must be there, failed.
#define OLVEK_SKIP_OR_FAIL(why)                                                            \
  do {                                                                                     \
    if (::olvek::testing::UnderCi())                                                       \
      GTEST_FAIL() << (why) << " (under CI=true this is a failure: run scripts/setup.sh)"; \
    GTEST_SKIP() << (why);                                                                 \
  } while (0)

// Leave the test because `what` (a program, or a Debian package such as
// "python3-asyncssh") is missing: skipped, or failed under CI.
#define OLVEK_SKIP_OR_FAIL_MISSING(what) OLVEK_SKIP_OR_FAIL(std::string("missing: ") + (what))

namespace olvek::testing {

// Whether the tests run under CI (CI=true).
inline bool UnderCi() {
  const char* ci = getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "olvek-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // Give back any permission a test took away, so the tree can go.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec)) chmod(it->path().c_str(), 0700);
    }
    chmod(path_.c_str(), 0700);
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class ScopedEnv {
 public:
  // Set `name` to `value`, or unset it when `value` is nullopt.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline unsigned ModeOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Set the process's umask while it lives.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// The read end of a pipe that holds `text` and then ends: piped answers to
// a prompt.
class PipeInput {
 public:
  explicit PipeInput(const std::string& text) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    rd_ = fds[0];
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
  }
  ~PipeInput() { ::close(rd_); }
  PipeInput(const PipeInput&) = delete;
  PipeInput& operator=(const PipeInput&) = delete;
  int fd() const { return rd_; }

 private:
  int rd_ = -1;
};

}  // namespace olvek::testing
