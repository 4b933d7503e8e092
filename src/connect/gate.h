// The gate's address as the settings hold it: "host:port", "[address]:port",
// or a host alone.
#pragma once

#include <string>
#include <string_view>

namespace olvek::connect {

struct HostPort {
  std::string host, port;
};

// `gate` split into host and port by the usual network-address rules (the
// brackets of an address with a port dropped); a gate that is no such
// address is all host, on port 22.
HostPort GateParts(std::string_view gate);

// The gate's host: GateParts(gate).host.
std::string GateHost(std::string_view gate);

}  // namespace olvek::connect
