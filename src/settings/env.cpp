/*
 * Resolves each setting by precedence: a non-empty OLVEK_* variable, then the config file's value,
 * then a default. Pick does the first two steps for one setting and records the source. FromEnv
 * fills the defaults afterwards and changes only the value, so a defaulted setting keeps kDefault.
 * Token reading follows the same rule that empty means unset.
 */
#include "settings/env.h"

#include "base/files.h"
#include "base/strings.h"
#include "settings/config.h"
#include "version/version.h"

namespace olvek::settings {
namespace {

constexpr Field kFields[] = {
    {"url", "OLVEK_URL", &Settings::url},
    {"gate", "OLVEK_GATE", &Settings::gate},
    {"tenant", "OLVEK_TENANT", &Settings::tenant},
    {"ca", "OLVEK_CA", &Settings::ca},
    {"key", "OLVEK_KEY", &Settings::key},
    {"known_hosts", "OLVEK_KNOWN_HOSTS", &Settings::known_hosts},
};

// The setting from `var` when that is set and not empty, else from the file.
Setting Pick(std::string_view var, const std::string& stored) {
  std::string env = Getenv(std::string(var).c_str());
  if (!env.empty()) return {std::move(env), Source::kEnv};
  if (!stored.empty()) return {stored, Source::kConfig};
  return {};
}

}  // namespace

std::span<const Field> Fields() { return kFields; }

std::string FirstNonEmpty(std::initializer_list<std::string> values) {
  for (const std::string& v : values)
    if (!v.empty()) return v;
  return {};
}

std::string Origin(const Setting& s, std::string_view var) {
  switch (s.source) {
    case Source::kEnv:
      return std::string(var);
    case Source::kConfig:
      return "the config file";
    case Source::kPlane:
      return "the plane";
    case Source::kDefault:
      break;
  }
  return "the default";
}

Token ReadToken(Secret flag) {
  // An empty --token falls through to OLVEK_TOKEN; the source then names that variable even when
  // it is unset.
  if (!flag.empty()) return {std::move(flag), "--token"};
  return {Secret(Getenv("OLVEK_TOKEN")), "OLVEK_TOKEN"};
}

Result<Secret> RequireToken() {
  Token t = ReadToken();
  if (t.secret.empty()) return Fail("set OLVEK_TOKEN (a personal access token)");
  return std::move(t.secret);
}

Result<Settings> FromEnv() {
  OLVEK_ASSIGN_OR_RETURN(Config c, ConfigFromDisk());
  Settings s;
  s.url = Pick("OLVEK_URL", c.url);
  s.gate = Pick("OLVEK_GATE", c.gate);
  s.ca = Pick("OLVEK_CA", c.ca);
  s.tenant = Pick("OLVEK_TENANT", c.tenant);
  s.key = Pick("OLVEK_KEY", c.key);
  // known_hosts has no config-file entry, so only its variable or the default can set it.
  s.known_hosts = Pick("OLVEK_KNOWN_HOSTS", "");
  // HomeDir is needed even when every setting came from a variable, so its failure fails FromEnv
  // as a whole.
  OLVEK_ASSIGN_OR_RETURN(std::string home, HomeDir());
  if (s.url.value.empty()) s.url.value = version::kHostedPlaneURL;
  if (s.ca.value.empty()) s.ca.value = JoinPath(home, ".ssh/olvek_user_ca");
  if (s.key.value.empty()) s.key.value = JoinPath(home, ".ssh/id_ed25519");
  if (s.known_hosts.value.empty()) s.known_hosts.value = JoinPath(home, ".ssh/olvek_known_hosts");
  return s;
}

}  // namespace olvek::settings
