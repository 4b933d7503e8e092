// The host CA pin: a private known-hosts file with one certificate-authority
// line that trusts the plane's host CA for every host.
#pragma once

#include <string>

#include "api/client/http.h"
#include "base/error.h"

namespace olvek::connect {

// Fetch the plane's host CA (without credentials, over `http`; null: the
// process-wide transport) and write the pin file at
// `path`: "@cert-authority * <type> <base64>[ <comment>]\n", mode 0644,
// directory 0700.  A failure before the write leaves an earlier pin as it was.
Status WriteHostCAPin(const std::string& base_url, const std::string& path,
                      api::HTTPClient* http = nullptr);

// The pin line for a host CA text in authorized_keys form.
Result<std::string> PinLine(std::string_view ca_text);

}  // namespace olvek::connect
