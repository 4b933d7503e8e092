// Which plane and gate a connection goes through: the hosted plane's known
// gate, a gate pinned in the settings, or the one the plane names for the
// token.
#pragma once

#include <string>
#include <string_view>

#include "api/client/http.h"
#include "base/error.h"
#include "settings/env.h"

namespace olvek::settings {

// True when `url`, after removing at most one trailing "/", is the hosted
// plane's URL byte for byte.
bool IsHostedPlane(std::string_view url);

// The gate to use: `named` when not empty; else the hosted gate on the
// hosted plane; else the no-gate error naming `url` as passed.
Result<std::string> GateFor(std::string_view named, std::string_view url);

// Settle tenant and gate of `s` from the settings, the hosted plane's known
// gate (source kDefault) or the identity of OLVEK_TOKEN (asked over `http`;
// null: the process-wide transport; source kPlane).
Result<Settings> ResolvePlane(Settings s, api::HTTPClient* http = nullptr);

}  // namespace olvek::settings
