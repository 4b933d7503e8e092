// Effective settings: each from its OLVEK_* variable, else the configuration
// file, else a built-in default.
#pragma once

#include <initializer_list>
#include <string>

#include "base/error.h"
#include "base/secret.h"

namespace olvek::settings {

struct Env {
  std::string url;
  std::string gate;
  std::string ca;
  std::string tenant;
  std::string key;
  std::string known_hosts;
  bool operator==(const Env&) const = default;
};

Result<Env> FromEnv();

// The first of `values` that is not empty, else "".  No trimming.
std::string FirstNonEmpty(std::initializer_list<std::string> values);

// Where a setting that is set came from: `var` when that environment
// variable is set and not empty, else "the config file".
std::string SettingSource(const char* var);

// The personal access token from OLVEK_TOKEN ("" when unset).
Secret TokenFromEnv();

}  // namespace olvek::settings
