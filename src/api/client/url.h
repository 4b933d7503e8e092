// The URLs the transport may reach.  A URL is read by libcurl's own parser,
// the one the transport connects with, so that a check and the connection
// that follows never disagree about the host.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "base/error.h"

namespace olvek::api {

struct CurlURLDeleter {
  void operator()(CURLU* u) const;
};
using CurlURL = std::unique_ptr<CURLU, CurlURLDeleter>;

// `url` as libcurl reads it, its path exactly as written (dot segments
// kept).  A NUL byte is refused: libcurl would read the URL only up to it.
// Opens libcurl (curl_lib.h) when no request has yet.
Result<CurlURL> ParseURL(std::string_view url);

// The part of a parsed URL ("" when it has none).  The port is the default
// one of the scheme when the URL names none.
std::string URLPart(CURLU* url, CURLUPart part);

// True when `host`, as libcurl gives it, names this machine by its text
// alone (no name is resolved): "localhost", an address in 127.0.0.0/8, or
// [::1].
bool IsLoopbackHost(std::string_view host);

// Refuse plain http to any host but this machine: it would carry the token,
// and the plane's host CA, in the clear.  https goes anywhere; any other
// scheme is left to the transport, which refuses it.
Status CheckPlainHTTP(CURLU* url, std::string_view text);

}  // namespace olvek::api
