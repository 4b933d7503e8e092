// The user CA in ssh-agent: minting through a real agent, the line when no
// private half can be had, and where LocateCA finds the private half.
#include "connect/user_ca.h"

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "connect/cert_guard.h"
#include "connect/keypair.h"
#include "connect/mint.h"
#include "mint_helpers.h"

namespace olvek::connect {
namespace {

namespace fs = std::filesystem;
using olvek::testing::Fixture;
using olvek::testing::ReadText;
using olvek::testing::RealAgent;
using olvek::testing::ShowCert;
using olvek::testing::TempDir;
using olvek::testing::WriteText;

// An asker that must not be asked.
AskSecret NoPrompt() {
  return [](std::string_view prompt) -> Result<std::optional<Secret>> {
    ADD_FAILURE() << "prompted: " << prompt;
    return std::nullopt;
  };
}

// The fixture `name` copied to `path`, with its ".pub" beside it.
void CopyCA(const std::string& name, const std::string& path) {
  fs::copy_file(Fixture(name).path, path, fs::copy_options::overwrite_existing);
  WriteText(path + ".pub", Fixture(name).line + "\n");
}

class AgentCA : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RealAgent::Available()) OLVEK_SKIP_OR_FAIL_MISSING("ssh-agent, ssh-add (openssh-client)");
    agent_.emplace(tmp_ / "agent.sock");
    ASSERT_TRUE(agent_->running());
    key_ = tmp_ / "id";
    ASSERT_TRUE(NewEd25519Key(key_));
  }
  TempDir tmp_;
  std::optional<RealAgent> agent_;
  std::string key_;
};

// The CA's private file is gone; the agent signs, and ssh-keygen shows that
// CA with the algorithm sshd accepts by default.
TEST_F(AgentCA, SignsWhenThePrivateFileIsGone) {
  static const struct {
    const char* fixture;
    const char* alg;
    bool name_the_pub;  // the CA setting names "ca.pub" itself
  } kCases[] = {
      {"openssh-plain-ed25519", "ssh-ed25519", false},
      {"openssh-plain-rsa", "rsa-sha2-512", false},
      {"openssh-plain-ecdsa384", "ecdsa-sha2-nistp384", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fixture);
    const std::string ca = tmp_ / (std::string("ca-") + c.fixture);
    CopyCA(c.fixture, ca);
    ASSERT_TRUE(agent_->Add(ca));
    fs::remove(ca);
    const std::string setting = c.name_the_pub ? ca + ".pub" : ca;
    auto st = MintCert(setting, key_, "k", NoPrompt(), agent_->sock());
    ASSERT_TRUE(st) << st.error().text();
    auto v = ShowCert(CertPathFor(key_));
    EXPECT_NE(v.signing_ca.find(Fixture(c.fixture).fingerprint), std::string::npos) << v.signing_ca;
    EXPECT_NE(v.signing_ca.find(std::string("(using ") + c.alg + ")"), std::string::npos)
        << v.signing_ca;
  }
}

// Added once with its passphrase, a protected CA signs without a prompt,
// though its file is still there.
TEST_F(AgentCA, AProtectedCAAddedOnceIsNeverAskedFor) {
  const std::string ca = tmp_ / "ca";
  CopyCA("openssh-aes256-ctr-ed25519", ca);
  ASSERT_TRUE(agent_->Add(ca, olvek::testing::kFixturePass));
  auto st = MintCert(ca, key_, "k", NoPrompt(), agent_->sock());
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_NE(ShowCert(CertPathFor(key_))
                .signing_ca.find(Fixture("openssh-aes256-ctr-ed25519").fingerprint),
            std::string::npos);
  auto loc = LocateCA(ca, agent_->sock());
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->where, CAHalf::kAgent);
}

// Without a private half anywhere: one line that says what the agent did
// and how to add the key; nothing written.
TEST_F(AgentCA, NoPrivateHalfIsOneLine) {
  const std::string ca = tmp_ / "ca";
  CopyCA("openssh-plain-ed25519", ca);
  fs::remove(ca);
  const std::string fp = Fixture("openssh-plain-ed25519").fingerprint;
  const std::string gone = tmp_ / "gone.sock";
  const std::string hint = " — add the key to ssh-agent with 'ssh-add " + ca + "'";
  const struct {
    const char* what;
    std::string sock, text;
  } cases[] = {
      {"SSH_AUTH_SOCK unset", "",
       "user CA " + ca +
           " has no private half here and SSH_AUTH_SOCK is not set, so no agent "
           "was asked" +
           hint},
      {"nobody at the socket", gone,
       "user CA " + ca + " has no private half here and the agent at SSH_AUTH_SOCK (" + gone +
           ") is not reachable: connect: no such file or directory" + hint},
      {"an agent without the key", agent_->sock(),
       "user CA " + ca +
           " has no private half here and the agent at SSH_AUTH_SOCK does not "
           "hold it (" +
           fp + ")" + hint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(CertPathFor(key_), "earlier\n");
    auto st = MintCert(ca, key_, "k", NoPrompt(), c.sock);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.text);
    EXPECT_EQ(ReadText(CertPathFor(key_)), "earlier\n");
    auto loc = LocateCA(ca, c.sock);
    ASSERT_TRUE(loc);
    EXPECT_EQ(loc->where, CAHalf::kMissing);
    ASSERT_TRUE(loc->public_key);
    EXPECT_EQ(loc->public_key->Fingerprint(), fp);
  }
}

// An agent without the key, or one that cannot be reached, leaves the key
// file to sign as it always has.
TEST_F(AgentCA, TheFileSignsWhenTheAgentCannot) {
  static const struct {
    const char* fixture;
    CAHalf where;
  } kCases[] = {
      {"openssh-plain-ecdsa256", CAHalf::kFile},
      {"openssh-aes256-ctr-ed25519", CAHalf::kProtected},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fixture);
    const std::string ca = tmp_ / "ca";
    CopyCA(c.fixture, ca);
    for (const std::string& sock : {agent_->sock(), std::string(tmp_ / "gone.sock")}) {
      auto loc = LocateCA(ca, sock);
      ASSERT_TRUE(loc);
      EXPECT_EQ(loc->where, c.where);
    }
    if (c.where == CAHalf::kFile) {
      auto st = MintCert(ca, key_, "k", NoPrompt(), agent_->sock());
      EXPECT_TRUE(st) << st.error().text();
    }
  }
}

TEST(LocateCA, NoCAAtAll) {
  TempDir tmp;
  auto loc = LocateCA(tmp / "none", "");
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->where, CAHalf::kMissing);
  EXPECT_FALSE(loc->public_key);
}

}  // namespace
}  // namespace olvek::connect
