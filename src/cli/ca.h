// olvek ca upload: register a user CA public key with the plane.
#pragma once

#include <string>
#include <string_view>

#include "api/client/http.h"
#include "base/error.h"
#include "cli/command.h"

namespace olvek::cli {

inline constexpr std::string_view kCAUsage = "usage: olvek ca upload [<tenant>] <ca-public-key-file>";

// Read `pub_file`, check that it holds an SSH public key, send its whole text
// for `tenant` ("" for the token's own) and return the line to print:
// "registered user CA SHA256:... [for tenant T]".  The request goes over
// `http` (null: the process-wide transport).
Result<std::string> UploadUserCA(const std::string& base_url, const std::string& token,
                                 const std::string& tenant, const std::string& pub_file,
                                 api::HTTPClient* http = nullptr);

}  // namespace olvek::cli
