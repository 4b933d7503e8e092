// The one fake transport of the unit tests: it records every request and
// answers from routes (method and end of URL), else from a queue, else with
// a fallback; bodies go to the client one byte at a time, and a body can go
// on without end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/client/http.h"
#include "base/error.h"

namespace olvek::testing {

class FakeHTTP : public api::HTTPClient {
 public:
  struct Reply {
    int64_t status = 0;
    std::string body;
    std::string repeat;  // after the body, for as long as it is read
    std::optional<Error> read_error;
  };
  struct Seen {
    api::HTTPRequest req;
    size_t read = 0;  // body bytes handed over before the client wanted no more
  };

  // Answer every request with `method` ("" for any) whose URL ends with
  // `url_end` ("" for any) with `reply`, which the test may change through
  // the reference.  The first route added that matches answers.
  Reply& Route(std::string method, std::string url_end, Reply reply) {
    routes_.push_back({std::move(method), std::move(url_end), std::move(reply)});
    return routes_.back().reply;
  }
  // Queue an answer for the next request that no route takes.
  void Answer(int64_t status, std::string body, std::optional<Error> read_error = {}) {
    queue_.push_back(Reply{status, std::move(body), "", std::move(read_error)});
  }
  // An answer whose body goes on with `repeat` for as long as it is read.
  void AnswerEndless(int64_t status, std::string head, std::string repeat) {
    queue_.push_back(Reply{status, std::move(head), std::move(repeat), std::nullopt});
  }
  // Every request fails in the transport with `text`.
  void FailWith(std::string text) { failure_ = Error(std::move(text)); }

  Result<api::HTTPResponse> Send(const api::HTTPRequest& req, api::BodySink& sink) override {
    if (failure_) {
      seen.push_back({req, 0});
      return Fail(*failure_);
    }
    Reply r = Next(req);
    const size_t read = sink.Start(r.status) ? Feed(sink, r) : 0;
    seen.push_back({req, read});
    return api::HTTPResponse{r.status, std::move(r.read_error)};
  }

  // Where an endless body gives up: far past any bound the client may set.
  static constexpr size_t kEndless = size_t{64} << 20;
  // The answer when no route and no queued answer is there.
  Reply otherwise{200, "{}", "", std::nullopt};
  std::vector<Seen> seen;

 private:
  struct Routed {
    std::string method, url_end;
    Reply reply;
  };

  Reply Next(const api::HTTPRequest& req) {
    for (const Routed& r : routes_)
      if ((r.method.empty() || r.method == req.method) && req.url.ends_with(r.url_end))
        return r.reply;
    if (queue_.empty()) return otherwise;
    Reply r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  }

  // The body one byte at a time, then its endless part; the bytes handed
  // over up to the piece after which the sink wanted no more.
  static size_t Feed(api::BodySink& sink, const Reply& r) {
    size_t read = 0;
    for (char c : r.body) {
      ++read;
      if (!sink.Take(std::string_view(&c, 1))) return read;
    }
    while (!r.repeat.empty() && read < kEndless) {
      read += r.repeat.size();
      if (!sink.Take(r.repeat)) return read;
    }
    return read;
  }

  std::deque<Routed> routes_;  // a deque: Route's references stay valid
  std::deque<Reply> queue_;
  std::optional<Error> failure_;
};

}  // namespace olvek::testing
