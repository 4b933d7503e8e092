// Commands whose runners are not built yet answer with a plain error.  The
// definitions are weak: a real runner elsewhere in the library takes over.
#include "cli/runners.h"

namespace olvek::cli {

[[gnu::weak]] Status InitCommand(const Words&, std::ostream&) { return Fail("init is not built yet"); }

[[gnu::weak]] Status VmCommand(const Words&, std::ostream&) { return Fail("vm is not built yet"); }
[[gnu::weak]] Status CaCommand(const Words&, std::ostream&) { return Fail("ca is not built yet"); }

}  // namespace olvek::cli
