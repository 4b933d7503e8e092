// olvek vm create: create one VM on a host through the plane.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "api/types/types.h"
#include "base/error.h"
#include "cli/command.h"

namespace olvek::cli {

// The usage text of "vm" and "vm create": help, and the text of every usage
// error of both.  No final line break.
extern const std::string_view kVmUsage;

// The words after "vm create".
Status VmCreateCommand(const Words& words, Io& io);

// Parse the value of a numeric option as a signed 64-bit decimal integer
// (optional sign, digits only).  Fails with "<option> must be an integer:
// parsing "<value>": invalid syntax" (or ": value out of range").
Result<int64_t> ParseVMNumber(std::string_view option, std::string_view value);

}  // namespace olvek::cli
