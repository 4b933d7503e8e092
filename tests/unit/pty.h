// A pseudo-terminal for tests: the code under test reads the slave side, the
// test types on the master side and sees there whatever the terminal
// echoes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace olvek::testing {

class TestPty {
 public:
  TestPty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave_, 0);
  }
  ~TestPty() {
    ::close(slave_);
    ::close(master_);
  }
  TestPty(const TestPty&) = delete;
  TestPty& operator=(const TestPty&) = delete;
  int slave() const { return slave_; }

  void Type(const std::string& text) {
    EXPECT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  bool EchoOn() const {
    struct termios t{};
    ::tcgetattr(slave_, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  void MakeRaw() {
    struct termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
  }
  // Everything the terminal has written back so far.
  std::string Echoed() {
    std::string got;
    int flags = ::fcntl(master_, F_GETFL);
    ::fcntl(master_, F_SETFL, flags | O_NONBLOCK);
    char b[256];
    for (ssize_t n; (n = ::read(master_, b, sizeof b)) > 0;) got.append(b, static_cast<size_t>(n));
    ::fcntl(master_, F_SETFL, flags);
    return got;
  }
  // The next line waiting on the slave side, or "" when none comes.  A
  // line that was typed is there at once; the wait only bounds a failure.
  std::string NextLine() {
    struct pollfd p{slave_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return "";
    char buf[256];
    ssize_t n = ::read(slave_, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};
}  // namespace olvek::testing
