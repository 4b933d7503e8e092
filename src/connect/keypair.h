// The user's key pair: generated when missing, its public half read without
// a passphrase.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "sshkey/keys.h"

namespace olvek::connect {

// EnsureKeypair makes sure a private key exists at `key_path`: when nothing
// is there (by a status that follows links) it generates an Ed25519 pair with
// NewEd25519Key and returns true, so that the caller can tell the user.
// Anything already at the path, even a directory, counts as present; the
// ".pub" file is never looked at.  A key that another process created in
// between is no error, and false: that process's pair is the one used, and
// its ".pub" stays as it wrote it.
Result<bool> EnsureKeypair(const std::string& key_path);

// CheckPrivateHalf refuses a key path where nothing is (by a status that
// follows links) while key_path + ".pub" or key_path + "-cert.pub" is there:
// the private half lives elsewhere (an agent, a password manager), and a
// new pair would overwrite the public half and orphan its certificate.  The
// error names the file and points to OLVEK_KEY.  Otherwise true when the
// private key is there, false when there is no key at all.  Reading only.
Result<bool> CheckPrivateHalf(const std::string& key_path);

// NewEd25519Key writes a new Ed25519 pair: the unprotected OpenSSH private
// key at `path` (missing directories 0700, mode 0600, created with
// WriteFileExclusive: the path holds the whole key or nothing, and never
// anything but what was there before) and then "ssh-ed25519 <base64>\n" at
// path + ".pub" (0644 when new, replaced in one step).  When something is at
// `path` already (another process's new key, say) the error has kind
// already_exists and no ".pub" is written.  It returns the public key.  When
// only the ".pub" write fails the private key exists: the error is returned
// and, if `written` is given, *written is set to the new public key all the
// same.
Result<sshkey::PublicKey> NewEd25519Key(const std::string& path,
                                        sshkey::PublicKey* written = nullptr);

// UserPublicKey returns the public half of the private key file at `path`,
// never asking for a passphrase: a protected OpenSSH key gives the key it
// carries in clear, other protected forms fall back to path + ".pub".  Read
// failures pass unchanged (kind not_found stays reachable through every
// wrapping).
Result<sshkey::PublicKey> UserPublicKey(const std::string& path);

// UserPublicBlob returns the public-key blob of the private key file at
// `path`, the same blob as UserPublicKey(path)->blob().  An OpenSSH key
// gives it as bytes, without building a libcrypto key (PublicBlobInClear);
// other forms go through UserPublicKey's reading.
Result<std::string> UserPublicBlob(const std::string& path);

// The public half of the passphrase-protected key at `path` whose text is
// `text`, as UserPublicKey finds it: the key an OpenSSH container carries in
// clear, else path + ".pub".
Result<sshkey::PublicKey> ProtectedPublicKey(const std::string& path, std::string_view text);

}  // namespace olvek::connect
