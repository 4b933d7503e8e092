/*
 * Joins tenant and VM name into a connect name, and tests names byte by byte against the plain
 * character set.
 */
#include "names/names.h"

namespace olvek::names {

std::string ConnectName(std::string_view tenant, std::string_view name) {
  std::string out(tenant);
  out += '.';
  out += name;
  return out;
}

bool PlainChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

bool PlainName(std::string_view name) {
  // An empty name fails here, and so does "-a", although each of its characters is plain.
  if (name.empty() || name[0] == '-') return false;
  for (char c : name)
    if (!PlainChar(c)) return false;
  return true;
}

}  // namespace olvek::names
