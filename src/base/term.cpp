#include "base/term.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>
#include <optional>

#include "base/files.h"

namespace olvek {
namespace {

// Every mode change takes effect at once (TCSANOW) and keeps the input
// queue: a line typed or pasted ahead of the prompt (a token with the answers
// that follow it) is read, never discarded as TCSAFLUSH would.

// The terminal state to restore if a signal arrives while echo is off.
int g_fd = -1;
struct termios g_saved;
volatile sig_atomic_t g_active = 0;
// A job-control stop asked for while echo is off (SIGTSTP, SIGTTIN,
// SIGTTOU), and a continue that follows a stop olvek could not see
// (SIGSTOP).  The read loop acts on them, outside the handler.
volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_continued = 0;

// Signals that end the process: restore the terminal and die of the signal.
constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};
// Signals of job control: noted, acted on by the read loop.
constexpr int kJobSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT};

void RestoreAndReraise(int sig) {
  if (g_active) tcsetattr(g_fd, TCSANOW, &g_saved);
  signal(sig, SIG_DFL);
  raise(sig);
}

void NoteJobControl(int sig) {
  if (sig == SIGCONT)
    g_continued = 1;
  else
    g_stop = sig;
}

// Our handlers for the time echo is off, and the ones they replaced.  No
// SA_RESTART: a read interrupted by a job-control signal returns EINTR,
// and the loop acts on it.
class SignalScope {
 public:
  SignalScope() {
    struct sigaction end{}, job{};
    end.sa_handler = RestoreAndReraise;
    job.sa_handler = NoteJobControl;
    sigemptyset(&end.sa_mask);
    sigemptyset(&job.sa_mask);
    for (size_t i = 0; i < std::size(kEndSignals); ++i)
      sigaction(kEndSignals[i], &end, &old_end_[i]);
    for (size_t i = 0; i < std::size(kJobSignals); ++i)
      sigaction(kJobSignals[i], &job, &old_job_[i]);
  }
  ~SignalScope() {
    for (size_t i = 0; i < std::size(kEndSignals); ++i)
      sigaction(kEndSignals[i], &old_end_[i], nullptr);
    for (size_t i = 0; i < std::size(kJobSignals); ++i)
      sigaction(kJobSignals[i], &old_job_[i], nullptr);
  }
  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;

  // Stop as `sig` asks, with the disposition it had before ours (the
  // default one: the process stops until continued).
  void StopFor(int sig) const {
    for (size_t i = 0; i < std::size(kJobSignals); ++i) {
      if (kJobSignals[i] != sig) continue;
      struct sigaction ours{};
      sigaction(sig, &old_job_[i], &ours);
      kill(getpid(), sig);
      sigaction(sig, &ours, nullptr);
    }
  }

 private:
  struct sigaction old_end_[std::size(kEndSignals)];
  struct sigaction old_job_[std::size(kJobSignals)];
};

// After a job-control signal: give the shell its terminal back and stop,
// then, once continued, switch echo off again and ask again.  A terminal
// change from the background raises SIGTTOU in turn; that stops too.
// Returns 0, or the errno of a failed terminal change.
int StopAndResume(int fd, const struct termios& saved, const struct termios& noecho,
                  const SignalScope& scope, const std::function<void()>& again) {
  for (;;) {
    if (const int sig = g_stop) {
      tcsetattr(fd, TCSANOW, &saved);
      g_stop = 0;  // a SIGTTOU of that change from the background: the stop below
      scope.StopFor(sig);
    }
    g_continued = 0;
    if (tcsetattr(fd, TCSANOW, &noecho) == 0) break;
    if (errno != EINTR) return errno;
  }
  if (again) again();
  return 0;
}

}  // namespace

bool IsTerminal(int fd) { return isatty(fd) == 1; }

Result<Secret> ReadNoEcho(int fd, const std::function<void()>& again) {
  struct termios saved;
  if (tcgetattr(fd, &saved) != 0) return Fail(Error::Sys("tcgetattr", "", errno));
  struct termios noecho = saved;
  noecho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  noecho.c_lflag |= ICANON;

  g_fd = fd;
  g_saved = saved;
  g_stop = 0;
  g_continued = 0;
  g_active = 1;
  std::optional<SignalScope> scope(std::in_place);
  if (tcsetattr(fd, TCSANOW, &noecho) != 0) {
    int err = errno;
    g_active = 0;
    return Fail(Error::Sys("tcsetattr", "", err));
  }

  std::string line;
  line.reserve(4096);  // no reallocation: no stray copies of the secret
  int err = 0;
  bool eof = false;
  for (;;) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0) {
      if (errno != EINTR) {
        err = errno;
        break;
      }
      if (!g_stop && !g_continued) continue;
      err = StopAndResume(fd, saved, noecho, *scope, again);
      if (err != 0) break;
      continue;
    }
    if (n == 0) {
      eof = true;
      break;
    }
    if (c == '\n') break;
    line.push_back(c);
  }
  tcsetattr(fd, TCSANOW, &saved);
  g_active = 0;
  scope.reset();

  if (!line.empty() && line.back() == '\r') line.pop_back();
  Secret secret(std::move(line));
  Wipe(line);
  if (err != 0) return Fail(Error::Sys("read", "", err));
  if (eof && secret.empty()) return Fail("EOF", ErrKind::kEof);
  return secret;
}

AskSecret TerminalAsker(int in, std::ostream& err) {
  return [in, &err](std::string_view prompt) -> Result<std::optional<Secret>> {
    if (!IsTerminal(in)) return std::optional<Secret>();
    err << prompt << std::flush;
    auto answer = ReadNoEcho(in, [&] { err << prompt << std::flush; });
    err << '\n' << std::flush;
    if (!answer) return Fail(std::move(answer).error());
    return std::optional<Secret>(std::move(*answer));
  };
}

FdBuf::int_type FdBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  return WriteAll(fd_, std::string_view(&ch, 1)) == 0 ? c : traits_type::eof();
}

std::streamsize FdBuf::xsputn(const char* s, std::streamsize n) {
  return WriteAll(fd_, std::string_view(s, static_cast<size_t>(n))) == 0 ? n : 0;
}

ControllingTerminal::ControllingTerminal()
    : fd_(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)), buf_(fd_.get()), out_(&buf_) {}

AskSecret ControllingTerminal::Asker() {
  return fd_.valid() ? TerminalAsker(fd_.get(), out_) : AskSecret();
}

}  // namespace olvek
