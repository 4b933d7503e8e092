// The ssh command line: the proxy hop through the gate, the pin, the key,
// and the connect name, each word quoted (connect/quote.h) as the program
// that reads it expects.  The values are checked before (connect/checks.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "settings/env.h"

namespace olvek::connect {

// The value of ssh's ProxyCommand option that runs the ssh at the absolute
// path `ssh` (the one olvek executes, not whatever the shell's PATH search
// finds) through the gate of `e` with its key and pin, asking the gate (-W)
// for the name as given (%n) at the destination's port (%p).
std::string ProxyCommand(const settings::Settings& e, std::string_view ssh);

// The argument vector for the ssh at `ssh` (first word "ssh").
std::vector<std::string> SSHArgv(const settings::Settings& e, std::string_view ssh,
                                 std::string_view vm, const std::vector<std::string>& extra);

}  // namespace olvek::connect
