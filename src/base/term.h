// The terminal: the is-a-terminal test, a line read with echo off, and the
// controlling terminal of a process whose standard streams lead elsewhere.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string_view>

#include "base/error.h"
#include "base/scope.h"
#include "base/secret.h"

namespace olvek {

bool IsTerminal(int fd);

// Read one line from the terminal `fd` with echo switched off, without the
// line end.  Echo is restored on every way out, and on SIGINT, SIGTERM,
// SIGQUIT and SIGHUP, which then end the process.  On a job-control stop
// (SIGTSTP: Ctrl-Z; SIGTTIN, SIGTTOU in the background) the terminal is
// restored, then the process stops; once continued it switches echo off
// again and calls `again` (print the prompt again) before it reads on.
// Input typed ahead is kept: this line may already be waiting, and what
// follows it stays queued for the next read.  End of input before any byte
// gives an error of kind eof, text "EOF".
Result<Secret> ReadNoEcho(int fd, const std::function<void()>& again = {});

// Ask someone for a secret: show `prompt`, return the answer.  nullopt when
// there is nobody to ask.
using AskSecret = std::function<Result<std::optional<Secret>>(std::string_view prompt)>;

// An AskSecret that asks on the terminal `in`: the prompt, and the line end
// after the answer, go to `err`; nullopt when `in` is no terminal.
AskSecret TerminalAsker(int in, std::ostream& err);

// A stream buffer that writes straight to a descriptor.
class FdBuf final : public std::streambuf {
 public:
  explicit FdBuf(int fd) : fd_(fd) {}

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  int fd_;
};

// The controlling terminal (/dev/tty), when the process has one: ssh runs
// the commands of its configuration with standard input and output on
// /dev/null, and a question must still reach the user.
class ControllingTerminal {
 public:
  ControllingTerminal();

  // Asks on the terminal; without one, nobody is asked.
  AskSecret Asker();

 private:
  UniqueFd fd_;
  FdBuf buf_;
  std::ostream out_;
};

}  // namespace olvek
