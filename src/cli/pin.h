// The host CA pin: a private known-hosts file with one certificate-authority
// line that trusts the plane's host CA for every host.
#pragma once

#include <string>

#include "base/error.h"

namespace olvek::cli {

// Fetch the plane's host CA (without credentials) and write the pin file at
// `path`: "@cert-authority * <type> <base64>[ <comment>]\n", mode 0644,
// directory 0700.  A failure before the write leaves an earlier pin as it was.
Status WriteHostCAPin(const std::string& base_url, const std::string& path);

// The pin line for a host CA text in authorized_keys form.
Result<std::string> PinLine(std::string_view ca_text);

}  // namespace olvek::cli
