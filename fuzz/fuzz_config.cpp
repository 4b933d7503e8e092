// Fuzz the configuration file: any bytes in the file either load or give an
// error; what loads is saved (atomically, mode 0600) as exactly its encoding
// and a line feed, and loads again as the same record.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/files.h"
#include "settings/config.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// A directory of the run's own, made once and removed at exit.  Its name is
// kept in plain storage, which outlives every destructor that exit runs.
char g_dir[] = "/tmp/olvek-fuzz-config-XXXXXX";

void RemoveDir() {
  const std::string dir = g_dir;
  ::unlink((dir + "/in.json").c_str());
  ::unlink((dir + "/sub/config.json").c_str());
  ::rmdir((dir + "/sub").c_str());
  ::rmdir(dir.c_str());
}

std::string Dir() {
  static const bool kMade = [] {
    Check(mkdtemp(g_dir) != nullptr);
    std::atexit(RemoveDir);
    return true;
  }();
  (void)kMade;
  return g_dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string in = Dir() + "/in.json";
  const std::string out = Dir() + "/sub/config.json";
  Check(olvek::WriteFileReplace(in, text, 0600).has_value());

  auto c = olvek::settings::LoadConfig(in);
  if (!c) {
    // Unreadable contents are named with the path, on one line.
    Check(c.error().text().starts_with(in + ": not readable as an olvek config"));
    Check(c.error().text().find("json.exception") == std::string::npos);
    return 0;
  }
  // The fields read are valid UTF-8, so what is saved reads back the same.
  Check(olvek::settings::SaveConfig(out, *c).has_value());
  auto saved = olvek::ReadFile(out);
  Check(saved.has_value() && *saved == olvek::settings::EncodeConfig(*c) + "\n");
  struct stat st{};
  Check(::stat(out.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600);
  auto again = olvek::settings::LoadConfig(out);
  Check(again.has_value() && *again == *c);
  return 0;
}
