#include "names/names.h"

namespace olvek::names {

std::string ConnectName(std::string_view tenant, std::string_view name) {
  std::string out(tenant);
  out += '.';
  out += name;
  return out;
}

}  // namespace olvek::names
