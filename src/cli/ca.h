// olvek ca upload: register a user CA public key with the plane.
#pragma once

#include <string>
#include <string_view>

#include "api/client/client.h"
#include "base/error.h"
#include "cli/command.h"

namespace olvek::cli {

inline constexpr std::string_view kCAUsage =
    "usage: olvek ca upload [<tenant>] <ca-public-key-file>";

// Read `pub_file`, check that it holds an SSH public key and no private
// key, send the first key's line (type, blob and comment; no options, no
// other line) for `tenant` ("" for the token's own) through `plane` and
// return the line to print: "registered user CA SHA256:... [for tenant T]".
Result<std::string> UploadUserCA(const api::Client& plane, const std::string& tenant,
                                 const std::string& pub_file);

// Refuse the text of a public-key file (at `path`) that holds a private key
// as well: a line (ended by LF, CR or CR LF) that begins a private key in
// PEM, PKCS #8, OpenSSH or SSH2 armour ("BEGIN ... PRIVATE KEY"), or a PuTTY
// key file, wherever in the line it stands.  The plane must never see one.
Status RefusePrivateKey(std::string_view path, std::string_view text);

}  // namespace olvek::cli
