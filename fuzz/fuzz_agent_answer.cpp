// ssh-agent's answers are hostile input: the input is everything an agent
// says on the socket, read by a client that first lists the keys and then
// asks for a signature.  Never a crash or a wait; no key list holds more than
// the bytes it came from; no answer is ever taken for a signature, since no
// input can sign for a key made here.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/files.h"
#include "base/scope.h"
#include "sshkey/agent.h"

namespace {

using namespace std::chrono_literals;
using olvek::sshkey::AgentClient;

const olvek::sshkey::PublicKey& Key() {
  static const olvek::sshkey::PublicKey kKey =
      olvek::sshkey::GenerateEd25519().value().public_key();
  return kKey;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto ids = olvek::sshkey::ParseIdentitiesAnswer(bytes)) {
    size_t held = 0;
    for (const auto& id : *ids) held += id.blob.size() + id.comment.size();
    if (held > size) abort();
  }
  (void)olvek::sshkey::ParseSignResponse(bytes, "ssh-ed25519");

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
  olvek::UniqueFd agent(sv[1]);
  if (olvek::WriteAll(agent.get(), bytes) != 0) abort();
  ::shutdown(agent.get(), SHUT_WR);
  AgentClient client{olvek::UniqueFd(sv[0])};
  (void)client.List(2s);
  if (client.Sign(Key(), "certificate body", 2s)) abort();
  return 0;
}
