// Fuzz the configuration reader: any bytes either decode or give an error;
// what decodes encodes and decodes again to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cli/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = olvek::cli::DecodeConfig(text);
  if (!c) return 0;
  auto again = olvek::cli::DecodeConfig(olvek::cli::EncodeConfig(*c));
  if (!again || !(*again == *c)) {
    // Fields are valid UTF-8 after reading, so the round trip must hold.
    std::abort();
  }
  return 0;
}
