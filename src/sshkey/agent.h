// A client of ssh-agent (draft-miller-ssh-agent): list the keys an agent
// holds and ask it to sign with one of them.  Every answer is read within a
// deadline and a length cap, and checked field by field before it is used; a
// signature is verified against the key before it is handed on.  Nothing
// secret crosses this protocol: the private half stays in the agent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/scope.h"
#include "sshkey/keys.h"

namespace olvek::sshkey {

// The longest message taken from an agent (OpenSSH's own limit), and the
// most identities one answer may list.
inline constexpr size_t kAgentMaxMessage = 256 * 1024;
inline constexpr uint32_t kAgentMaxIdentities = 2048;

// How long an agent may take: listing is instant for every agent; signing
// may wait for a confirmation (ssh-add -c) or a hardware token.
inline constexpr std::chrono::milliseconds kAgentListTimeout{5000};
inline constexpr std::chrono::milliseconds kAgentSignTimeout{60000};

// Why a conversation with an agent failed.
enum class AgentFault {
  kUnreachable,  // no socket, or nobody listening
  kTimeout,      // no whole answer within the deadline
  kRefused,      // the agent answered SSH_AGENT_FAILURE
  kMalformed,    // an answer that breaks the protocol (cut short, too long, garbage)
};

struct AgentError {
  AgentFault fault;
  std::string text;  // what the agent did, to follow "the agent ": "did not answer within 5 s"
};

template <class T>
using AgentResult = std::expected<T, AgentError>;

// One identity of an agent: its public key blob and comment.
struct AgentIdentity {
  std::string blob;
  std::string comment;
};

class AgentClient {
 public:
  // Connect to the agent listening on the unix socket `path`.
  static AgentResult<AgentClient> Connect(const std::string& path,
                                          std::chrono::milliseconds timeout = kAgentListTimeout);
  // Talk over `fd`, a connected stream socket, which the client now owns.
  explicit AgentClient(UniqueFd fd) : fd_(std::move(fd)) {}

  // The identities the agent holds.
  AgentResult<std::vector<AgentIdentity>> List(
      std::chrono::milliseconds timeout = kAgentListTimeout);
  // True when the agent holds `key`.
  AgentResult<bool> Holds(const PublicKey& key,
                          std::chrono::milliseconds timeout = kAgentListTimeout);
  // Ask the agent to sign `data` with `key` and return the SSH signature
  // blob.  An RSA key is asked for "rsa-sha2-512"; every other type for the
  // signature algorithm of its table row.  An answer in another algorithm,
  // or one that does not parse as a signature of that algorithm, is
  // malformed.
  AgentResult<std::string> Sign(const PublicKey& key, std::string_view data,
                                std::chrono::milliseconds timeout = kAgentSignTimeout);

 private:
  // Send `request` (type byte and contents; the length is added) and return
  // the answer's type byte and contents.
  AgentResult<std::string> Exchange(std::string_view request, std::chrono::milliseconds timeout);

  UniqueFd fd_;
};

// The readers of the two answers, on the message after its length: the
// identities of an SSH_AGENT_IDENTITIES_ANSWER, and the signature blob of an
// SSH_AGENT_SIGN_RESPONSE in the algorithm `sig_alg`.
AgentResult<std::vector<AgentIdentity>> ParseIdentitiesAnswer(std::string_view msg);
AgentResult<std::string> ParseSignResponse(std::string_view msg, std::string_view sig_alg);

// The signature algorithm asked of an agent for `key`.
std::string_view AgentSigAlg(const PublicKey& key);

}  // namespace olvek::sshkey
