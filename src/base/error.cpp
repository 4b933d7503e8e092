/*
 * Builds and inspects error values. Wrap chains a cause behind a new message. Sys turns a failed
 * system call into text and takes its kind from errno. Is and Find walk the cause chain from the
 * outer error inward. ErrnoText supplies the errno wording that Sys uses.
 */
#include "base/error.h"

#include "base/strings.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace olvek {

Error Error::Wrap(std::string text, Error cause, ErrKind kind) {
  Error e(std::move(text), kind);
  // The cause is held as a shared, const object, so copies of the wrapping error all point at one
  // chain.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

std::string ErrnoText(int err) {
  switch (err) {
    // The C library words a few of these differently from what users of
    // other tools are used to; keep the common ones stable.
    case ENOENT:
      return "no such file or directory";
    case EACCES:
      return "permission denied";
    case EEXIST:
      return "file exists";
    case EISDIR:
      return "is a directory";
    case ENOTDIR:
      return "not a directory";
    case EROFS:
      return "read-only file system";
    case ENOSPC:
      return "no space left on device";
    case EFBIG:
      return "file too large";
    case ELOOP:
      return "too many levels of symbolic links";
    case EPERM:
      return "operation not permitted";
    default:
      break;
  }
  // Other codes keep the C library's strerror wording.
  return LowerFirst(std::strerror(err));
}

Error Error::Sys(std::string_view op, std::string_view path, int err) {
  std::string text = path.empty() ? fmt::format("{}: {}", op, ErrnoText(err))
                                  : fmt::format("{} {}: {}", op, path, ErrnoText(err));
  // ENOENT and EEXIST get kinds of their own that callers can branch on. Every other errno becomes
  // kSys, with the number kept in errno_.
  ErrKind kind = err == ENOENT   ? ErrKind::kNotFound
                 : err == EEXIST ? ErrKind::kAlreadyExists
                                 : ErrKind::kSys;
  Error e(std::move(text), kind);
  e.errno_ = err;
  return e;
}

Error Error::WithDetail(std::shared_ptr<const ErrorDetail> detail) && {
  detail_ = std::move(detail);
  return std::move(*this);
}

bool Error::Is(ErrKind kind) const { return Find(kind) != nullptr; }

const Error* Error::Find(ErrKind kind) const {
  // The walk starts at this error, so an outer match is returned before the same kind deeper in
  // the chain.
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->kind_ == kind) return e;
  return nullptr;
}

}  // namespace olvek
