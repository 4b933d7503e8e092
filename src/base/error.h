// Errors as values: a message, a kind, an optional detail and an optional
// cause.  "Wrapping" keeps the cause reachable, so callers can ask whether an
// error, or anything it wraps, is of a given kind.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace olvek {

// What callers branch on.  The set is open: base/ declares the kinds any
// layer may meet (below), and a layer that raises a kind of its own declares
// it beside the code that raises it, as a constant with static storage:
//
//   inline constexpr ErrKind kGateOff{"gate off"};
//
// A kind is known by the constant it was copied from, never by its name, so
// two layers cannot clash by choosing the same words.
class ErrKind {
 public:
  // The kind of an error nobody branches on.
  constexpr ErrKind() = default;
  // A new kind, told apart from every other by this object's address.
  explicit constexpr ErrKind(std::string_view name) : id_(this), name_(name) {}
  constexpr ErrKind(const ErrKind&) = default;
  constexpr ErrKind& operator=(const ErrKind&) = default;

  // The words of the declaration, for test output and debugging only.
  std::string_view name() const { return name_; }
  friend constexpr bool operator==(const ErrKind& a, const ErrKind& b) { return a.id_ == b.id_; }

  static const ErrKind kNone;
  static const ErrKind kNotFound;           // ENOENT
  static const ErrKind kAlreadyExists;      // EEXIST
  static const ErrKind kPassphraseMissing;  // a protected key read without a passphrase
  static const ErrKind kWrongPassphrase;    // a protected key whose check words differ
  static const ErrKind kEof;                // end of input
  static const ErrKind kSys;                // another failed system call (errno set)

 private:
  const ErrKind* id_ = nullptr;
  std::string_view name_ = "none";
};

inline constexpr ErrKind ErrKind::kNone{};
inline constexpr ErrKind ErrKind::kNotFound{"not found"};
inline constexpr ErrKind ErrKind::kAlreadyExists{"already exists"};
inline constexpr ErrKind ErrKind::kPassphraseMissing{"passphrase missing"};
inline constexpr ErrKind ErrKind::kWrongPassphrase{"wrong passphrase"};
inline constexpr ErrKind ErrKind::kEof{"end of input"};
inline constexpr ErrKind ErrKind::kSys{"system call"};

// What a layer attaches to an error beyond its text (the plane's refusal,
// say).  The layer that attaches it defines the type and the look-up.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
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

  // This error with `detail` attached.
  Error WithDetail(std::shared_ptr<const ErrorDetail> detail) &&;

  const std::string& text() const { return text_; }
  ErrKind kind() const { return kind_; }
  int sys_errno() const { return errno_; }
  const Error* cause() const { return cause_.get(); }
  const ErrorDetail* detail() const { return detail_.get(); }

  // True when this error or any error it wraps has `kind`.
  bool Is(ErrKind kind) const;
  // The first error in the chain (this one included) with `kind`, or null.
  const Error* Find(ErrKind kind) const;
  // The first detail of type D in the chain, or null.
  template <class D>
  const D* FindDetail() const {
    for (const Error* e = this; e; e = e->cause_.get())
      if (const auto* d = dynamic_cast<const D*>(e->detail_.get())) return d;
    return nullptr;
  }

 private:
  std::string text_;
  ErrKind kind_ = ErrKind::kNone;
  int errno_ = 0;
  std::shared_ptr<const ErrorDetail> detail_;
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
