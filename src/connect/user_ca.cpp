#include "connect/user_ca.h"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/secret.h"
#include "base/strings.h"
#include "connect/keypair.h"
#include "sshkey/agent.h"
#include "sshkey/authorized_keys.h"
#include "sshkey/private_key.h"

namespace olvek::connect {
namespace {

// The user CA as its files show it: the key file's text (wiped when done)
// when there is one, the key when it needs no passphrase, and the public
// half as soon as it is known.
struct CAFile {
  std::string path;
  std::optional<Secret> text;
  std::optional<sshkey::PrivateKey> key;
  std::optional<sshkey::PublicKey> public_key;
};

std::unexpected<Error> ParseFailed(const std::string& path, const Error& cause) {
  return Fail(Error::Wrap(fmt::format("parse user CA {}: {}", path, cause.text()), cause));
}

// The key file that `ssh-add` wants for the CA named `ca_path`.
std::string PrivatePath(const std::string& ca_path) {
  return ca_path.ends_with(".pub") ? ca_path.substr(0, ca_path.size() - 4) : ca_path;
}

// Read the CA and everything its files tell without a passphrase.  With no
// file at `ca_path`, the ".pub" beside it stands for a CA whose private half
// lives elsewhere (an agent, a token).
Result<CAFile> ReadCA(const std::string& ca_path) {
  CAFile ca{ca_path, std::nullopt, std::nullopt, std::nullopt};
  auto raw = ReadFile(ca_path, kKeyFile);
  if (!raw) {
    if (!raw.error().Is(ErrKind::kNotFound)) return std::unexpected(std::move(raw).error());
    auto pub = ReadFile(ca_path + ".pub", kKeyFile);
    if (!pub)
      return Fail(Error::Wrap(
          fmt::format(
              "no user CA at {} — run 'olvek init', which offers to make one and register it",
              ca_path),
          raw.error()));
    auto ak = sshkey::ParseAuthorizedKeys(*pub);
    if (!ak) return ParseFailed(ca_path + ".pub", ak.error());
    ca.public_key = ak->key;
    return ca;
  }
  Secret text(std::move(*raw));
  auto key = sshkey::ParsePrivateKey(text.str());
  if (key) {
    ca.public_key = key->public_key();
    ca.key = std::move(*key);
  } else if (key.error().Is(ErrKind::kPassphraseMissing)) {
    if (auto clear = ProtectedPublicKey(ca_path, text.str())) ca.public_key = *clear;
  } else if (auto ak = sshkey::ParseAuthorizedKeys(text.str())) {
    ca.public_key = ak->key;  // a public key: the private half lives elsewhere
    return ca;
  } else {
    return ParseFailed(ca_path, key.error());
  }
  ca.text = std::move(text);
  return ca;
}

// Make sure `ca.key` is there, asking `ask` for the passphrase of a
// protected key.  A key that is not the public half already known (a stale
// ".pub") is refused: that half is the one the plane was given.
Status Unlock(CAFile& ca, const AskSecret& ask) {
  if (ca.key) return {};
  std::optional<Secret> pass;
  if (ask) {
    OLVEK_ASSIGN_OR_RETURN(pass, ask(fmt::format("passphrase for {}: ", ca.path)));
  }
  if (!pass)
    return Fail(
        fmt::format("user CA {} is passphrase-protected; run interactively to enter it", ca.path));
  auto key = sshkey::ParsePrivateKey(ca.text->str(), pass->str());
  if (!key) return ParseFailed(ca.path, key.error());
  if (ca.public_key && !(*ca.public_key == key->public_key()))
    return Fail(
        fmt::format("user CA {} is not the key in {}.pub — make {}.pub again with "
                    "'ssh-keygen -y -f {}'",
                    ca.path, ca.path, ca.path, ca.path));
  ca.public_key = key->public_key();
  ca.key = std::move(*key);
  return {};
}

// A Signer through the agent at `auth_sock` when it holds `ca`'s public
// half; else nullopt, and `note` says why in words for the error line.
std::optional<sshkey::Signer> AgentSigner(const CAFile& ca, const std::string& auth_sock,
                                          std::string& note) {
  const sshkey::PublicKey& key = *ca.public_key;
  if (auth_sock.empty()) {
    note = "SSH_AUTH_SOCK is not set, so no agent was asked";
    return std::nullopt;
  }
  if (key.type() == "ssh-dss") {
    note = "a DSA CA is never taken from an agent";
    return std::nullopt;
  }
  auto client = sshkey::AgentClient::Connect(auth_sock);
  if (!client) {
    note = fmt::format("the agent at SSH_AUTH_SOCK ({}) {}", auth_sock, client.error().text);
    return std::nullopt;
  }
  auto holds = client->Holds(key);
  if (!holds || !*holds) {
    note = holds
               ? fmt::format("the agent at SSH_AUTH_SOCK does not hold it ({})", key.Fingerprint())
               : "the agent at SSH_AUTH_SOCK " + holds.error().text;
    return std::nullopt;
  }
  auto agent = std::make_shared<sshkey::AgentClient>(std::move(*client));
  const std::string path = ca.path;
  return sshkey::Signer{
      key, [agent, key, path](std::string_view data) -> Result<std::string> {
        auto sig = agent->Sign(key, data);
        if (sig) return std::move(*sig);
        std::string line =
            fmt::format("user CA {}: the agent at SSH_AUTH_SOCK {}", path, sig.error().text);
        if (sig.error().fault == sshkey::AgentFault::kRefused)
          line += fmt::format(
              " — accept its confirmation prompt, or add the key again with 'ssh-add {}'",
              PrivatePath(path));
        return Fail(std::move(line));
      }};
}

}  // namespace

std::string AuthSock() { return Getenv("SSH_AUTH_SOCK"); }

Result<sshkey::PublicKey> CAPublicKey(const std::string& ca_path) {
  OLVEK_ASSIGN_OR_RETURN(CAFile ca, ReadCA(ca_path));
  if (!ca.public_key)
    return Fail(
        fmt::format("user CA {} is passphrase-protected and {}.pub is missing", ca_path, ca_path));
  return *ca.public_key;
}

Result<sshkey::Signer> LoadCA(const std::string& ca_path, const std::string& auth_sock,
                              const AskSecret& ask,
                              const std::function<Status(const sshkey::PublicKey&)>& guard) {
  OLVEK_ASSIGN_OR_RETURN(CAFile ca, ReadCA(ca_path));
  if (!ca.public_key) OLVEK_TRY(Unlock(ca, ask));
  OLVEK_TRY(guard(*ca.public_key));
  std::string note;
  if (auto agent = AgentSigner(ca, auth_sock, note)) return std::move(*agent);
  if (!ca.text)
    return Fail(fmt::format(
        "user CA {} has no private half here and {} — add the key to ssh-agent with 'ssh-add {}'",
        ca_path, note, PrivatePath(ca_path)));
  OLVEK_TRY(Unlock(ca, ask));
  return sshkey::KeySigner(*ca.key);
}

Result<CALocation> LocateCA(const std::string& ca_path, const std::string& auth_sock) {
  auto ca = ReadCA(ca_path);
  if (!ca) {
    if (ca.error().Is(ErrKind::kNotFound)) return CALocation{};
    return std::unexpected(std::move(ca).error());
  }
  CALocation loc;
  loc.public_key = ca->public_key;
  if (ca->public_key) {
    if (AgentSigner(*ca, auth_sock, loc.agent_note)) {
      loc.where = CAHalf::kAgent;
      loc.agent_note.clear();
      return loc;
    }
  }
  loc.where = ca->key ? CAHalf::kFile : ca->text ? CAHalf::kProtected : CAHalf::kMissing;
  return loc;
}

}  // namespace olvek::connect
