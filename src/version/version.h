// The build's version string and the hosted-service build settings.
#pragma once

#include "version/hosted.h"

namespace olvek::version {
inline constexpr char kVersion[] = "v0.0.9-pre.1";
}  // namespace olvek::version
