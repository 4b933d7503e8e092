/*
 * Runs olvek ssh in an order that matters. It first settles tenant and gate against the plane,
 * then checks the settled values, because the plane may fill them. It then prepares the key,
 * certificate and pin, and finally finds ssh and runs it with the built arguments.
 */
#include "connect/connect.h"

#include "connect/checks.h"
#include "connect/exec.h"
#include "connect/prepare.h"
#include "connect/ssh_argv.h"
#include "settings/plane.h"

namespace olvek::connect {

Status ConnectToVm(settings::Settings e, const std::string& vm,
                   const std::vector<std::string>& extra, const ConnectIo& io) {
  OLVEK_ASSIGN_OR_RETURN(e, settings::ResolvePlane(std::move(e), io.prepare.http));
  OLVEK_TRY(CheckShellSafe(e, vm));
  OLVEK_TRY(PrepareCredentials(e, Reuse::kNever, io.prepare));
  OLVEK_ASSIGN_OR_RETURN(std::string ssh, FindSSH());
  std::vector<std::string> argv = SSHArgv(e, ssh, vm, extra);
  // An exec hook in the io replaces running the real ssh.
  if (io.exec) return io.exec(ssh, std::move(argv));
  return ExecSSH(ssh, std::move(argv));
}

}  // namespace olvek::connect
