/*
 * Builds the main usage text as one string. The hosted domain from the version header is spliced
 * into the paragraph that explains how environment variables, the config file and the hosted
 * defaults override one another.
 */
#include "cli/usage.h"

#include "version/version.h"

namespace olvek::cli {

std::string UsageText() {
  // The literal is wrapped in std::string so that + can join it with kHostedDomain and the text
  // that follows. The result ends without a line break, so the caller decides how to end it.
  return std::string(
             "usage:\n"
             "  olvek init [--token <pat>]\n"
             "  olvek vm create --host <host-id> [options]\n"
             "  olvek ssh <vm> [ssh args / remote command...]\n"
             "  olvek ca upload [<tenant>] <ca-public-key-file>\n"
             "  olvek --version\n"
             "\n"
             "init is the guided first run: it proves a token, settles your tenant's SSH CA,\n"
             "and writes ~/.olvek/config.json, confirming every step before it acts.\n"
             "\n"
             "env: all optional \u2014 each OLVEK_* variable overrides the config file, which\n"
             "     overrides the hosted defaults at ") +
         version::kHostedDomain +
         ". init, vm create, and ca need\n"
         "     OLVEK_TOKEN (a PAT) unless one is given another way; ca's tenant is optional (argument,\n"
         "     else OLVEK_TENANT, else the token's own). OLVEK_TENANT disambiguates a user\n"
         "     CA registered in more than one tenant, and OLVEK_GATE pins the gate the\n"
         "     plane would otherwise name itself. OLVEK_CA, OLVEK_KEY, OLVEK_KNOWN_HOSTS\n"
         "     default under ~/.ssh; OLVEK_CONFIG moves the config file.";
}

}  // namespace olvek::cli
