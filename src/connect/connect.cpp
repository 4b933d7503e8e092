#include "connect/connect.h"

#include "connect/exec.h"
#include "connect/prepare.h"
#include "connect/ssh_argv.h"
#include "settings/plane.h"

namespace olvek::connect {

Status ConnectToVm(settings::Settings e, const std::string& vm,
                   const std::vector<std::string>& extra, const ConnectIo& io) {
  OLVEK_ASSIGN_OR_RETURN(e, settings::ResolvePlane(std::move(e), io.http));
  OLVEK_TRY(CheckShellSafe(e, vm));
  OLVEK_TRY(PrepareCredentials(e, Reuse::kNever, io));
  auto ssh = LookSSH();
  if (!ssh) return Fail("ssh not found on PATH \u2014 install an OpenSSH client");
  std::vector<std::string> argv = SSHArgv(e, vm, extra);
  if (io.exec) return io.exec(*ssh, std::move(argv));
  return ExecSSH(*ssh, std::move(argv));
}

}  // namespace olvek::connect
