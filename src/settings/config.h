// The configuration file: five stored settings, read leniently, written
// atomically.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace olvek::settings {

struct Config {
  std::string url;
  std::string gate;
  std::string tenant;
  std::string ca;
  std::string key;
  bool operator==(const Config&) const = default;
};

// OLVEK_CONFIG, else $HOME/.olvek/config.json.
Result<std::string> ConfigPath();
// A missing file is an empty Config; any error leaves nothing half-read.
Result<Config> LoadConfig(const std::string& path);
Status SaveConfig(const std::string& path, const Config& c);
Result<Config> ConfigFromDisk();

// Decode the file's text by the reading rules (no path in the error).
Result<Config> DecodeConfig(std::string_view text);

// The file's bytes for `c`, without the final line feed.
std::string EncodeConfig(const Config& c);

}  // namespace olvek::settings
