// `olvek init`, the guided first run: prove a token against the plane, settle
// the tenant's user CA, write the configuration file.  Every step reports
// what it found and asks before it acts; the token is never stored.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "api/client/http.h"
#include "api/types/types.h"
#include "base/error.h"
#include "base/secret.h"
#include "cli/prompter.h"
#include "settings/config.h"
#include "settings/env.h"
#include "sshkey/keys.h"

namespace olvek::cli {

inline constexpr std::string_view kInitUsage = "usage: olvek init [--token <pat>]";

// Run the three steps with answers from descriptor `in` and the
// conversation on `out`.  `token` is the one given on the command line, or
// empty.  `http` is the transport of the plane's requests (null: the
// process-wide one).
Status GuidedInit(const settings::Settings& e, const std::string& cfg_path, Secret token, int in,
                  std::ostream& out, api::HTTPClient* http = nullptr);

// Step 1: the identity of the token, and the token that was used.
struct Identity {
  api::types::Me me;
  Secret token;
};
Result<Identity> InitIdentity(Prompter& p, const settings::Settings& e, Secret token,
                              api::HTTPClient* http = nullptr);

// Where the gate pin of `e` comes from: "OLVEK_GATE" when that variable set
// it, else "the config file".
std::string GatePinnedBy(const settings::Settings& e);

// Refuse a gate that ComposeNext would store and no connection could use:
// the pinned one of `e`, else the one `me` names.
Status CheckGateToStore(const settings::Settings& e, const api::types::Me& me);

// The configuration that step 3 offers: the URL and key path as set, the
// gate that is pinned, named by the plane or assumed for the hosted plane,
// the plane's tenant for the token and the CA path of step 2.
settings::Config ComposeNext(const settings::Settings& e, const api::types::Me& me,
                             const std::string& ca_path);

// Step 2: list the tenant's CAs, settle the local CA key and offer to
// register it.  Returns the CA's private-key path.
Result<std::string> InitCA(Prompter& p, const settings::Settings& e, const std::string& token,
                           const api::types::Me& me, api::HTTPClient* http = nullptr);

// A CA public key and the path of its private half.
struct CAKey {
  sshkey::PublicKey key;
  std::string path;
};

// Find, name or generate the CA key, starting at the configured `path`.
// No key (and `path`) when the user declined to generate one.
struct LocalCA {
  std::optional<sshkey::PublicKey> key;
  std::string path;
};
Result<LocalCA> FindLocalCA(Prompter& p, const std::string& path);

// The CA public key at `path`: a private key file, or its ".pub" file when
// the private key lies beside it (the returned path is the private one).  A
// passphrase-protected key that carries no public half, and has no ".pub",
// gives an error that says how to make the ".pub" (not of kind not_found).
Result<CAKey> CAPublicKey(const std::string& path);

// `path` with a leading "~" or "~/" resolved against HOME and cleaned; any
// other path, and every path when HOME is not set, unchanged.
std::string ExpandHome(const std::string& path);

// The kind of ErrNoPrivateHalf.
inline constexpr ErrKind kNoPrivateHalf{"no private half"};
// The error wrapped when only the public half of a key is there; recognised
// by its kind (kNoPrivateHalf) through any wrapping.
Error ErrNoPrivateHalf();

// Step 3: show old and new settings side by side and write the file when
// the user agrees and `storable` (CheckGateToStore's verdict on `next`) is
// no error; else return that error with the file untouched.
Status InitConfig(Prompter& p, const std::string& path, const settings::Config& cur,
                  const settings::Config& next, Status storable = {});

// The five display lines of step 3, in the order url, gate, tenant, ca, key.
std::vector<std::string> ConfigLines(const settings::Config& cur, const settings::Config& next);

}  // namespace olvek::cli
