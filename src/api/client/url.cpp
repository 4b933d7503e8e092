/*
 * Wraps libcurl's URL parser: it turns a URL into an owned handle, reads parts back out of it, and
 * refuses plain http to hosts other than this machine. ParseURL opens libcurl before anything
 * else. After that, the deleter and URLPart reach the library through Lib(), which assumes the
 * opening succeeded. CheckPlainHTTP works on a handle that has already been parsed and reads its
 * scheme and host through URLPart.
 */
#include "api/client/url.h"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

#include "api/client/curl_lib.h"
#include "base/strings.h"

namespace olvek::api {

namespace {
// A parsed URL exists only once libcurl is open.
const CurlLib& Lib() { return **Curl(); }
}  // namespace

void CurlURLDeleter::operator()(CURLU* u) const { Lib().url_cleanup(u); }

Result<CurlURL> ParseURL(std::string_view url) {
  if (url.find('\0') != std::string_view::npos)
    return Fail(fmt::format("invalid URL {}: it holds a NUL byte \u2014 correct the plane's URL",
                            Quote(url)));
  OLVEK_ASSIGN_OR_RETURN(const CurlLib* lib, Curl());
  CurlURL parsed(lib->url());
  if (!parsed) return Fail("out of memory");
  // The copy gives libcurl a NUL-terminated string, and the check above means libcurl sees the
  // whole URL.
  const std::string text(url);
  CURLUcode rc = lib->url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK)
    return Fail(fmt::format("invalid URL {}: {}", Quote(url), LowerFirst(lib->url_strerror(rc))));
  return parsed;
}

std::string URLPart(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  const unsigned int flags = part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0;
  const CurlLib& lib = Lib();
  // A failed lookup and a missing part both come back as "", so callers cannot tell them apart.
  if (lib.url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return "";
  std::string out(value);
  lib.free(value);
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  if (ToLowerASCII(host) == "localhost") return true;
  // Needing size > 2 keeps at least one character between the brackets.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr addr{};
    return inet_pton(AF_INET6, inner.c_str(), &addr) == 1 &&
           std::memcmp(&addr, &in6addr_loopback, sizeof addr) == 0;
  }
  // Four decimal parts, as libcurl writes every IPv4 form it accepts.
  const std::string text(host);
  in_addr addr{};
  if (inet_pton(AF_INET, text.c_str(), &addr) != 1) return false;
  return (ntohl(addr.s_addr) >> 24) == 127;
}

Status CheckPlainHTTP(CURLU* url, std::string_view text) {
  // Any scheme other than http passes this check.
  if (ToLowerASCII(URLPart(url, CURLUPART_SCHEME)) != "http") return {};
  if (IsLoopbackHost(URLPart(url, CURLUPART_HOST))) return {};
  return Fail(fmt::format(
      "refusing plain http to {}: the token and the plane's answers would cross the network "
      "unencrypted \u2014 use an https URL (http is only for localhost, 127.0.0.0/8 and [::1])",
      text));
}

}  // namespace olvek::api
