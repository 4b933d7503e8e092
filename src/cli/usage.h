// The main usage text.
#pragma once

#include <string>

namespace olvek::cli {

// The 17 lines of the main usage text, without a final line break.
std::string UsageText();

}  // namespace olvek::cli
