// Settings with every field set to an example value, for the tests of what
// is built from them (plane resolution, the ssh argument vector).
#pragma once

#include "settings/env.h"

namespace olvek::testing {

inline settings::Settings BaseEnv() {
  using settings::Source;
  return settings::Settings{.url = {"https://plane.example", Source::kConfig},
                            .gate = {"gate.example:2222", Source::kConfig},
                            .ca = {"/home/u/.ssh/olvek_user_ca", Source::kDefault},
                            .tenant = {"acme", Source::kConfig},
                            .key = {"/home/u/.ssh/id_ed25519", Source::kDefault},
                            .known_hosts = {"/home/u/.ssh/olvek_known_hosts", Source::kDefault}};
}

}  // namespace olvek::testing
