// libcurl, opened with dlopen when the first request is made.  The program
// is not linked with it: a run that makes no request (`--version`, printing
// the ssh settings, a preparation whose certificate is still fresh) never
// maps libcurl and the thirty-odd libraries that come with it.
#pragma once

#include <curl/curl.h>

#include "base/error.h"

namespace olvek::api {

// Every libcurl function olvek calls, each under its name without "curl_".
#define OLVEK_CURL_FUNCTIONS(X) \
  X(easy_init)                  \
  X(easy_cleanup)               \
  X(easy_reset)                 \
  X(easy_setopt)                \
  X(easy_perform)               \
  X(easy_getinfo)               \
  X(easy_header)                \
  X(easy_strerror)              \
  X(slist_append)               \
  X(slist_free_all)             \
  X(url)                        \
  X(url_cleanup)                \
  X(url_set)                    \
  X(url_get)                    \
  X(url_strerror)               \
  X(free)

struct CurlLib {
#define OLVEK_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  OLVEK_CURL_FUNCTIONS(OLVEK_CURL_MEMBER)
#undef OLVEK_CURL_MEMBER
};

// The soname olvek opens, the one Debian's libcurl4 package ships.
inline constexpr const char* kCurlSoname = "libcurl.so.4";

// Return libcurl's functions, opening the library on the first call.  A
// library that is missing, or lacks one of the functions, is an error that
// says which package to install; every later call returns the same error.
Result<const CurlLib*> Curl();

}  // namespace olvek::api
