#include "base/term.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace olvek {
namespace {

using std::chrono::seconds;

// A pseudo-terminal: the code under test reads the slave side, the test
// types on the master side.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave_, 0);
  }
  ~Pty() {
    ::close(slave_);
    ::close(master_);
  }
  int slave() const { return slave_; }

  void Type(const std::string& text) {
    EXPECT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  bool EchoOn() const {
    struct termios t {};
    ::tcgetattr(slave_, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  // The next line waiting on the slave side, or "" when none comes.  A
  // line that was typed is there at once; the wait only bounds a failure.
  std::string NextLine() {
    struct pollfd p {slave_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return "";
    char buf[256];
    ssize_t n = ::read(slave_, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

// A pasted token with the answers after it, or a passphrase typed before
// its prompt appeared: the line is read, and what follows stays queued.
TEST(ReadNoEcho, KeepsInputTypedAhead) {
  enum class When { kBeforeTheRead, kOnceEchoIsOff };
  for (When when : {When::kBeforeTheRead, When::kOnceEchoIsOff}) {
    SCOPED_TRACE(when == When::kBeforeTheRead ? "before the read" : "once echo is off");
    Pty pty;
    ASSERT_TRUE(pty.EchoOn());
    const std::string typed = " s3cret \nnext answer\n";
    if (when == When::kBeforeTheRead) pty.Type(typed);
    auto secret = std::async(std::launch::async, [&] { return ReadNoEcho(pty.slave()); });
    if (when == When::kOnceEchoIsOff) {
      for (int i = 0; i < 1000 && pty.EchoOn(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_FALSE(pty.EchoOn());
      pty.Type(typed);
    }
    if (secret.wait_for(seconds(10)) != std::future_status::ready) {
      pty.Type("\x04");  // end of input, so that the reader returns
      ADD_FAILURE() << "the typed line was discarded";
      continue;
    }
    auto got = secret.get();
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->str(), " s3cret ");
    EXPECT_TRUE(pty.EchoOn());
    EXPECT_EQ(pty.NextLine(), "next answer\n");
  }
}

}  // namespace
}  // namespace olvek
