#include "base/term.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>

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

void RestoreAndReraise(int sig) {
  if (g_active) tcsetattr(g_fd, TCSANOW, &g_saved);
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

bool IsTerminal(int fd) { return isatty(fd) == 1; }

Result<Secret> ReadNoEcho(int fd) {
  struct termios saved;
  if (tcgetattr(fd, &saved) != 0) return Fail(Error::Sys("tcgetattr", "", errno));
  struct termios noecho = saved;
  noecho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  noecho.c_lflag |= ICANON;

  static const int kSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGTSTP};
  struct sigaction act{}, old[std::size(kSignals)];
  act.sa_handler = RestoreAndReraise;
  sigemptyset(&act.sa_mask);
  g_fd = fd;
  g_saved = saved;
  g_active = 1;
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &act, &old[i]);
  if (tcsetattr(fd, TCSANOW, &noecho) != 0) {
    int err = errno;
    g_active = 0;
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &old[i], nullptr);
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
      if (errno == EINTR) continue;
      err = errno;
      break;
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
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &old[i], nullptr);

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
    auto answer = ReadNoEcho(in);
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
