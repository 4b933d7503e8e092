// The host CA pin: a private known-hosts file with one certificate-authority
// line that trusts the plane's host CA for every host.
#pragma once

#include <string>
#include <string_view>

#include "api/client/http.h"
#include "base/error.h"
#include "sshkey/keys.h"

namespace olvek::connect {

// Fetch the plane's host CA (without credentials, over `http`; null: the
// process-wide transport) and write the pin file at
// `path`: "@cert-authority * <type> <base64>[ <comment>]\n", directory
// 0700.  The file is replaced in one step, so no reader sees it empty or
// partial and a failure leaves an earlier pin as it was; a new file is 0644,
// an existing one keeps its mode less any write for group and others.
Status WriteHostCAPin(const std::string& base_url, const std::string& path,
                      api::HTTPClient* http = nullptr);

// The host CA of the first "@cert-authority <hosts> <key>" line of a
// known-hosts text; the error "no @cert-authority line" without one.
Result<sshkey::PublicKey> PinnedHostCA(std::string_view text);

// Whether the file at `path` holds a pin: a host CA that PinnedHostCA
// finds.  The error says what is wrong ("open P: no such file or
// directory", "P holds no host CA pin").
Status CheckPinFile(const std::string& path);

// The pin line for a host CA text in authorized_keys form.
Result<std::string> PinLine(std::string_view ca_text);

}  // namespace olvek::connect
