// The user CA: its public half from the files, its private half from
// ssh-agent or from the key file.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/term.h"
#include "sshkey/cert.h"
#include "sshkey/keys.h"

namespace olvek::connect {

// The agent socket ssh uses: SSH_AUTH_SOCK, "" when unset.
std::string AuthSock();

// The public half of the user CA at `ca_path`, from files only and without
// a passphrase: the file itself when it holds a public key, the public half
// of an unprotected key, the one an OpenSSH container carries in clear, else
// ca_path + ".pub" (also when ca_path itself is missing).  No CA at either
// path is the "no user CA at ..." error of kind not_found.
Result<sshkey::PublicKey> CAPublicKey(const std::string& ca_path);

// LoadCA returns the user CA at `ca_path` as a Signer, in a straight line:
//  1. its public half, as CAPublicKey finds it (only a protected key whose
//     public half is nowhere in clear is unlocked for it, asking `ask`);
//  2. `guard` on that half, whose failure is returned;
//  3. the private half: the agent at `auth_sock` when it holds that key (the
//     key file is not opened, no passphrase asked), else the key file,
//     asking `ask` for its passphrase when it is protected.
// With neither, one line says so: whether an agent was asked and what it
// said, and how to add the key.  An agent that holds the key but refuses to
// sign or answers garbage or nothing in time fails when the Signer signs,
// also in one line; so does one that fails to list its keys when there is no
// key file to fall back to.
Result<sshkey::Signer> LoadCA(const std::string& ca_path, const std::string& auth_sock,
                              const AskSecret& ask,
                              const std::function<Status(const sshkey::PublicKey&)>& guard);

// Where the private half of the user CA lives.
enum class CAHalf {
  kFile,       // an unprotected key file
  kProtected,  // a key file that needs its passphrase
  kAgent,      // the agent at SSH_AUTH_SOCK holds it (it wins over a file)
  kMissing,    // nowhere that olvek can reach
};

struct CALocation {
  CAHalf where = CAHalf::kMissing;
  // The CA's public key; nullopt when there is no CA at all, or when a
  // protected key without its public half in clear hides it.
  std::optional<sshkey::PublicKey> public_key;
  // When the agent was asked and could not serve: why, as the line of
  // LoadCA says it ("SSH_AUTH_SOCK is not set, ..."); else "".
  std::string agent_note;
};

// LocateCA tells where the private half of the user CA at `ca_path` lives,
// asking the agent at `auth_sock` first.  It never prompts, never unlocks
// and never writes.  It fails only for a file that is there but cannot be
// read, or holds no key.
Result<CALocation> LocateCA(const std::string& ca_path, const std::string& auth_sock);

}  // namespace olvek::connect
