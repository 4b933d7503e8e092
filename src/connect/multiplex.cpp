/*
 * Decides where and for how long OpenSSH keeps shared connections. ControlDirFor places the socket
 * directory beside the key. CheckControlDir checks the socket path's length against the Unix
 * limit, EnsureControlDir creates the directory or tightens its mode, and ValidPersist checks a
 * ControlPersist duration.
 */
#include "connect/multiplex.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"

namespace olvek::connect {
namespace {

// The temporary name ssh listens on before it renames the socket into
// place: ControlPath + "." + 16 random characters.
constexpr size_t kTempSuffix = 17;

}  // namespace

std::string ControlDirFor(const std::string& key) { return JoinPath(DirName(key), "olvek_mux"); }

bool ValidPersist(std::string_view duration) {
  if (duration.empty()) return false;
  uint64_t total = 0;
  size_t i = 0;
  while (i < duration.size()) {
    uint64_t n = 0;
    const size_t start = i;
    while (i < duration.size() && duration[i] >= '0' && duration[i] <= '9') {
      n = n * 10 + static_cast<uint64_t>(duration[i] - '0');
      // Each number is capped as it grows, so the 64-bit arithmetic cannot overflow: "2147483648s"
      // fails here.
      if (n > INT32_MAX) return false;
      ++i;
    }
    if (i == start) return false;
    uint64_t unit = 1;
    if (i < duration.size()) {
      // ORing with 0x20 lowercases ASCII letters, so "10M" reads as ten minutes.
      switch (duration[i] | 0x20) {
        case 's':
          unit = 1;
          break;
        case 'm':
          unit = 60;
          break;
        case 'h':
          unit = 3600;
          break;
        case 'd':
          unit = 86400;
          break;
        case 'w':
          unit = 604800;
          break;
        default:
          return false;
      }
      ++i;
    }
    // A number without a unit counts as seconds: "1h30" totals 3600 + 30 = 3630.
    total += n * unit;
    if (total > INT32_MAX) return false;
  }
  // A well-formed total of zero is refused, so "0s" and "0m0s" fail.
  return total > 0;
}

Status CheckControlDir(const std::string& dir) {
  const size_t most = sizeof(sockaddr_un{}.sun_path) - 1;
  // Example: the 22-byte dir "/home/u/.ssh/olvek_mux" gives 22 + 1 + 40 + 17 = 80 bytes, within
  // the limit of 107.
  const size_t len = dir.size() + 1 + 40 + kTempSuffix;
  if (len > most)
    return Fail(fmt::format(
        "the directory for shared connections {} is too long for ssh's sockets ({} bytes of "
        "socket path, at most {}) \u2014 set OLVEK_KEY to a key in a shorter directory",
        Quote(dir), len, most));
  return {};
}

Status EnsureControlDir(const std::string& dir) {
  OLVEK_TRY(MkdirAll(DirName(dir), 0700));
  // EEXIST is accepted so that a directory from an earlier run is reused; the checks below decide
  // whether it may be.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail(Error::Sys("mkdir", dir, errno));
  struct stat st{};
  // lstat, not stat, so a symbolic link at dir is seen as a link and refused as not a directory.
  if (::lstat(dir.c_str(), &st) != 0) return Fail(Error::Sys("lstat", dir, errno));
  if (!S_ISDIR(st.st_mode))
    return Fail(
        fmt::format("refusing {} for shared connections: it is not a directory", Quote(dir)));
  if (st.st_uid != ::geteuid())
    return Fail(
        fmt::format("refusing {} for shared connections: uid {} owns it, not you \u2014 remove it",
                    Quote(dir), st.st_uid));
  // Whoever can enter it can use the connections in it.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return Fail(Error::Sys("chmod", dir, errno));
  return {};
}

}  // namespace olvek::connect
