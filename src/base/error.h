// Errors as values: a message, an optional kind, an optional API payload and
// an optional cause.  "Wrapping" keeps the cause reachable, so callers can ask
// whether an error, or anything it wraps, is of a given kind.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace olvek {

enum class ErrKind {
  kNone,
  kNotFound,           // ENOENT
  kAlreadyExists,      // EEXIST
  kPassphraseMissing,  // a protected key read without a passphrase
  kWrongPassphrase,    // a protected key whose check words differ
  kApiStatus,          // the plane answered outside 200..299 (see ApiPayload)
  kUnreachable,        // no whole answer arrived: connection, TLS, time limit
  kGateOff,            // the plane's SSH-CA gate is off
  kNoPrivateHalf,      // sentinel: "the public half alone cannot sign"
  kUsage,              // sentinel: "bad usage" (Main only)
  kEof,                // end of input
  kForeignCert,        // a certificate that another CA issued is in the way
  kSys,                // another failed system call (errno set)
};

// The failure record of a refused request.
struct ApiPayload {
  std::string method;
  std::string path;
  int64_t status = 0;
  std::string body;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrKind kind = ErrKind::kNone)
      : text_(std::move(text)), kind_(kind) {}

  // An error whose text is `text` and which wraps `cause`.  The caller has
  // already put the cause's text into `text` where the format says %w.
  static Error Wrap(std::string text, Error cause, ErrKind kind = ErrKind::kNone);

  // An error for a failed system call: "op path: description" (path may be
  // empty, then "op: description").  Kind follows errno.
  static Error Sys(std::string_view op, std::string_view path, int err);

  // An API refusal: text "client: METHOD PATH: STATUS: BODY", the body with
  // control characters and line breaks shown as escapes (TerminalSafeLine).
  static Error Api(ApiPayload payload);

  const std::string& text() const { return text_; }
  ErrKind kind() const { return kind_; }
  int sys_errno() const { return errno_; }
  const Error* cause() const { return cause_.get(); }
  const ApiPayload* api() const { return api_ ? &*api_ : nullptr; }

  // True when this error or any error it wraps has `kind`.
  bool Is(ErrKind kind) const;
  // The first error in the chain (this one included) with `kind`, or null.
  const Error* Find(ErrKind kind) const;
  // The first error in the chain that carries an API payload, or null.
  const ApiPayload* FindApi() const;

 private:
  std::string text_;
  ErrKind kind_ = ErrKind::kNone;
  int errno_ = 0;
  std::optional<ApiPayload> api_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text, ErrKind kind = ErrKind::kNone) {
  return std::unexpected(Error(std::move(text), kind));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

// The lower-case description of an errno value ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace olvek

// Evaluate an expression that yields Result<T>/Status; on failure return its
// error from the enclosing function.
#define OLVEK_TRY(expr)                                                         \
  do {                                                                          \
    auto olvek_try_r_ = (expr);                                                 \
    if (!olvek_try_r_) return std::unexpected(std::move(olvek_try_r_).error()); \
  } while (0)

// Assign the value of a Result<T> to `lhs`, or return its error.
#define OLVEK_CONCAT_IMPL(a, b) a##b
#define OLVEK_CONCAT(a, b) OLVEK_CONCAT_IMPL(a, b)
#define OLVEK_ASSIGN_OR_RETURN(lhs, expr) \
  OLVEK_ASSIGN_OR_RETURN_IMPL(OLVEK_CONCAT(olvek_r_, __LINE__), lhs, expr)
#define OLVEK_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)         \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
