/*
 * Keeps the process's descriptors and its SIGPIPE disposition ready for a replacement of the
 * process image. RememberInheritedFds records the descriptors above 2 that are open when it is
 * called. CloseOwnFdsOnExec later marks every other open descriptor above 2 close-on-exec, so it
 * is only right after that record is taken. IgnoreBrokenPipes saves the earlier SIGPIPE action,
 * and RestoreBrokenPipes puts it back.
 */
#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace olvek {
namespace {

// Filled by IgnoreBrokenPipes; it is used only while g_pipe_saved is true.
struct sigaction g_pipe_action;
bool g_pipe_saved = false;

std::vector<int>& Inherited() {
  static std::vector<int> fds;
  return fds;
}

// The open descriptors of this process, read from /proc/self/fd (the
// directory's own descriptor left out).
std::vector<int> OpenFds() {
  std::vector<int> out;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return out;
  // The directory listing's own descriptor appears among the entries, so its number is skipped.
  int self = dirfd(d);
  while (dirent* e = readdir(d)) {
    // Skips "." and "..", whose names do not start with a digit.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    int fd = std::atoi(e->d_name);
    if (fd != self) out.push_back(fd);
  }
  closedir(d);
  return out;
}

}  // namespace

void RememberInheritedFds() {
  for (int fd : OpenFds())
    if (fd > 2) Inherited().push_back(fd);
}

void CloseOwnFdsOnExec() {
  const auto& keep = Inherited();
  for (int fd : OpenFds()) {
    if (fd <= 2 || std::find(keep.begin(), keep.end(), fd) != keep.end()) continue;
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

void IgnoreBrokenPipes() {
  struct sigaction ign{};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  g_pipe_saved = sigaction(SIGPIPE, &ign, &g_pipe_action) == 0;
}

void RestoreBrokenPipes() {
  if (g_pipe_saved) sigaction(SIGPIPE, &g_pipe_action, nullptr);
}

void KeepMemoryPrivate() { (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

}  // namespace olvek
