// Settings with every field set to an example value, for the tests of what
// is built from them (plane resolution, the ssh argument vector).
#pragma once

#include "settings/env.h"

namespace olvek::testing {

inline settings::Env BaseEnv() {
  return settings::Env{.url = "https://plane.example",
                       .gate = "gate.example:2222",
                       .ca = "/home/u/.ssh/olvek_user_ca",
                       .tenant = "acme",
                       .key = "/home/u/.ssh/id_ed25519",
                       .known_hosts = "/home/u/.ssh/olvek_known_hosts"};
}

}  // namespace olvek::testing
