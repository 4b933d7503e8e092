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
};

// Replace the file at `path` with `data` in one step: the data goes into a
// temporary file in the same directory, which is renamed over `path`, so a
// reader sees the old contents or the new, never an empty or partial file,
// and a failure leaves the old file as it was.  A new file gets `mode`
// (reduced by the umask); an existing one keeps its mode, changed as `kept`
// says.  A symbolic link at `path` stays: the file it leads to is replaced.
// A directory at `path` gives "open P: is a directory".  Errors name `path`,
// never the temporary name, which is removed on every way out.
Status WriteFileReplace(const std::string& path, std::string_view data, unsigned mode,
                        KeptMode kept = KeptMode::kAsIs);

// Replace the file at `path` atomically: a temporary file named
// `prefix` + random decimal + `suffix` in the same directory, created
// exclusively, chmod 0600 whatever the umask, one write, close, rename.  The
// temporary name is removed on every way out.  Errors are returned unchanged.
Status AtomicReplace(const std::string& path, std::string_view data, std::string_view prefix,
                     std::string_view suffix);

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
