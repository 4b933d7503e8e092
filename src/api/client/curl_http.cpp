// The libcurl transport.  One easy handle for the whole process: libcurl
// keeps its connections in the handle, so the GETs of a run to the same
// plane go over one connection and one TLS handshake.  Redirects are
// followed here rather than by libcurl, so that only real redirects are
// followed and every hop passes the same checks as the first request.
// libcurl itself is opened on the first request (curl_lib.h).

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "api/client/curl_lib.h"
#include "api/client/http.h"
#include "api/client/url.h"
#include "base/secret.h"
#include "base/strings.h"

namespace olvek::api {

namespace {

constexpr long kTimeoutMs = 30'000;
constexpr int kMaxRedirects = 10;
// Debian's hashed certificate directory: OpenSSL looks a certificate up by
// its subject's hash there when a chain needs it, instead of parsing the
// whole bundle on every run.
constexpr const char* kSystemCertDir = "/etc/ssl/certs";

// Only what was made through libcurl is freed through it, so the library
// is open whenever a deleter runs.
const CurlLib& Lib() { return **Curl(); }

struct EasyDeleter {
  void operator()(CURL* h) const { Lib().easy_cleanup(h); }
};
// The header list carries the token: every line is wiped before it is freed.
struct SlistDeleter {
  void operator()(curl_slist* l) const {
    for (curl_slist* n = l; n; n = n->next)
      if (n->data) WipeBytes(n->data, std::strlen(n->data));
    Lib().slist_free_all(l);
  }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

std::unique_ptr<CURL, EasyDeleter>& Handle() {
  static std::unique_ptr<CURL, EasyDeleter> handle;
  return handle;
}

// curl words its messages as sentences; ours start in lower case and end
// without a line break.
std::string CurlText(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return LowerFirst(std::move(s));
}

bool IsRedirect(int64_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What the header and body callbacks see of one request of an exchange.
struct Hop {
  const CurlLib* lib = nullptr;
  CURL* handle = nullptr;
  BodySink* sink = nullptr;
  // The response whose headers were read last.
  int64_t status = 0;
  std::string location;
  int64_t declared = -1;  // Content-Length, when given
  bool chunked = false;
  // Set once the headers of the answer that ends the exchange (not an
  // interim 1xx, not a redirect) are complete.
  bool final = false;
  bool redirect = false;  // a redirect to follow; its body is not read
  bool stopped = false;   // reading ended here on purpose
  uint64_t received = 0;
};

// The decimal value of a Content-Length, or -1.
int64_t ParseLength(std::string_view v) {
  int64_t n = -1;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || v.empty() || v[0] == '-') return -1;
  return n;
}

// The value of the last `name` header of the response being read, as
// libcurl keeps it (trimmed), or nothing.
std::optional<std::string> Header(const Hop& hop, const char* name) {
  curl_header* h = nullptr;
  if (hop.lib->easy_header(hop.handle, name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK) return {};
  if (h->amount > 1 &&
      hop.lib->easy_header(hop.handle, name, h->amount - 1, CURLH_HEADER, -1, &h) != CURLHE_OK)
    return {};
  return std::string(h->value);
}

// Stop the exchange at the end of the headers: the body is not wanted, so
// it is not read and the connection it would come on is closed.
bool StopAfterHeaders(Hop& hop) {
  hop.stopped = true;
  return false;
}

// The headers of a response are complete.  Returns false to end the
// exchange here, without its body.
bool HeadersDone(Hop& hop) {
  long code = 0;
  hop.lib->easy_getinfo(hop.handle, CURLINFO_RESPONSE_CODE, &code);
  hop.status = code;
  if (hop.status < 200) return true;  // an interim answer
  hop.location = Header(hop, "Location").value_or("");
  if (IsRedirect(hop.status) && !hop.location.empty()) {
    hop.redirect = true;
    return StopAfterHeaders(hop);
  }
  hop.final = true;
  const std::optional<std::string> length = Header(hop, "Content-Length");
  hop.declared = length ? ParseLength(*length) : -1;
  hop.chunked = Header(hop, "Transfer-Encoding").has_value();
  if (hop.sink->Start(hop.status)) return true;
  if (hop.declared == 0 && !hop.chunked) return true;  // nothing to leave unread
  return StopAfterHeaders(hop);
}

// libcurl hands over each header line; the empty one ends a response's
// headers.  What they say is read from libcurl then.
size_t OnHeader(char* data, size_t size, size_t n, void* arg) {
  auto* hop = static_cast<Hop*>(arg);
  const size_t len = size * n;
  if (hop->final) return len;  // trailers
  if (!TrimASCII(std::string_view(data, len)).empty()) return len;
  return HeadersDone(*hop) ? len : 0;
}

size_t OnBody(char* data, size_t size, size_t n, void* arg) {
  auto* hop = static_cast<Hop*>(arg);
  const size_t len = size * n;
  if (!hop->final) return len;
  hop->received += len;
  if (hop->sink->Take(std::string_view(data, len))) return len;
  // The sink has all it wants.  A body that has arrived whole ends as
  // usual and its connection stays open; the rest of any other is left
  // unread, and its connection is closed.
  const bool whole =
      !hop->chunked && hop->declared >= 0 && hop->received >= static_cast<uint64_t>(hop->declared);
  if (whole) return len;
  hop->stopped = true;
  return 0;
}

// Every socket libcurl opens is closed on exec, so ssh inherits none.
int OnSocket(void*, curl_socket_t fd, curlsocktype) {
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) return CURL_SOCKOPT_ERROR;
  return CURL_SOCKOPT_OK;
}

// True when `dir` holds at least one certificate link by subject hash
// ("9d6523ce.0"), the names under which OpenSSL looks certificates up.
bool IsHashedDir(const char* dir) {
  DIR* d = opendir(dir);
  if (!d) return false;
  bool found = false;
  while (const dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    size_t dot = name.find('.');
    if (dot != 8 || name.size() == 9) continue;
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (std::all_of(name.begin(), name.begin() + 8, hex) &&
        std::all_of(name.begin() + 9, name.end(), digit)) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

// The trust store: SSL_CERT_FILE and SSL_CERT_DIR, as OpenSSL itself reads
// them, replace the system store; without either, the hashed system
// directory alone.
void SetTrustStore(const CurlLib& lib, CURL* h) {
  std::string file = Getenv("SSL_CERT_FILE");
  std::string dir = Getenv("SSL_CERT_DIR");
  if (file.empty() && dir.empty()) {
    if (IsHashedDir(kSystemCertDir)) {
      lib.easy_setopt(h, CURLOPT_CAINFO, nullptr);
      lib.easy_setopt(h, CURLOPT_CAPATH, kSystemCertDir);
    }
    return;  // otherwise libcurl's built-in defaults (the bundle file)
  }
  lib.easy_setopt(h, CURLOPT_CAINFO, file.empty() ? nullptr : file.c_str());
  lib.easy_setopt(h, CURLOPT_CAPATH, dir.empty() ? nullptr : dir.c_str());
}

// Plain http goes only to this machine (CheckPlainHTTP), and never through
// a proxy: one named by http_proxy or all_proxy would see the token and the
// plane's answers in the clear.  https keeps every proxy variable libcurl
// honours.
void SetProxy(const CurlLib& lib, CURL* h, CURLU* url) {
  if (ToLowerASCII(URLPart(url, CURLUPART_SCHEME)) == "http" &&
      IsLoopbackHost(URLPart(url, CURLUPART_HOST)))
    lib.easy_setopt(h, CURLOPT_PROXY, "");
}

// scheme://host:port of a parsed URL, in lower case: a redirect that leaves
// it leaves the token behind.
std::string Origin(CURLU* url) {
  return ToLowerASCII(URLPart(url, CURLUPART_SCHEME) + "://" + URLPart(url, CURLUPART_HOST) + ":" +
                      URLPart(url, CURLUPART_PORT));
}

bool SameName(std::string_view a, std::string_view b) { return ToLowerASCII(a) == ToLowerASCII(b); }

// One request of an exchange.
struct Request {
  std::string method;
  const std::string* body = nullptr;  // null: none
  bool with_token = true;
};

// Where an exchange started: what every redirect is checked against.
struct Start {
  std::string origin;
  bool from_https = false;
};

// Point `url` at the redirect `hop` received and turn `r` into the request
// that follows it, or refuse the redirect.
Status FollowRedirect(const CurlLib& lib, const Hop& hop, const Start& start, CURLU* url,
                      Request& r) {
  if (hop.location.find('\0') != std::string::npos)
    return Fail(fmt::format("invalid redirect location {}", Quote(hop.location)));
  const CURLUcode uc = lib.url_set(url, CURLUPART_URL, hop.location.c_str(),
                                   CURLU_PATH_AS_IS | CURLU_URLENCODE | CURLU_ALLOW_SPACE);
  if (uc != CURLUE_OK)
    return Fail(fmt::format("invalid redirect location {}: {}", Quote(hop.location),
                            LowerFirst(lib.url_strerror(uc))));
  const std::string next = URLPart(url, CURLUPART_URL);
  const std::string scheme = URLPart(url, CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https")
    return Fail(
        fmt::format("protocol \"{}\" is not followed: redirect to {} refused", scheme, next));
  if (start.from_https && scheme != "https")
    return Fail(fmt::format("protocol \"{}\" is not followed from https: redirect to {} refused",
                            scheme, next));
  OLVEK_TRY(CheckPlainHTTP(url, next));
  // The token goes only where the first request went.
  r.with_token = Origin(url) == start.origin;
  // As browsers and libcurl do: 303 asks for a GET, and so do 301 and 302
  // after a POST; 307 and 308 repeat the request as it was.
  if ((hop.status == 303 && r.method != "HEAD") ||
      ((hop.status == 301 || hop.status == 302) && r.method == "POST")) {
    r.method = "GET";
    r.body = nullptr;
  }
  return {};
}

class CurlClient final : public HTTPClient {
 public:
  Result<HTTPResponse> Send(const HTTPRequest& req, BodySink& sink) override;

 private:
  // Perform one request to `url`; `why` gets the transport's description
  // of a failure.
  static CURLcode Perform(CURL* h, CURLU* url, const HTTPRequest& req, const Request& r,
                          long timeout_ms, Hop& hop, std::string& why);
};

CURLcode CurlClient::Perform(CURL* h, CURLU* url, const HTTPRequest& req, const Request& r,
                             long timeout_ms, Hop& hop, std::string& why) {
  const CurlLib& lib = *hop.lib;
  lib.easy_reset(h);  // keeps the connection cache

  const bool get = r.method == "GET" && !r.body;
  HeaderList headers;
  auto add_header = [&headers, &lib](std::string line) {
    if (curl_slist* l = lib.slist_append(headers.get(), line.c_str())) {
      (void)headers.release();
      headers.reset(l);
    }
    Wipe(line);
  };
  for (const auto& [name, value] : req.headers) {
    if (SameName(name, "Authorization") && !r.with_token) continue;
    if (SameName(name, "Content-Type") && !r.body) continue;
    std::string line;
    line.reserve(name.size() + 2 + value.size());
    line.append(name).append(": ").append(value);
    add_header(std::move(line));
  }
  // libcurl would announce a larger body with "Expect: 100-continue" and
  // wait for the server's go-ahead; send it straight away.
  if (!get) add_header("Expect:");
  // Without a body of ours, libcurl's own form type must not go out either.
  if (!get && !r.body) add_header("Content-Type:");

  char errbuf[CURL_ERROR_SIZE] = {};
  lib.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  lib.easy_setopt(h, CURLOPT_CURLU, url);
  lib.easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  lib.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  lib.easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  lib.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, OnSocket);
  SetTrustStore(lib, h);
  SetProxy(lib, h, url);
  if (get) {
    lib.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // A request that changes something is never sent on a kept connection:
    // if such a connection turns out dead, libcurl sends the request again
    // on a new one, and the plane might have acted on the first.
    lib.easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    // The body from memory with its length declared (Content-Length, never
    // chunked); an empty one when there is none, so that libcurl never
    // falls back to reading standard input.
    static const char kNoBody[] = "";
    lib.easy_setopt(h, CURLOPT_POSTFIELDS, r.body ? r.body->data() : kNoBody);
    lib.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                    static_cast<curl_off_t>(r.body ? r.body->size() : 0));
    if (r.method != "POST") lib.easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  lib.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // A proxy's answer to CONNECT is not the plane's answer.
  lib.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  lib.easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  lib.easy_setopt(h, CURLOPT_HEADERDATA, &hop);
  lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  lib.easy_setopt(h, CURLOPT_WRITEDATA, &hop);

  const CURLcode rc = lib.easy_perform(h);

  // Nothing of this request may point into our stack after it.
  lib.easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  lib.easy_setopt(h, CURLOPT_CURLU, nullptr);
  lib.easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  lib.easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  lib.easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  lib.easy_setopt(h, CURLOPT_WRITEDATA, nullptr);

  why = errbuf[0] ? std::string(errbuf) : std::string(lib.easy_strerror(rc));
  return rc;
}

Result<HTTPResponse> CurlClient::Send(const HTTPRequest& req, BodySink& sink) {
  OLVEK_ASSIGN_OR_RETURN(const CurlLib* lib, Curl());
  auto& handle = Handle();
  if (!handle) {
    handle.reset(lib->easy_init());
    if (!handle) return Fail("cannot initialise libcurl");
  }
  OLVEK_ASSIGN_OR_RETURN(CurlURL url, ParseURL(req.url));
  OLVEK_TRY(CheckPlainHTTP(url.get(), req.url));
  const Start start{Origin(url.get()), URLPart(url.get(), CURLUPART_SCHEME) == "https"};

  Request r{req.method, req.body ? &*req.body : nullptr, true};
  const auto begun = std::chrono::steady_clock::now();
  for (int redirects = 0;; ++redirects) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - begun);
    const long left = kTimeoutMs - static_cast<long>(spent.count());
    if (left <= 0)
      return Fail(fmt::format("operation timed out after {} milliseconds", kTimeoutMs));

    Hop hop{.lib = lib, .handle = handle.get(), .sink = &sink};
    std::string why;
    const CURLcode rc = Perform(handle.get(), url.get(), req, r, left, hop, why);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && hop.stopped)) {
      if (!hop.final) return Fail(CurlText(why));
      return HTTPResponse{hop.status, Error(CurlText(why))};
    }
    if (!hop.redirect) {
      if (!hop.final) return Fail("the exchange ended without an answer");
      return HTTPResponse{hop.status, std::nullopt};
    }
    if (redirects == kMaxRedirects)
      return Fail(fmt::format("maximum ({}) redirects followed", kMaxRedirects));
    OLVEK_TRY(FollowRedirect(*lib, hop, start, url.get(), r));
  }
}

}  // namespace

HTTPClient& DefaultHTTPClient() {
  static CurlClient client;
  return client;
}

void ShutdownTransport() { Handle().reset(); }

}  // namespace olvek::api
