/*
 * Builds the effective settings. FromEnv loads the config through ConfigFromDisk, then takes each
 * setting from the first non-empty of its variable and its config field. Three paths fall back to
 * files under $HOME/.ssh.
 */
#include "cli/env.h"

#include "base/files.h"
#include "base/strings.h"
#include "cli/config.h"
#include "version/version.h"

namespace olvek::cli {

std::string firstNonEmpty(std::initializer_list<std::string> values) {
  for (const std::string& v : values)
    if (!v.empty()) return v;
  return {};
}

std::string SettingSource(const char* var) {
  // Only the variable is checked: an unset variable names the config file whether or not the file
  // holds the setting.
  return Getenv(var).empty() ? "the config file" : var;
}

Result<std::string> HomeDir() {
  std::string home = Getenv("HOME");
  if (home.empty()) return Fail("$HOME is not defined");
  return home;
}

Result<Env> FromEnv() {
  OLVEK_ASSIGN_OR_RETURN(Config c, ConfigFromDisk());
  Env e;
  // Only the URL has a built-in value: with OLVEK_URL empty and no "url" in the file,
  // kHostedPlaneURL is used.
  e.URL = firstNonEmpty({Getenv("OLVEK_URL"), c.URL, version::kHostedPlaneURL});
  e.Gate = firstNonEmpty({Getenv("OLVEK_GATE"), c.Gate});
  e.CA = firstNonEmpty({Getenv("OLVEK_CA"), c.CA});
  e.Tenant = firstNonEmpty({Getenv("OLVEK_TENANT"), c.Tenant});
  e.Key = firstNonEmpty({Getenv("OLVEK_KEY"), c.Key});
  // KnownHosts has no config field, so only OLVEK_KNOWN_HOSTS or the default sets it.
  e.KnownHosts = Getenv("OLVEK_KNOWN_HOSTS");
  // HOME is required even when all three paths are already set; without it FromEnv fails.
  OLVEK_ASSIGN_OR_RETURN(std::string home, HomeDir());
  if (e.CA.empty()) e.CA = JoinPath(home, ".ssh/olvek_user_ca");
  if (e.Key.empty()) e.Key = JoinPath(home, ".ssh/id_ed25519");
  if (e.KnownHosts.empty()) e.KnownHosts = JoinPath(home, ".ssh/olvek_known_hosts");
  return e;
}

}  // namespace olvek::cli
