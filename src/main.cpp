// olvek: the entry point.  Everything but the process's own set-up is in the
// command table.
#include <iostream>

#include "base/process.h"
#include "cli/command.h"

int main(int argc, char** argv) {
  olvek::KeepMemoryPrivate();
  olvek::IgnoreBrokenPipes();
  std::ios::sync_with_stdio(false);
  olvek::cli::Words words(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (argc > 1) olvek::cli::HideSecretArgs({argv + 1, argv + argc});
  olvek::cli::Io io{.in = 0, .out = std::cout, .err = std::cerr};
  return olvek::cli::Main(words, io);
}
