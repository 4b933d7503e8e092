// Effective settings: each from its OLVEK_* variable, else the configuration
// file, else a built-in default.
#pragma once

#include <initializer_list>
#include <string>

#include "base/error.h"

namespace olvek::cli {

struct Env {
  std::string URL;
  std::string Gate;
  std::string CA;
  std::string Tenant;
  std::string Key;
  std::string KnownHosts;
  bool operator==(const Env&) const = default;
};

Result<Env> FromEnv();

// The first of `values` that is not empty, else "".  No trimming.
std::string firstNonEmpty(std::initializer_list<std::string> values);

// Where a setting that is set came from: `var` when that environment
// variable is set and not empty, else "the config file".
std::string SettingSource(const char* var);

// The home directory ($HOME), or the error "$HOME is not defined".
Result<std::string> HomeDir();

}  // namespace olvek::cli
