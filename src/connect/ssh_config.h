// The OpenSSH client settings that `olvek ssh-config` prints: through them
// plain `ssh <tenant>.<vm>` (and scp, sftp, rsync, git, editors) reaches a
// VM through the gate, and ssh runs the preparation before each connection.
#pragma once

#include <string>
#include <string_view>

#include "api/client/http.h"
#include "base/error.h"
#include "settings/env.h"

namespace olvek::connect {

// The words with which the settings run the preparation step:
// "<olvek> ssh-config --prepare ... <host>".
inline constexpr std::string_view kPrepareWord = "--prepare";

// Shared connections in the settings: ControlMaster auto, the sockets in
// `control_dir` (absolute; the preparation makes it, 0700), and
// ControlPersist `persist`.
struct Multiplex {
  std::string control_dir;
  std::string persist;
};

// SSHConfigText returns the settings for the settled settings `e` (tenant
// and gate resolved and checked, paths absolute).  `olvek` is the absolute
// path of the program that the settings run before each connection, `ssh`
// the absolute path of the ssh that the proxy command runs.  It
// fails when a value holds what an OpenSSH configuration cannot carry there
// (a double quote or a control character anywhere, "${" in a path that ssh
// expands), naming the setting to change.  With `mux`, connections are
// shared.
Result<std::string> SSHConfigText(const settings::Settings& e, std::string_view olvek,
                                  std::string_view ssh, const Multiplex* mux = nullptr);

// SSHConfigFor settles `configured` as `olvek ssh` does (tenant and gate
// resolved through `http`, and checked), makes its paths absolute, finds
// ssh on PATH as `olvek ssh` does, and returns SSHConfigText for it.  With
// `persist` (a ControlPersist duration), connections are shared, with their
// sockets in the directory beside the key (ControlDirFor).
Result<std::string> SSHConfigFor(settings::Settings configured, std::string_view olvek,
                                 api::HTTPClient* http, const std::string* persist = nullptr);

// Refuse a host name, as ssh hands it to the preparation, that is not plain.
Status CheckPrepareHost(std::string_view host);

}  // namespace olvek::connect
