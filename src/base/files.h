// File-system helpers.  Every descriptor is opened with O_CLOEXEC.  Errors
// name the operation and the path: "open /a/b: no such file or directory".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace olvek {

inline constexpr size_t kMiB = size_t{1} << 20;

// The most that ReadFile takes from one file, and what the file is called in
// the error when it holds more.  A bound sits far above any real file of its
// kind: it only stops a wrong path (/dev/zero, a disk image) from eating all
// memory.
struct ReadBound {
  size_t max_bytes;
  std::string_view what;  // "a configuration file"
};

// Keys, certificates and public-key lines: the largest real one (RSA 16384)
// is some 12 KiB.
inline constexpr ReadBound kKeyFile{kMiB, "a key file"};
// Every other file.
inline constexpr ReadBound kAnyFile{16 * kMiB, "a file olvek reads"};

// Return the whole contents of the file at `path`.  A missing file gives an
// error of kind not_found ("open P: no such file or directory"); a directory
// gives "read P: is a directory"; more than bound.max_bytes gives
// "read P: over the 1 MiB limit for a key file: check that this is the right
// file", before that much is read.
Result<std::string> ReadFile(const std::string& path, ReadBound bound = kAnyFile);

// The size `bytes` as people write it: "16 MiB", "4 KiB", "100 bytes".
std::string SizeText(size_t bytes);

// Write all of `data` to `fd`, retrying short writes.  Returns 0, or the
// errno of the failure (ENOSPC for a write that makes no progress).
int WriteAll(int fd, std::string_view data);

// Create `dir` and every missing parent with `mode` (reduced by the umask).
// Existing directories keep their mode.  An empty dir or "." succeeds.
Status MkdirAll(const std::string& dir, unsigned mode);

// The writers below ignore SIGXFSZ while they write: a file-size limit
// (ulimit -f) then fails the write with "file too large" instead of killing
// the process before it has cleaned up.

// Create the file at `path` with `data` and `mode` (reduced by the umask),
// never replacing anything there.  The data goes into a temporary file in the
// same directory, is flushed to disk, and the file is then linked to `path`
// (link(2) never follows or replaces what is there; where the file system
// has no hard links, a rename that refuses to replace), so `path` holds the
// whole file or nothing, even when the process dies half-way.  Anything at
// `path`, a dangling symbolic link included, gives kind already_exists ("open
// P: file exists") and is left alone.  Errors name `path`, never the
// temporary name, which is removed on every way out.
Status WriteFileExclusive(const std::string& path, std::string_view data, unsigned mode);

// What WriteFileReplace does with the mode of a file that it replaces.
enum class KeptMode {
  kAsIs,                    // exactly as it was
  kWithoutGroupOtherWrite,  // as it was, less write for group and others
  kReset,                   // `mode` exactly, whatever it was and whatever the umask
};

// What WriteFileReplace does with a symbolic link at the path.
enum class LinkRule {
  // The link stays and the file it leads to is replaced, as long as every
  // link on the way belongs to this user or to root (the rule of the
  // kernel's protected_symlinks, which a rename over the resolved target
  // would otherwise step around); a link that leads nowhere gives way to the
  // file.
  kWriteThrough,
  // The link itself is replaced by the file.
  kReplaceLink,
};

// The rules of one WriteFileReplace.
struct ReplaceRules {
  unsigned mode = 0644;  // of a new file, reduced by the umask (unless kReset)
  KeptMode kept = KeptMode::kAsIs;
  LinkRule links = LinkRule::kWriteThrough;
  // The temporary file is `temp_prefix` + random decimal + `temp_suffix`;
  // an empty prefix means "." + the file's name + "." and ".tmp".
  std::string_view temp_prefix;
  std::string_view temp_suffix;
  // A failure names the temporary file (and a failed rename both names)
  // rather than the path.
  bool errors_name_temp = false;
};

// Replace the file at `path` with `data` in one step: the data goes into a
// temporary file in the same directory, which is renamed over `path`, so a
// reader sees the old contents or the new, never an empty or partial file,
// and a failure leaves the old file as it was.  A new file gets `mode`; an
// existing one keeps its owner and a mode as `kept` says.  A directory at
// `path` gives "open P: is a directory"; a device or FIFO is written in place.
// A link planted by another user gives "P: a symbolic link that uid N owns:
// not written through (remove it if you did not make it)".  Unless the rules
// say otherwise, errors name `path`, never the temporary name, which is
// removed on every way out.
Status WriteFileReplace(const std::string& path, std::string_view data, const ReplaceRules& rules);

// The same with the default rules, a new file's `mode` and `kept`.
inline Status WriteFileReplace(const std::string& path, std::string_view data, unsigned mode,
                               KeptMode kept = KeptMode::kAsIs) {
  return WriteFileReplace(path, data, ReplaceRules{.mode = mode, .kept = kept});
}

// Directory part of `path`: everything before the last "/", cleaned; "." when
// there is no "/".
std::string DirName(std::string_view path);

// Lexical clean: doubled separators, "." and ".." elements removed, no
// trailing "/" (except the root).  "" gives ".".
std::string CleanPath(std::string_view path);

// `a` + "/" + `b`, cleaned.
std::string JoinPath(std::string_view a, std::string_view b);

// The home directory ($HOME), or the error "$HOME is not defined".
Result<std::string> HomeDir();

// `path` made absolute against the working directory (cleaned when it was
// relative; an absolute path is returned as it is).
Result<std::string> AbsolutePath(const std::string& path);

// The absolute path of the running program (/proc/self/exe).
Result<std::string> ProgramPath();

}  // namespace olvek
