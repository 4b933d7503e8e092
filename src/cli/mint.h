// The user's key pair, public-key loading and certificate minting.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "sshkey/keys.h"

namespace olvek::cli {

// EnsureKeypair makes sure a private key exists at `keyPath`: when nothing
// is there (by a status that follows links) it generates an Ed25519 pair with
// NewEd25519Key and writes "olvek: generated SSH key at <path>" to standard
// error.  Anything already at the path, even a directory, counts as present;
// the ".pub" file is never looked at.  A key that another process created in
// between is no error and no notice.
Status EnsureKeypair(const std::string& key_path);

// NewEd25519Key writes a new Ed25519 pair: the unprotected OpenSSH private
// key at `path` (missing directories 0700, exclusive create 0600, never
// following a link there) and "ssh-ed25519 <base64>\n" at path + ".pub"
// (0644, replaced if present).  It returns the public key.  When only the
// ".pub" write fails the private key exists: the error is returned and, if
// `written` is given, *written is set to the new public key all the same.
// A private key whose write fails part-way is removed again, so it never
// blocks the next run.
Result<sshkey::PublicKey> NewEd25519Key(const std::string& path,
                                        sshkey::PublicKey* written = nullptr);

// UserPublicKey returns the public half of the private key file at `path`,
// never asking for a passphrase: a protected OpenSSH key gives the key it
// carries in clear, other protected forms fall back to path + ".pub".  Read
// failures pass unchanged (kind not_found stays reachable through every
// wrapping).
Result<sshkey::PublicKey> UserPublicKey(const std::string& path);

// Where MintCert talks to the user: the passphrase is read from `in` only
// when it is a terminal; the prompt and its line end go to `err`.
struct MintIO {
  int in = 0;
  int err = 2;
};

// MintCert signs a user certificate for the key at `keyPath` with the CA
// key at `caPath` (asking for the CA's passphrase when needed) and writes it
// to keyPath + "-cert.pub", mode 0644.  Principal "ubuntu", valid from 60 s
// before now to 1800 s after, the five default extensions, key id `keyId`.
Status MintCert(const std::string& ca_path, const std::string& key_path, const std::string& key_id);
Status MintCert(const std::string& ca_path, const std::string& key_path, const std::string& key_id,
                MintIO io);

// KeyID returns the user's login name, "@" and the host name.
std::string KeyID();

// The rule of KeyID over what the platform told: the passwd entry's name,
// the USER and HOME variables, and the host name (nullopt where the lookup
// failed).
std::string ComposeKeyID(const std::optional<std::string>& pw_name, const std::string& user_env,
                         const std::string& home_env, const std::optional<std::string>& host);

}  // namespace olvek::cli
