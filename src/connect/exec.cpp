/*
 * Finds an executable ssh by walking PATH and replaces the process with it. FindSSH adds the
 * message the user sees to LookSSH's search, and ExecSSH takes the path it found.
 */
#include "connect/exec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "api/client/http.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"

extern char** environ;

namespace olvek::connect {

Result<std::string> LookSSH() {
  const std::string path = Getenv("PATH");
  if (path.empty()) return Fail("not found");
  size_t start = 0;
  for (;;) {
    size_t colon = path.find(':', start);
    std::string dir =
        path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty PATH entry, such as a leading colon or "a::b", means the current directory.
    if (dir.empty()) dir = ".";
    std::string cand = JoinPath(dir, "ssh");
    struct stat st{};
    if (::stat(cand.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
        ::faccessat(AT_FDCWD, cand.c_str(), X_OK, AT_EACCESS) == 0) {
      // The first executable match ends the search even when it is relative, which happens when
      // the PATH entry is empty or relative: it is refused, not skipped in favour of a later
      // absolute one.
      if (cand.empty() || cand[0] != '/') return Fail("relative path");
      return cand;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return Fail("not found");
}

Result<std::string> FindSSH() {
  auto ssh = LookSSH();
  if (!ssh) return Fail("ssh not found on PATH \u2014 install an OpenSSH client");
  return ssh;
}

Status ExecSSH(const std::string& path, std::vector<std::string> argv) {
  std::vector<char*> cargv;
  // These pointers point into the by-value argv, which lives until execve returns.
  for (std::string& w : argv) cargv.push_back(w.data());
  cargv.push_back(nullptr);
  api::ShutdownTransport();
  // Buffered stream output is written before execve, which discards it.
  std::cout.flush();
  std::cerr.flush();
  CloseOwnFdsOnExec();
  RestoreBrokenPipes();
  ::execve(path.c_str(), cargv.data(), environ);
  // errno is saved at once, before IgnoreBrokenPipes can change it.
  const int err = errno;
  IgnoreBrokenPipes();
  return Fail(Error(ErrnoText(err), ErrKind::kSys));
}

}  // namespace olvek::connect
