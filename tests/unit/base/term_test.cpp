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

#include "pty.h"

namespace olvek {
namespace {

using olvek::testing::TestPty;

using std::chrono::seconds;

// A pasted token with the answers after it, or a passphrase typed before
// its prompt appeared: the line is read, and what follows stays queued.
TEST(ReadNoEcho, KeepsInputTypedAhead) {
  enum class When { kBeforeTheRead, kOnceEchoIsOff };
  for (When when : {When::kBeforeTheRead, When::kOnceEchoIsOff}) {
    SCOPED_TRACE(when == When::kBeforeTheRead ? "before the read" : "once echo is off");
    TestPty pty;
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
