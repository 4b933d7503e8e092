// Effective settings: each from its OLVEK_* variable, else the configuration
// file, else a built-in default; each knows which of these it came from.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"

namespace olvek::settings {

// Where a setting's value came from.
enum class Source {
  kDefault,  // built in (also: unset, when the value is empty)
  kEnv,      // its OLVEK_* variable
  kConfig,   // the configuration file
  kPlane,    // the plane's answer for the token (tenant and gate only)
};

struct Setting {
  std::string value;
  Source source = Source::kDefault;
  bool operator==(const Setting&) const = default;
};

struct Settings {
  Setting url;
  Setting gate;
  Setting ca;
  Setting tenant;
  Setting key;
  Setting known_hosts;
  bool operator==(const Settings&) const = default;
};

// One setting's name in a listing, its variable and its member, in the order
// a listing shows them.
struct Field {
  std::string_view name;
  std::string_view var;
  Setting Settings::* member;
};
std::span<const Field> Fields();

// The settings from the environment, the configuration file and the defaults.
Result<Settings> FromEnv();

// Where `s` came from, as an error or a listing names it: `var` itself, "the
// config file", "the plane" or "the default".
std::string Origin(const Setting& s, std::string_view var);

// The first of `values` that is not empty, else "".  No trimming.
std::string FirstNonEmpty(std::initializer_list<std::string> values);

// A personal access token and where it came from ("--token", "OLVEK_TOKEN").
struct Token {
  Secret secret;
  std::string_view source;
};

// The token given on the command line when not empty, else OLVEK_TOKEN's
// (empty when that is unset too).
Token ReadToken(Secret flag = Secret());

// OLVEK_TOKEN's token, or the error that says to set it.
Result<Secret> RequireToken();

}  // namespace olvek::settings
