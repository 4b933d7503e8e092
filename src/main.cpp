// olvek: the entry point.  Answer --version, hand every other command line to
// Main, and turn its result into what the user sees and the exit status.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "base/process.h"
#include "base/strings.h"
#include "cli/runners.h"
#include "cli/usage.h"
#include "version/version.h"

int main(int argc, char** argv) {
  olvek::IgnoreBrokenPipes();
  std::ios::sync_with_stdio(false);
  if (argc > 1 && std::string_view(argv[1]) == "--version") {
    std::cout << olvek::version::kVersion << '\n' << std::flush;
    return 0;
  }
  olvek::cli::Words words(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto result = olvek::cli::Main(words, std::cout);
  std::cout.flush();
  if (!result) {
    const olvek::Error& err = result.error();
    if (err.Is(olvek::ErrKind::kUsage)) {
      std::string text = olvek::cli::UsageText() + "\n";
      std::fwrite(text.data(), 1, text.size(), stderr);
      return 2;
    }
    // Text from the plane may reach this line: show control characters as
    // escapes so that a hostile answer cannot drive the terminal.
    std::string line = "olvek: " + olvek::TerminalSafe(err.text()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}
