// authorized_keys text (sshd(8) AUTHORIZED_KEYS FILE FORMAT): one key a line,
// an optional options field, the key type word, the base64 blob, a comment.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "sshkey/keys.h"

namespace olvek::sshkey {

struct AuthorizedKey {
  PublicKey key;
  std::string comment;  // the rest of the line after the blob, trimmed; inner blanks kept
  std::string options;  // the options field as written, or ""
};

// Return the first key of authorized_keys `text`.  Lines are taken in order;
// each is cut at its first CR and trimmed; empty lines and lines that begin
// with "#" are skipped; a line holds a key when it is [options] type word,
// blank or tab, base64 blob whose own type is that word, [comment].  Lines
// that do not are passed over.  Without any key the error is "no key found".
Result<AuthorizedKey> ParseAuthorizedKeys(std::string_view text);

}  // namespace olvek::sshkey
