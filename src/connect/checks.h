// What may reach ssh and the shells it starts: checks of the resolved
// settings that name the setting to change, apart from the building of any
// command line.
#pragma once

#include <string_view>

#include "base/error.h"
#include "settings/env.h"

namespace olvek::connect {

// Refuse a gate that the shell of the proxy command would read as anything
// but one plain host:port word, naming where it came from.
Status CheckGate(const settings::Setting& gate);

// Refuse a gate or connect name of `resolved` that the shell of the proxy
// command would read as anything but one plain word, naming where the value
// came from.
Status CheckShellSafe(const settings::Settings& resolved, std::string_view vm);

// Refuse a tenant of `resolved` that is not a plain name: it becomes a host
// pattern of the ssh configuration.  The error names where it came from.
Status CheckTenant(const settings::Settings& resolved);

}  // namespace olvek::connect
