// Naming rules shared with the plane.
#pragma once

#include <string>
#include <string_view>

namespace olvek::names {

// The name by which the gate finds a VM: tenant, ".", VM name, joined as they
// are (no check, no case change, no trimming).
std::string ConnectName(std::string_view tenant, std::string_view name);

}  // namespace olvek::names
