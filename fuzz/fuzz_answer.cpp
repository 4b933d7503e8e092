// The plane's answers are hostile input: every record decoder, and the
// request core's handling of an answer as it streams in, over arbitrary
// bytes.  Never a crash; a record read in pieces is the record read whole;
// the request core never reads more of an answer than it needs, even of one
// without end.
//
// Input: byte 0 picks what reads the answer (and at which status); byte 1
// the size of the pieces the body arrives in (low six bits) and whether its
// last bytes repeat without end after it (bit 7), as a hostile plane's would;
// the rest is the body.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "api/client/client.h"
#include "api/types/types.h"

namespace {

using namespace olvek;
using namespace olvek::api;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Hands the body over in pieces; an endless body goes on with its last
// bytes for as long as it is read, and gives up only far past any bound of
// the client.
class StreamingHTTP final : public HTTPClient {
 public:
  StreamingHTTP(int64_t status, std::string_view body, size_t piece, bool endless)
      : status_(status), body_(body), piece_(piece), endless_(endless) {}

  Result<HTTPResponse> Send(const HTTPRequest&, BodySink& sink) override {
    ++sends;
    if (!sink.Start(status_)) return HTTPResponse{status_, std::nullopt};
    started = true;
    for (size_t at = 0; at < body_.size(); at += piece_) {
      handed += std::min(piece_, body_.size() - at);
      if (!sink.Take(body_.substr(at, piece_))) return HTTPResponse{status_, std::nullopt};
    }
    if (!endless_) return HTTPResponse{status_, std::nullopt};
    const size_t unit_size = std::min<size_t>(8, body_.size());
    const std::string_view unit =
        unit_size == 0 ? std::string_view(" ") : body_.substr(body_.size() - unit_size);
    std::string repeat;
    while (repeat.size() < piece_) repeat += unit;
    repeat.resize(piece_);
    while (handed < kGiveUp) {
      handed += repeat.size();
      if (!sink.Take(repeat)) return HTTPResponse{status_, std::nullopt};
    }
    wanted_more = true;
    return HTTPResponse{status_, std::nullopt};
  }

  static constexpr size_t kGiveUp = kMaxAnswerBytes + (size_t{1} << 16);
  int sends = 0;
  bool started = false;
  bool wanted_more = false;  // an endless body was still being read at kGiveUp
  size_t handed = 0;

 private:
  int64_t status_;
  std::string_view body_;
  size_t piece_;
  bool endless_;
};

// Read `body` whole and in pieces of `piece` bytes into fresh records; both
// readings must agree.
template <class Record, class Same>
void WholeAndInPieces(std::string_view body, size_t piece, Same same) {
  Record whole{};
  Status whole_st = types::Decode(body, whole);
  Record parts{};
  json::ValueReader reader = types::ReaderFor(parts);
  for (size_t at = 0; at < body.size() && !reader.done(); at += piece)
    reader.Feed(body.substr(at, piece));
  Status parts_st = reader.Finish();
  Check(static_cast<bool>(whole_st) == static_cast<bool>(parts_st));
  if (!whole_st) {
    Check(whole_st.error().text() == parts_st.error().text());
    Check(whole_st.error().text().find("json.exception") == std::string::npos);
    return;
  }
  Check(same(whole, parts));
}

template <class T>
Status Outcome(const Result<T>& r) {
  if (r) return {};
  return Fail(r.error());
}

// Every string the reader keeps is valid UTF-8 and came from the body.
bool Sane(const std::string& s, std::string_view body) {
  return json::ValidUTF8(s) == s && s.size() <= 3 * body.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t pick = data[0];
  const size_t piece = 1 + (data[1] & 0x3f) * 97u;
  const bool endless = (data[1] & 0x80) != 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

  switch (pick % 8) {
    case 0:
      WholeAndInPieces<types::Me>(body, piece, [&](const types::Me& a, const types::Me& b) {
        return a.email == b.email && a.ssh_gate == b.ssh_gate && a.tenant == b.tenant &&
               Sane(a.email, body) && Sane(a.tenant, body) && Sane(a.ssh_gate, body);
      });
      break;
    case 1:
      WholeAndInPieces<types::SSHCAResponse>(
          body, piece, [](const auto& a, const auto& b) { return a.ca == b.ca; });
      break;
    case 2:
      WholeAndInPieces<types::CreateVMResponse>(body, piece, [](const auto& a, const auto& b) {
        return a.id == b.id && a.name == b.name;
      });
      break;
    case 3:
      WholeAndInPieces<std::vector<types::UserCA>>(body, piece, [&](const auto& a, const auto& b) {
        if (a.size() != b.size() || a.size() > body.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
          if (a[i].fingerprint != b[i].fingerprint || a[i].label != b[i].label ||
              a[i].pub_key != b[i].pub_key)
            return false;
        return true;
      });
      break;
    default: {
      // A whole exchange through the request core, at a status picked from
      // the first byte: the 2xx edges, redirect-like statuses, refusals.
      static constexpr int64_t kStatus[] = {200, 201, 204, 299, 300, 404, 500, 199};
      const int64_t status = kStatus[(pick / 8) % 8];
      StreamingHTTP http(status, body, piece, endless);
      const Client c("https://plane.test", Secret(), &http);
      const bool success = status >= 200 && status <= 299;
      size_t bound = kErrorBodyLimit;
      Status st;
      switch (pick % 8) {
        case 4:
          st = Outcome(c.Me());
          bound = success ? kMaxAnswerBytes : bound;
          break;
        case 5:
          st = Outcome(c.ListUserCAs("t"));
          bound = success ? kMaxAnswerBytes : bound;
          break;
        case 6:
          st = Outcome(c.FetchSSHCALine());
          bound = success ? kMaxAnswerBytes : bound;
          break;
        default:
          // An upload reads nothing of a successful answer.
          st = c.UploadUserCA("t", "ssh-ed25519 AAAA");
          if (success) {
            Check(static_cast<bool>(st));
            Check(http.handed == 0);
          }
          break;
      }
      Check(http.sends == 1);
      Check(!http.wanted_more);
      Check(http.handed <= bound + piece);
      if (!st) {
        Check(st.error().text().find('\n') == std::string::npos);
        if (const ApiPayload* api = FindApi(st.error())) Check(api->body.size() <= kErrorBodyLimit);
      }
      break;
    }
  }
  return 0;
}
