// The libcurl transport.  One easy handle for the whole process: libcurl
// keeps its connections in the handle, so the GETs of a run to the same
// plane go over one connection and one TLS handshake.  Redirects are
// followed here rather than by libcurl, so that only real redirects are
// followed and every hop passes the same checks as the first request.

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string_view>

#include <curl/curl.h>
#include <fmt/format.h>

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

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
// The header list carries the token: every line is wiped before it is freed.
struct SlistDeleter {
  void operator()(curl_slist* l) const {
    for (curl_slist* n = l; n; n = n->next)
      if (n->data) WipeBytes(n->data, std::strlen(n->data));
    curl_slist_free_all(l);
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
  BodySink* sink = nullptr;
  // The response whose headers are being read.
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
  if (v.empty() || v.size() > 18) return -1;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Stop the exchange at the end of the headers: the body is not wanted, so
// it is not read and the connection it would come on is closed.
size_t StopAfterHeaders(Hop* hop) {
  hop->stopped = true;
  return 0;
}

size_t OnHeader(char* data, size_t size, size_t n, void* arg) {
  auto* hop = static_cast<Hop*>(arg);
  const size_t len = size * n;
  if (hop->final) return len;  // trailers
  const std::string_view line(data, len);
  if (StartsWith(line, "HTTP/")) {
    // A new response begins: "HTTP/1.1 200 OK" or "HTTP/2 200".
    *hop = Hop{.sink = hop->sink};
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos)
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        hop->status = hop->status * 10 + (line[i] - '0');
    return len;
  }
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    const std::string name = ToLowerASCII(TrimASCII(line.substr(0, colon)));
    const std::string_view value = TrimASCII(line.substr(colon + 1));
    if (name == "location")
      hop->location = std::string(value);
    else if (name == "content-length")
      hop->declared = ParseLength(value);
    else if (name == "transfer-encoding")
      hop->chunked = true;
    return len;
  }
  if (!TrimASCII(line).empty()) return len;
  // The end of a response's headers.
  if (hop->status < 200) return len;  // an interim answer
  if (IsRedirect(hop->status) && !hop->location.empty()) {
    hop->redirect = true;
    return StopAfterHeaders(hop);
  }
  hop->final = true;
  if (hop->sink->Start(hop->status)) return len;
  if (hop->declared == 0 && !hop->chunked) return len;  // nothing to leave unread
  return StopAfterHeaders(hop);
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
void SetTrustStore(CURL* h) {
  std::string file = Getenv("SSL_CERT_FILE");
  std::string dir = Getenv("SSL_CERT_DIR");
  if (file.empty() && dir.empty()) {
    if (IsHashedDir(kSystemCertDir)) {
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_CAPATH, kSystemCertDir);
    }
    return;  // otherwise libcurl's built-in defaults (the bundle file)
  }
  curl_easy_setopt(h, CURLOPT_CAINFO, file.empty() ? nullptr : file.c_str());
  curl_easy_setopt(h, CURLOPT_CAPATH, dir.empty() ? nullptr : dir.c_str());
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
  curl_easy_reset(h);  // keeps the connection cache

  const bool get = r.method == "GET" && !r.body;
  HeaderList headers;
  auto add_header = [&headers](std::string line) {
    if (curl_slist* l = curl_slist_append(headers.get(), line.c_str())) {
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
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CURLU, url);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, OnSocket);
  SetTrustStore(h);
  if (get) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // A request that changes something is never sent on a kept connection:
    // if such a connection turns out dead, libcurl sends the request again
    // on a new one, and the plane might have acted on the first.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    // The body from memory with its length declared (Content-Length, never
    // chunked); an empty one when there is none, so that libcurl never
    // falls back to reading standard input.
    static const char kNoBody[] = "";
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body ? r.body->data() : kNoBody);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(r.body ? r.body->size() : 0));
    if (r.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // A proxy's answer to CONNECT is not the plane's answer.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);

  const CURLcode rc = curl_easy_perform(h);

  // Nothing of this request may point into our stack after it.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_CURLU, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);

  why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  return rc;
}

Result<HTTPResponse> CurlClient::Send(const HTTPRequest& req, BodySink& sink) {
  auto& handle = Handle();
  if (!handle) {
    handle.reset(curl_easy_init());
    if (!handle) return Fail("cannot initialise libcurl");
  }
  OLVEK_ASSIGN_OR_RETURN(CurlURL url, ParseURL(req.url));
  OLVEK_TRY(CheckPlainHTTP(url.get(), req.url));
  const std::string origin = Origin(url.get());
  const bool from_https = URLPart(url.get(), CURLUPART_SCHEME) == "https";

  Request r{req.method, req.body ? &*req.body : nullptr, true};
  const auto start = std::chrono::steady_clock::now();
  for (int redirects = 0;; ++redirects) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    const long left = kTimeoutMs - static_cast<long>(spent.count());
    if (left <= 0)
      return Fail(fmt::format("operation timed out after {} milliseconds", kTimeoutMs));

    Hop hop{.sink = &sink};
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

    // A redirect: the next request goes where it points.
    if (redirects == kMaxRedirects)
      return Fail(fmt::format("maximum ({}) redirects followed", kMaxRedirects));
    if (hop.location.find('\0') != std::string::npos)
      return Fail(fmt::format("invalid redirect location {}", Quote(hop.location)));
    const CURLUcode uc = curl_url_set(url.get(), CURLUPART_URL, hop.location.c_str(),
                                      CURLU_PATH_AS_IS | CURLU_URLENCODE | CURLU_ALLOW_SPACE);
    if (uc != CURLUE_OK)
      return Fail(fmt::format("invalid redirect location {}: {}", Quote(hop.location),
                              LowerFirst(curl_url_strerror(uc))));
    const std::string next = URLPart(url.get(), CURLUPART_URL);
    const std::string scheme = URLPart(url.get(), CURLUPART_SCHEME);
    if (scheme != "http" && scheme != "https")
      return Fail(
          fmt::format("protocol \"{}\" is not followed: redirect to {} refused", scheme, next));
    if (from_https && scheme != "https")
      return Fail(fmt::format("protocol \"{}\" is not followed from https: redirect to {} refused",
                              scheme, next));
    OLVEK_TRY(CheckPlainHTTP(url.get(), next));
    // The token goes only where the first request went.
    r.with_token = Origin(url.get()) == origin;
    // As browsers and libcurl do: 303 asks for a GET, and so do 301 and 302
    // after a POST; 307 and 308 repeat the request as it was.
    if ((hop.status == 303 && r.method != "HEAD") ||
        ((hop.status == 301 || hop.status == 302) && r.method == "POST")) {
      r.method = "GET";
      r.body = nullptr;
    }
  }
}

}  // namespace

HTTPClient& DefaultHTTPClient() {
  static CurlClient client;
  return client;
}

void ShutdownTransport() { Handle().reset(); }

}  // namespace olvek::api
