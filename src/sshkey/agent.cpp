/*
 * Speaks the ssh-agent protocol over a non-blocking unix stream socket. Connect opens the socket
 * and waits for the connection within a deadline. Exchange adds a length to a request, writes it
 * and reads one length-prefixed answer, with each step bounded by a single deadline fixed at the
 * start of the call. List and Sign build requests, send them through Exchange and pass the answer
 * to ParseIdentitiesAnswer or ParseSignResponse, which check the type byte through Contents and
 * then every field. Holds compares List's blobs with a key, and Sign verifies the returned
 * signature before handing it on.
 */
#include "sshkey/agent.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "sshkey/wire.h"

namespace olvek::sshkey {
namespace {

// Message numbers (draft-miller-ssh-agent, section 6.1).
constexpr uint8_t kAgentFailure = 5;
constexpr uint8_t kRequestIdentities = 11;
constexpr uint8_t kIdentitiesAnswer = 12;
constexpr uint8_t kSignRequest = 13;
constexpr uint8_t kSignResponse = 14;
constexpr uint8_t kExtensionFailure = 28;
// Sign sends this only for RSA keys, so the agent answers in the algorithm that AgentSigAlg names
// and ParseSignResponse demands.
constexpr uint32_t kRsaSha512Flag = 4;  // signature flag

using Clock = std::chrono::steady_clock;

std::unexpected<AgentError> Fault(AgentFault fault, std::string text) {
  return std::unexpected(AgentError{fault, std::move(text)});
}

std::unexpected<AgentError> Malformed(std::string_view what) {
  // The text reads after "the agent ", e.g. "the agent sent a malformed answer: cut short".
  return Fault(AgentFault::kMalformed, fmt::format("sent a malformed answer: {}", what));
}

std::unexpected<AgentError> Unreachable(std::string_view op, int err) {
  return Fault(AgentFault::kUnreachable,
               fmt::format("is not reachable: {}: {}", op, ErrnoText(err)));
}

// The contents of `msg` after its type byte, which must be `want`; the
// agent's failure answers are a refusal to `act`, and any other type is out
// of place where `due` was.
AgentResult<std::string_view> Contents(std::string_view msg, uint8_t want, std::string_view act,
                                       std::string_view due) {
  if (msg.empty()) return Malformed("an empty message");
  const auto type = static_cast<uint8_t>(msg[0]);
  // Both failure types become kRefused, so callers cannot tell a plain failure from an extension
  // failure.
  if (type == kAgentFailure || type == kExtensionFailure)
    return Fault(AgentFault::kRefused, fmt::format("refused to {}", act));
  if (type != want) return Malformed(fmt::format("message type {} where {} was due", type, due));
  return msg.substr(1);
}

// Wait until `fd` is ready for `events` or `deadline` passes.
AgentResult<void> WaitFor(int fd, short events, Clock::time_point deadline,
                          std::chrono::milliseconds timeout) {
  for (;;) {
    // The time left is recomputed on each pass, so retries after EINTR never stretch the deadline;
    // duration_cast truncates, so 0.7 ms left counts as 0 and ends the wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    // Readiness includes POLLERR and POLLHUP; the caller's next send or recv then reports the
    // actual error.
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return Unreachable("poll", errno);
  }
  // The timeout is rounded up to whole seconds: 1500 ms reads "2 s", 5000 ms "5 s".
  return Fault(AgentFault::kTimeout,
               fmt::format("did not answer within {} s", (timeout.count() + 999) / 1000));
}

AgentResult<void> WriteAllBy(int fd, std::string_view data, Clock::time_point deadline,
                             std::chrono::milliseconds timeout) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE; MSG_DONTWAIT keeps each send
    // from blocking past the deadline.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      // A partial write drops what was sent and loops to send the rest.
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Unreachable("write", errno);
    if (auto w = WaitFor(fd, POLLOUT, deadline, timeout); !w) return w;
  }
  return {};
}

// Fill `out` (already sized) from `fd` by `deadline`.  An end of stream
// before that is a message cut short.
AgentResult<void> ReadFullBy(int fd, char* out, size_t size, Clock::time_point deadline,
                             std::chrono::milliseconds timeout) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, out + got, size - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    // An end of stream before `size` bytes counts as a truncated message, not as an unreachable
    // agent.
    if (n == 0) return Malformed("cut short");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Unreachable("read", errno);
    if (auto w = WaitFor(fd, POLLIN, deadline, timeout); !w) return w;
  }
  return {};
}

}  // namespace

std::string_view AgentSigAlg(const PublicKey& key) {
  // RSA keys always use rsa-sha2-512, whatever their table row names, matching the flag that Sign
  // sends.
  if (key.key_type().evp_id == EVP_PKEY_RSA) return "rsa-sha2-512";
  return key.key_type().sig_name;
}

AgentResult<AgentClient> AgentClient::Connect(const std::string& path,
                                              std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold a terminating NUL, so a path of exactly sizeof sun_path bytes is
  // rejected; addr was zeroed, so the memcpy leaves it terminated.
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    return Fault(AgentFault::kUnreachable, "is not reachable: not a socket path");
  std::memcpy(addr.sun_path, path.data(), path.size());
  // The socket is non-blocking so that the connect below can be bounded by WaitFor.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Unreachable("socket", errno);
  const auto deadline = Clock::now() + timeout;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Either errno means the connection is still pending; any other is final.
    if (errno != EAGAIN && errno != EINPROGRESS) return Unreachable("connect", errno);
    if (auto w = WaitFor(fd.get(), POLLOUT, deadline, timeout); !w)
      return std::unexpected(std::move(w).error());
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR carries the outcome of the pending connect once the socket is writable.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
      return Unreachable("connect", err);
  }
  return AgentClient(std::move(fd));
}

AgentResult<std::string> AgentClient::Exchange(std::string_view request,
                                               std::chrono::milliseconds timeout) {
  // The write and both reads share this one deadline, so a slow trickle of bytes cannot extend the
  // whole exchange.
  const auto deadline = Clock::now() + timeout;
  Writer framed;
  framed.String(request);
  if (auto w = WriteAllBy(fd_.get(), framed.data(), deadline, timeout); !w)
    return std::unexpected(std::move(w).error());
  char head[4];
  if (auto rd = ReadFullBy(fd_.get(), head, sizeof head, deadline, timeout); !rd)
    return std::unexpected(std::move(rd).error());
  // A failed read of the four bytes becomes 0 and falls into the empty-message check.
  const uint32_t len = Reader(std::string_view(head, 4)).U32().value_or(0);
  if (len == 0) return Malformed("an empty message");
  // The length is capped before anything is allocated, so an answer claiming 300000 bytes is
  // rejected without reading it.
  if (len > kAgentMaxMessage)
    return Malformed(
        fmt::format("a message of {} bytes, more than the {} allowed", len, kAgentMaxMessage));
  // The body is sized up front because ReadFullBy fills a buffer of known length.
  std::string body(len, '\0');
  if (auto rd = ReadFullBy(fd_.get(), body.data(), len, deadline, timeout); !rd)
    return std::unexpected(std::move(rd).error());
  return body;
}

AgentResult<std::vector<AgentIdentity>> AgentClient::List(std::chrono::milliseconds timeout) {
  // The request is the type byte alone, with no contents.
  const char request[] = {static_cast<char>(kRequestIdentities)};
  auto answer = Exchange(std::string_view(request, 1), timeout);
  if (!answer) return std::unexpected(std::move(answer).error());
  return ParseIdentitiesAnswer(*answer);
}

AgentResult<bool> AgentClient::Holds(const PublicKey& key, std::chrono::milliseconds timeout) {
  auto ids = List(timeout);
  if (!ids) return std::unexpected(std::move(ids).error());
  // Blobs are compared byte for byte; the comments play no part.
  for (const auto& id : *ids)
    if (id.blob == key.blob()) return true;
  return false;
}

AgentResult<std::string> AgentClient::Sign(const PublicKey& key, std::string_view data,
                                           std::chrono::milliseconds timeout) {
  Writer req;
  // The request holds the type, the key blob, the data, then the flags word.
  req.U8(kSignRequest)
      .String(key.blob())
      .String(data)
      .U32(key.key_type().evp_id == EVP_PKEY_RSA ? kRsaSha512Flag : 0);
  // The check runs on the request without its length prefix, the same size limit that Exchange
  // applies to answers.
  if (req.data().size() > kAgentMaxMessage) return Malformed("a request too long to send");
  auto answer = Exchange(req.data(), timeout);
  if (!answer) return std::unexpected(std::move(answer).error());
  auto sig = ParseSignResponse(*answer, AgentSigAlg(key));
  if (!sig) return sig;
  // Verifying catches a signature made by another key, or bytes that are not a valid signature;
  // the verifier's text is reported as a malformed answer.
  if (auto v = key.Verify(data, *sig); !v) return Malformed(v.error().text());
  return sig;
}

AgentResult<std::vector<AgentIdentity>> ParseIdentitiesAnswer(std::string_view msg) {
  auto body = Contents(msg, kIdentitiesAnswer, "list its keys", "the key list");
  if (!body) return std::unexpected(std::move(body).error());
  Reader r(*body);
  auto n = r.U32();
  if (!n) return Malformed("the key list is cut short");
  // The count is capped before the loop, so a huge claimed count fails at once.
  if (*n > kAgentMaxIdentities)
    return Malformed(fmt::format("{} keys, more than the {} allowed", *n, kAgentMaxIdentities));
  std::vector<AgentIdentity> out;
  for (uint32_t i = 0; i < *n; ++i) {
    auto blob = r.String();
    // The comment is read only after a blob; otherwise the failed blob is carried forward so that
    // one check covers both.
    auto comment = blob ? r.String() : blob;
    if (!blob || !comment) return Malformed("the key list is cut short");
    out.push_back({std::string(*blob), std::string(*comment)});
  }
  // Trailing bytes after the last identity make the whole answer malformed.
  if (!r.empty()) return Malformed("bytes after the key list");
  return out;
}

AgentResult<std::string> ParseSignResponse(std::string_view msg, std::string_view sig_alg) {
  auto body = Contents(msg, kSignResponse, "sign", "a signature");
  if (!body) return std::unexpected(std::move(body).error());
  Reader r(*body);
  auto sig = r.String();
  // The contents must be exactly one string, the signature blob.
  if (!sig || !r.empty()) return Malformed("a signature that does not parse");
  Reader s(*sig);
  auto alg = s.String();
  // The blob itself must be exactly two strings, the algorithm name and the signature bytes.
  if (!alg || !s.String() || !s.empty()) return Malformed("a signature that does not parse");
  if (*alg != sig_alg)
    return Malformed(fmt::format("a signature in {} instead of {}", Shown(*alg), sig_alg));
  // The whole blob is returned, algorithm name included.
  return std::string(*sig);
}

}  // namespace olvek::sshkey
