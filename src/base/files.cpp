#include "base/files.h"
#include "base/strings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <openssl/rand.h>

namespace olvek {
namespace {

// Close `fd` on scope exit unless released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Close now and report the result.
  int Close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

// The error of ReadFile for a file over its bound.
Error TooLarge(const std::string& path, ReadBound bound) {
  return Error(fmt::format("read {}: over the {} limit for {}: check that this is the right file",
                           path, SizeText(bound.max_bytes), bound.what));
}

}  // namespace

// Write all of `data`; a short write that makes no progress reports ENOSPC,
// as the kernel would on the next call.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ENOSPC;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Result<std::string> ReadFile(const std::string& path, ReadBound bound) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Sys("open", path, errno));
  Fd closer(fd);
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<uintmax_t>(st.st_size) > bound.max_bytes) return Fail(TooLarge(path, bound));
    out.reserve(static_cast<size_t>(st.st_size) + 1);
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys("read", path, errno));
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > bound.max_bytes - out.size()) return Fail(TooLarge(path, bound));
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string SizeText(size_t bytes) {
  constexpr size_t kKiB = 1024;
  if (bytes != 0 && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes != 0 && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} {}", bytes, bytes == 1 ? "byte" : "bytes");
}

Status MkdirAll(const std::string& dir, unsigned mode) {
  std::string clean = CleanPath(dir);
  struct stat st {};
  if (::stat(clean.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::Sys("mkdir", clean, ENOTDIR));
  }
  // Create from the top down every component that is missing.
  std::vector<std::string> missing;
  std::string p = clean;
  while (p != "/" && p != "." && ::stat(p.c_str(), &st) != 0) {
    missing.push_back(p);
    p = DirName(p);
  }
  if (p != "/" && p != "." && !S_ISDIR(st.st_mode)) return Fail(Error::Sys("mkdir", p, ENOTDIR));
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0) {
      int err = errno;
      if (err == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return Fail(Error::Sys("mkdir", *it, err));
    }
  }
  return {};
}

Status WriteFileExclusive(const std::string& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Error::Sys("open", path, errno));
  Fd file(fd);
  if (int err = WriteAll(fd, data); err != 0) {
    file.Close();
    ::unlink(path.c_str());
    return Fail(Error::Sys("write", path, err));
  }
  if (file.Close() != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return Fail(Error::Sys("close", path, err));
  }
  return {};
}

Status WriteFileReplace(const std::string& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Error::Sys("open", path, errno));
  Fd file(fd);
  if (int err = WriteAll(fd, data); err != 0) return Fail(Error::Sys("write", path, err));
  if (file.Close() != 0) return Fail(Error::Sys("close", path, errno));
  return {};
}

Status AtomicReplace(const std::string& path, std::string_view data, std::string_view prefix,
                     std::string_view suffix) {
  const std::string dir = DirName(path);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    uint32_t r = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) r = static_cast<uint32_t>(::getpid()) * 2654435761u + static_cast<uint32_t>(attempt);
    tmp = JoinPath(dir, std::string(prefix) + std::to_string(r) + std::string(suffix));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return Fail(Error::Sys("open", tmp, errno));
  Fd file(fd);
  // From here on every way out removes the temporary name; after a
  // successful rename the name is gone and the removal does nothing.
  struct Remover {
    const std::string& name;
    ~Remover() { ::unlink(name.c_str()); }
  } remover{tmp};

  if (::fchmod(fd, 0600) != 0) return Fail(Error::Sys("chmod", tmp, errno));
  std::string buf(data);
  buf.push_back('\n');
  if (int err = WriteAll(fd, buf); err != 0) return Fail(Error::Sys("write", tmp, err));
  if (file.Close() != 0) return Fail(Error::Sys("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return Fail(Error(
        "rename " + tmp + " " + path + ": " + ErrnoText(errno),
        errno == ENOENT ? ErrKind::kNotFound : ErrKind::kSys));
  return {};
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  std::string s(a);
  s += '/';
  s += b;
  return CleanPath(s);
}

Result<std::string> HomeDir() {
  std::string home = Getenv("HOME");
  if (home.empty()) return Fail("$HOME is not defined");
  return home;
}

}  // namespace olvek
