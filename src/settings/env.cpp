#include "settings/env.h"

#include "base/files.h"
#include "base/strings.h"
#include "settings/config.h"
#include "version/version.h"

namespace olvek::settings {

std::string FirstNonEmpty(std::initializer_list<std::string> values) {
  for (const std::string& v : values)
    if (!v.empty()) return v;
  return {};
}

std::string SettingSource(const char* var) { return Getenv(var).empty() ? "the config file" : var; }

Secret TokenFromEnv() { return Secret(Getenv("OLVEK_TOKEN")); }

Result<Env> FromEnv() {
  OLVEK_ASSIGN_OR_RETURN(Config c, ConfigFromDisk());
  Env e;
  e.url = FirstNonEmpty({Getenv("OLVEK_URL"), c.url, version::kHostedPlaneURL});
  e.gate = FirstNonEmpty({Getenv("OLVEK_GATE"), c.gate});
  e.ca = FirstNonEmpty({Getenv("OLVEK_CA"), c.ca});
  e.tenant = FirstNonEmpty({Getenv("OLVEK_TENANT"), c.tenant});
  e.key = FirstNonEmpty({Getenv("OLVEK_KEY"), c.key});
  e.known_hosts = Getenv("OLVEK_KNOWN_HOSTS");
  OLVEK_ASSIGN_OR_RETURN(std::string home, HomeDir());
  if (e.ca.empty()) e.ca = JoinPath(home, ".ssh/olvek_user_ca");
  if (e.key.empty()) e.key = JoinPath(home, ".ssh/id_ed25519");
  if (e.known_hosts.empty()) e.known_hosts = JoinPath(home, ".ssh/olvek_known_hosts");
  return e;
}

}  // namespace olvek::settings
