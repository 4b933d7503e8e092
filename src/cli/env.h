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

// The home directory ($HOME), or the error "$HOME is not defined".
Result<std::string> HomeDir();

}  // namespace olvek::cli
