#include "base/files.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "base/scope.h"
#include "base/strings.h"

namespace olvek {
namespace {

// The error of ReadFile for a file over its bound.
Error TooLarge(const std::string& path, ReadBound bound) {
  return Error(fmt::format("read {}: over the {} limit for {}: check that this is the right file",
                           path, SizeText(bound.max_bytes), bound.what));
}

// Ignore SIGXFSZ while alive, so that a write past the file-size limit fails
// with EFBIG instead of killing the process; the old disposition comes back
// after (ssh must not inherit an ignored signal).
class IgnoreFileSizeSignal {
 public:
  IgnoreFileSizeSignal() {
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    restore_ = ::sigaction(SIGXFSZ, &ignore, &old_) == 0;
  }
  IgnoreFileSizeSignal(const IgnoreFileSizeSignal&) = delete;
  IgnoreFileSizeSignal& operator=(const IgnoreFileSizeSignal&) = delete;
  ~IgnoreFileSizeSignal() {
    if (restore_) ::sigaction(SIGXFSZ, &old_, nullptr);
  }

 private:
  struct sigaction old_{};
  bool restore_ = false;
};

// A temporary file, created exclusively under a random name.  Its name is
// removed when it goes, unless a rename has taken the name away (Renamed).
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    fd_.Reset();
    if (!name_.empty()) ::unlink(name_.c_str());
  }

  // Create dir/prefix<random>suffix with `mode` (reduced by the umask).
  // Returns 0 or the errno of the failure; name() is the last name tried.
  int Create(const std::string& dir, std::string_view prefix, std::string_view suffix,
             unsigned mode) {
    for (uint32_t attempt = 0; attempt < 10000; ++attempt) {
      uint32_t r = 0;
      if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1)
        r = static_cast<uint32_t>(::getpid()) * 2654435761u + attempt;
      tried_ = JoinPath(dir, std::string(prefix) + std::to_string(r) + std::string(suffix));
      fd_.Reset(::open(tried_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
      if (fd_.valid()) {
        name_ = tried_;
        return 0;
      }
      if (const int err = errno; err != EEXIST) return err;
    }
    return EEXIST;
  }
  int fd() const { return fd_.get(); }
  const std::string& name() const { return tried_; }
  // Close now; 0 or the errno of the failure.
  int Close() { return fd_.Close(); }
  // The name was renamed away: it is no longer ours to remove.
  void Renamed() { name_.clear(); }

 private:
  UniqueFd fd_;
  std::string tried_;
  std::string name_;
};

// The last element of `path` ("" for a path that ends in "/").
std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Write all of `data` to `tmp` and close it, flushing it to disk first when
// `sync`; on failure, the error names `path` with the step that failed.
Status FillAndClose(TempFile& tmp, std::string_view data, const std::string& path, bool sync) {
  if (int err = WriteAll(tmp.fd(), data); err != 0) return Fail(Error::Sys("write", path, err));
  if (sync && ::fsync(tmp.fd()) != 0) return Fail(Error::Sys("fsync", path, errno));
  if (int err = tmp.Close(); err != 0) return Fail(Error::Sys("close", path, err));
  return {};
}

// Truncate and write the file at `path` in place: for what cannot be
// replaced by a rename (a device, a FIFO).
Status WriteInPlace(const std::string& path, std::string_view data) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!file.valid()) return Fail(Error::Sys("open", path, errno));
  if (int err = WriteAll(file.get(), data); err != 0) return Fail(Error::Sys("write", path, err));
  if (int err = file.Close(); err != 0) return Fail(Error::Sys("close", path, err));
  return {};
}

// The file that a replace of `path` lands on: `path` itself, or, for a
// symbolic link, the file it finally leads to.  Every link on the way must
// belong to this user or to root: a link that someone else planted in a
// shared directory would otherwise turn a replace into an overwrite of any
// file this user can write.  A link that leads nowhere is replaced itself.
Result<std::string> LinkTarget(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string target = real;
  ::free(real);
  const uid_t me = ::geteuid();
  std::string link = path;
  // The links of the last element, one by one, as realpath followed them;
  // those of the directories above are the kernel's to check.
  for (int hop = 0; hop < 40 && ::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode); ++hop) {
    if (st.st_uid != me && st.st_uid != 0) {
      return Fail(Error(fmt::format(
          "{}: a symbolic link that uid {} owns: not written through (remove it if you did not "
          "make it)",
          link, st.st_uid)));
    }
    char to[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), to, sizeof to - 1);
    if (n < 0) break;
    const std::string_view text(to, static_cast<size_t>(n));
    if (text.starts_with('/')) {
      link = text;
      continue;
    }
    // The link's own directory, as the kernel would walk it (no lexical
    // cleaning: ".." after a linked directory leads elsewhere).
    const size_t slash = link.rfind('/');
    const std::string parent = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : link.substr(0, slash);
    char* dir = ::realpath(parent.c_str(), nullptr);
    if (dir == nullptr) break;
    link = std::string(dir) + "/" + std::string(text);
    ::free(dir);
  }
  return target;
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
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return Fail(Error::Sys("open", path, errno));
  const int fd = file.get();
  std::string out;
  struct stat st{};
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
  struct stat st{};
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
  IgnoreFileSizeSignal no_sigxfsz;
  // Something there already: say so before writing anything.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return Fail(Error::Sys("open", path, EEXIST));

  TempFile tmp;
  const std::string prefix = "." + std::string(BaseName(path)) + ".";
  if (int err = tmp.Create(DirName(path), prefix, ".tmp", mode); err != 0)
    return Fail(Error::Sys("open", path, err));
  OLVEK_TRY(FillAndClose(tmp, data, path, /*sync=*/true));
  // link(2) fails with EEXIST, whatever is at `path`, when another process
  // got there first; the temporary name goes either way.  Where the file
  // system has no hard links, a rename that refuses to replace does the same.
  if (::link(tmp.name().c_str(), path.c_str()) == 0) return {};
  int err = errno;
  if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS) {
    if (::renameat2(AT_FDCWD, tmp.name().c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
      tmp.Renamed();
      return {};
    }
    if (errno == EEXIST) err = EEXIST;
  }
  return Fail(Error::Sys(err == EEXIST ? "open" : "link", path, err));
}

Status WriteFileReplace(const std::string& path, std::string_view data, const ReplaceRules& rules) {
  IgnoreFileSizeSignal no_sigxfsz;
  std::string target = path;
  if (rules.links == LinkRule::kWriteThrough) {
    OLVEK_ASSIGN_OR_RETURN(target, LinkTarget(path));
  }
  struct stat st{};
  const bool exists = (rules.links == LinkRule::kWriteThrough ? ::stat(target.c_str(), &st)
                                                              : ::lstat(target.c_str(), &st)) == 0;
  if (exists && S_ISDIR(st.st_mode)) return Fail(Error::Sys("open", path, EISDIR));
  if (exists && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return WriteInPlace(target, data);

  const bool reset = rules.kept == KeptMode::kReset;
  const bool keep = exists && !reset && S_ISREG(st.st_mode);
  TempFile tmp;
  const std::string prefix = rules.temp_prefix.empty() ? "." + std::string(BaseName(target)) + "."
                                                       : std::string(rules.temp_prefix);
  const std::string_view suffix = rules.temp_prefix.empty() ? ".tmp" : rules.temp_suffix;
  const unsigned first_mode = keep || reset ? 0600 : rules.mode;
  if (int err = tmp.Create(DirName(target), prefix, suffix, first_mode); err != 0)
    return Fail(Error::Sys("open", rules.errors_name_temp ? tmp.name() : path, err));
  const std::string& named = rules.errors_name_temp ? tmp.name() : path;
  if (keep) {
    mode_t kept = st.st_mode & 07777;
    if (rules.kept == KeptMode::kWithoutGroupOtherWrite)
      kept &= ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
    // Owner first: a change of owner clears the set-id bits that the mode
    // then puts back.  Only a privileged process can give a file away.
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid())
      (void)::fchown(tmp.fd(), st.st_uid, st.st_gid);
    if (::fchmod(tmp.fd(), kept) != 0) return Fail(Error::Sys("chmod", named, errno));
  } else if (reset && ::fchmod(tmp.fd(), static_cast<mode_t>(rules.mode)) != 0) {
    return Fail(Error::Sys("chmod", named, errno));
  }
  OLVEK_TRY(FillAndClose(tmp, data, named, /*sync=*/false));
  if (::rename(tmp.name().c_str(), target.c_str()) != 0) {
    if (!rules.errors_name_temp) return Fail(Error::Sys("rename", path, errno));
    return Fail(Error::Sys("rename", tmp.name() + " " + path, errno));
  }
  tmp.Renamed();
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

Result<std::string> AbsolutePath(const std::string& path) {
  if (path.starts_with('/')) return path;
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return Fail(Error::Sys("getcwd", "", errno));
  return JoinPath(buf, path);
}

Result<std::string> ProgramPath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Fail(Error::Sys("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace olvek
