// The agent client against a real ssh-agent, and against scripted agents
// that answer what no real one would.
#include "sshkey/agent.h"

#include <sys/socket.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "keytools.h"
#include "sshkey/authorized_keys.h"
#include "sshkey/wire.h"

namespace olvek::sshkey {
namespace {

using olvek::testing::Fixture;
using olvek::testing::RealAgent;
using olvek::testing::RunCmd;
using olvek::testing::ShellQuote;
using olvek::testing::TempDir;
using namespace std::chrono_literals;
using namespace std::string_literals;

// The public key of the fixture `name`.
Result<PublicKey> FixtureKey(const std::string& name) {
  // Fixture(name).line is parsed as an authorized_keys line to get its public key.
  auto ak = ParseAuthorizedKeys(Fixture(name).line);
  if (!ak) return std::unexpected(ak.error());
  return ak->key;
}

TEST(AgentClient, ListsAndSignsWithARealAgent) {
  if (!RealAgent::Available()) OLVEK_SKIP_OR_FAIL_MISSING("ssh-agent, ssh-add (openssh-client)");
  TempDir tmp;
  const std::string sock = tmp / "agent.sock";
  // The agent listens on a socket in the temporary directory, so no agent already running for the
  // user is involved.
  RealAgent agent(sock);
  ASSERT_TRUE(agent.running());
  static const struct {
    const char* fixture;
    const char* sig_alg;
  } kCases[] = {
      {"openssh-plain-ed25519", "ssh-ed25519"},
      {"openssh-plain-rsa", "rsa-sha2-512"},  // never SHA-1, and not the file CA's SHA-256
      {"openssh-plain-ecdsa256", "ecdsa-sha2-nistp256"},
      {"openssh-plain-ecdsa384", "ecdsa-sha2-nistp384"},
      {"openssh-plain-ecdsa521", "ecdsa-sha2-nistp521"},
  };
  // All five keys are added before any check, so each Holds call searches a list that holds every
  // key.
  for (const auto& c : kCases) ASSERT_TRUE(agent.Add(Fixture(c.fixture).path)) << c.fixture;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fixture);
    auto key = FixtureKey(c.fixture);
    ASSERT_TRUE(key);
    auto client = AgentClient::Connect(sock);
    ASSERT_TRUE(client) << client.error().text;
    auto holds = client->Holds(*key);
    // Both conditions are needed: the query must succeed, and the key must be found.
    ASSERT_TRUE(holds && *holds);
    // The client checks the signature against the key before returning it.
    auto sig = client->Sign(*key, "to be signed");
    ASSERT_TRUE(sig) << sig.error().text;
    Reader r(*sig);
    // The signature starts with its algorithm name. For RSA the client must have asked for
    // rsa-sha2-512.
    EXPECT_EQ(r.String().value(), c.sig_alg);
  }
  auto other = GenerateEd25519();
  ASSERT_TRUE(other);
  auto client = AgentClient::Connect(sock);
  ASSERT_TRUE(client);
  // A freshly generated key was never added, so Holds answers false rather than an error.
  auto holds = client->Holds(other->public_key());
  ASSERT_TRUE(holds);
  EXPECT_FALSE(*holds);
}

TEST(AgentClient, NobodyListening) {
  TempDir tmp;
  auto client = AgentClient::Connect(tmp / "none.sock");
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().fault, AgentFault::kUnreachable);
  // With no socket file, the connect error's errno text is reported as kUnreachable.
  EXPECT_EQ(client.error().text, "is not reachable: connect: no such file or directory");
}

// The framing of one message: its length, then the bytes.
std::string Framed(std::string_view body) { return Writer().String(body).Take(); }

// A bare length field, for frames whose stated length disagrees with the bytes that follow.
std::string U32(uint32_t v) { return Writer().U32(v).Take(); }

// A client on one end of a socket pair whose other end has already said
// `answer` and then hung up (or stays open, with `hang_up` false).
struct Scripted {
  explicit Scripted(const std::string& answer, bool hang_up = true) {
    int sv[2];
    // SOCK_CLOEXEC keeps these descriptors out of any child the test process starts.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // The struct owns the peer end, so with hang_up false the connection stays open, and silent,
    // for the life of the Scripted.
    peer = UniqueFd(sv[1]);
    // The whole answer is written before the client sends anything; the answers here are small
    // enough for the socket buffer.
    EXPECT_EQ(WriteAll(sv[1], answer), 0);
    // SHUT_WR lets the client read the answer and then end-of-file, while the peer descriptor
    // stays open.
    if (hang_up) ::shutdown(sv[1], SHUT_WR);
    client.emplace(UniqueFd(sv[0]));
  }
  UniqueFd peer;
  std::optional<AgentClient> client;
};

TEST(AgentClient, ScriptedAnswersToAList) {
  // Message type 12 ("\x0c"), a count of one, then one identity with blob "blob" and comment "c".
  // one_key.substr(5) drops the type byte and the count, leaving the bare identity for the "fewer
  // keys" case.
  const std::string one_key = "\x0c" + U32(1) + Writer().String("blob").String("c").Take();
  static const struct {
    const char* what;
    std::string answer;
    std::optional<AgentFault> fault;  // nullopt: one identity "blob"
    std::string text;
  } kCases[] = {
      {"one key", Framed(one_key), std::nullopt, ""},
      {"failure", Framed("\x05"), AgentFault::kRefused, "refused to list its keys"},
      {"extension failure", Framed("\x1c"), AgentFault::kRefused, "refused to list its keys"},
      {"nothing at all", "", AgentFault::kMalformed, "sent a malformed answer: cut short"},
      {"length cut short", "\0\0"s, AgentFault::kMalformed, "sent a malformed answer: cut short"},
      {"body cut short", U32(40) + one_key, AgentFault::kMalformed,
       "sent a malformed answer: cut short"},
      {"empty message", U32(0), AgentFault::kMalformed,
       "sent a malformed answer: an empty message"},
      {"over the cap, refused before it is read", U32(0x7fffffff) + one_key, AgentFault::kMalformed,
       "sent a malformed answer: a message of 2147483647 bytes, more than the 262144 allowed"},
      {"one past the cap", U32(kAgentMaxMessage + 1), AgentFault::kMalformed,
       "sent a malformed answer: a message of 262145 bytes, more than the 262144 allowed"},
      {"another message type", Framed("\x0e" + Writer().String("sig").Take()),
       AgentFault::kMalformed,
       "sent a malformed answer: message type 14 where the key list was due"},
      {"more keys than allowed", Framed("\x0c" + U32(kAgentMaxIdentities + 1)),
       AgentFault::kMalformed, "sent a malformed answer: 2049 keys, more than the 2048 allowed"},
      {"fewer keys than counted", Framed("\x0c" + U32(2) + one_key.substr(5)),
       AgentFault::kMalformed, "sent a malformed answer: the key list is cut short"},
      {"bytes after the list", Framed(one_key + "x"), AgentFault::kMalformed,
       "sent a malformed answer: bytes after the key list"},
  };
  // Each case gets a fresh socket pair, and List is given 2 s, so a case that runs short of bytes
  // ends at end-of-file, not at the timeout.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Scripted s(c.answer);
    auto ids = s.client->List(2s);
    if (!c.fault) {
      ASSERT_TRUE(ids) << ids.error().text;
      ASSERT_EQ(ids->size(), 1u);
      EXPECT_EQ((*ids)[0].blob, "blob");
      continue;
    }
    ASSERT_FALSE(ids);
    EXPECT_EQ(ids.error().fault, *c.fault);
    EXPECT_EQ(ids.error().text, c.text);
  }
}

TEST(AgentClient, AnAgentThatNeverAnswersTimesOut) {
  // No bytes and no end-of-file: only the time limit can end the read.
  Scripted s("", /*hang_up=*/false);
  const auto start = std::chrono::steady_clock::now();
  auto ids = s.client->List(300ms);
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().fault, AgentFault::kTimeout);
  EXPECT_EQ(ids.error().text, "did not answer within 1 s");
  // The whole test must stay well under 10 s, so the limit is enforced rather than waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "bounded, not a hang";
  // Half an answer and then silence is no better.
  Scripted half(U32(20) + "\x0c", /*hang_up=*/false);
  // The frame announces 20 bytes but only 1 arrives, so the client waits for more until the limit.
  auto more = half.client->List(300ms);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().fault, AgentFault::kTimeout);
}

TEST(AgentClient, ScriptedAnswersToASignRequest) {
  auto ed = GenerateEd25519();
  ASSERT_TRUE(ed);
  const std::string data = "certificate body";
  const std::string good = ed->Sign(data).value();
  std::string flipped = good;
  // Flipping the lowest bit of the last byte keeps the signature's shape and size but breaks
  // verification.
  flipped.back() ^= 1;
  // Frames a type-14 reply ("\x0e") holding the signature as one string.
  auto response = [](const std::string& sig) {
    return Framed("\x0e" + Writer().String(sig).Take());
  };
  auto rsa = FixtureKey("openssh-plain-rsa");
  ASSERT_TRUE(rsa);
  static const struct {
    const char* what;
    bool rsa;
    std::string answer;
    std::optional<AgentFault> fault;
    std::string text;
  } kCases[] = {
      {"a good signature", false, response(good), std::nullopt, ""},
      {"refused (a declined confirmation)", false, Framed("\x05"), AgentFault::kRefused,
       "refused to sign"},
      {"a signature that does not verify", false, response(flipped), AgentFault::kMalformed,
       "sent a malformed answer: a signature that does not verify"},
      {"an Ed25519 signature of the wrong size", false,
       response(Writer().String("ssh-ed25519").String("short").Take()), AgentFault::kMalformed,
       "sent a malformed answer: an Ed25519 signature is not 64 bytes"},
      {"another key's algorithm", false, response(Writer().String("ssh-rsa").String("x").Take()),
       AgentFault::kMalformed,
       "sent a malformed answer: a signature in \"ssh-rsa\" instead of ssh-ed25519"},
      {"RSA answered with SHA-1", true, response(Writer().String("ssh-rsa").String("x").Take()),
       AgentFault::kMalformed,
       "sent a malformed answer: a signature in \"ssh-rsa\" instead of rsa-sha2-512"},
      {"bytes after the signature", false, Framed("\x0e" + Writer().String(good).Take() + "z"),
       AgentFault::kMalformed, "sent a malformed answer: a signature that does not parse"},
      {"a key list instead", false, Framed("\x0c" + U32(0)), AgentFault::kMalformed,
       "sent a malformed answer: message type 12 where a signature was due"},
  };
  // The "bytes after the signature" case puts a stray byte inside the frame after the signature
  // string, and the client reports the whole signature as one that does not parse.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Scripted s(c.answer);
    // Only the RSA rows sign for the fixture key, so their answer is refused on its algorithm name
    // alone, before any check of the signature bytes.
    auto sig = s.client->Sign(c.rsa ? *rsa : ed->public_key(), data, 2s);
    if (!c.fault) {
      ASSERT_TRUE(sig) << sig.error().text;
      // A good answer is returned byte for byte as the locally made signature.
      EXPECT_EQ(*sig, good);
      continue;
    }
    ASSERT_FALSE(sig);
    EXPECT_EQ(sig.error().fault, *c.fault);
    EXPECT_EQ(sig.error().text, c.text);
  }
}

}  // namespace
}  // namespace olvek::sshkey
