#include "connect/gate.h"

#include <optional>

namespace olvek::connect {
namespace {

// Split "host:port" by the usual network-address rules; nullopt when the
// text is no such address.
std::optional<HostPort> SplitHostPort(std::string_view hp) {
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    if (end + 1 != i) return std::nullopt;  // "[h]", "[h]x:p" or "[a]:b:c"
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (hp.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(hp.substr(i + 1))};
}

}  // namespace

HostPort GateParts(std::string_view gate) {
  if (auto hp = SplitHostPort(gate)) return *hp;
  return {std::string(gate), "22"};
}

std::string GateHost(std::string_view gate) { return GateParts(gate).host; }

}  // namespace olvek::connect
