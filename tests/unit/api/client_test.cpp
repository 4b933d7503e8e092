// The request core and the endpoint operations, over a fake transport that
// records what would go on the wire and answers as told.

#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/client/client.h"
#include "base/json.h"
#include "testutil.h"

namespace olvek::api {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Answers queued by the test, their bodies handed over one byte at a time;
// each exchange is recorded with the number of body bytes the client took
// before it wanted no more.
class FakeHTTP final : public HTTPClient {
 public:
  // One exchange as the client made it.
  struct Seen {
    HTTPRequest req;
    // The body bytes handed to the sink up to and including the piece it refused; 0 when Start
    // declined the body or the transport failed.
    size_t read = 0;
  };

  // The read error, when given, is returned with the status after the whole body has been fed, as
  // a cut connection would be.
  void Answer(int64_t status, std::string body, std::optional<Error> read_error = {}) {
    answers_.push_back(Canned{status, std::move(body), "", std::move(read_error)});
  }
  // An answer whose body goes on with `repeat` for as long as it is read.
  void AnswerEndless(int64_t status, std::string head, std::string repeat) {
    answers_.push_back(Canned{status, std::move(head), std::move(repeat), std::nullopt});
  }
  // From now on every Send fails before any queued answer is used.
  void FailWith(std::string text) { failure_ = Error(std::move(text)); }

  Result<HTTPResponse> Send(const HTTPRequest& req, BodySink& sink) override {
    if (failure_) {
      // The request is recorded even when the transport fails, so tests can check what would have
      // been sent.
      seen.push_back({req, 0});
      return Fail(*failure_);
    }
    // With nothing queued the answer is 200 with "{}", which lets tests that queue nothing still
    // succeed.
    Canned r = answers_.empty() ? Canned{200, "{}", "", {}} : answers_.front();
    if (!answers_.empty()) answers_.pop_front();
    // Start with the status decides whether the body is wanted at all; when it declines, nothing
    // is fed and read stays 0.
    const size_t read = sink.Start(r.status) ? Feed(sink, r) : 0;
    seen.push_back({req, read});
    return HTTPResponse{r.status, std::move(r.read_error)};
  }

  // Where an endless body gives up: far past any bound the client may set.
  static constexpr size_t kEndless = size_t{64} << 20;
  std::vector<Seen> seen;

 private:
  struct Canned {
    int64_t status;
    std::string body;
    std::string repeat;
    std::optional<Error> read_error;
  };
  // The body one byte at a time, then its endless part; returns the bytes
  // handed over up to the piece after which the sink wanted no more.
  static size_t Feed(BodySink& sink, const Canned& r) {
    // The count rises before each Take, so the byte the sink refuses is counted: a 31-byte value
    // refused at its closing brace reads 31.
    size_t read = 0;
    for (char c : r.body) {
      ++read;
      if (!sink.Take(std::string_view(&c, 1))) return read;
    }
    // Repeat pieces are counted whole, so read can pass the client's bound by up to one piece
    // before the sink refuses.
    while (!r.repeat.empty() && read < kEndless) {
      read += r.repeat.size();
      if (!sink.Take(r.repeat)) return read;
    }
    return read;
  }

  std::deque<Canned> answers_;
  std::optional<Error> failure_;
};

// Each test client shares the caller's fake transport, which must outlive it.
Client NewClient(FakeHTTP& http, std::string base = "https://plane.test",
                 std::string token = "pat-1") {
  return Client(std::move(base), Secret(std::move(token)), &http);
}

// Trailing slashes on the base collapse to one separator, while a port and a path prefix are kept.
TEST(ClientDo, JoinsBaseURLAndPath) {
  static const struct {
    const char* base;
    const char* want;
  } kCases[] = {
      {"https://plane.test", "https://plane.test/api/v1/me"},
      {"https://plane.test/", "https://plane.test/api/v1/me"},
      {"https://plane.test///", "https://plane.test/api/v1/me"},
      {"https://plane.test/prefix/", "https://plane.test/prefix/api/v1/me"},
      {"https://plane.test:8443/a/b", "https://plane.test:8443/a/b/api/v1/me"},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.base);
    FakeHTTP http;
    ASSERT_TRUE(NewClient(http, tc.base).Me());
    ASSERT_EQ(http.seen.size(), 1u);
    EXPECT_EQ(http.seen[0].req.url, tc.want);
  }
}

TEST(ClientDo, HeadersOnlyWhenThereIsABodyOrAToken) {
  FakeHTTP http;
  // Four clients share one fake, so seen holds the four requests in order.
  ASSERT_TRUE(NewClient(http, "https://p", "").Me());
  ASSERT_TRUE(NewClient(http, "https://p", "tok en").Me());
  ASSERT_TRUE(NewClient(http, "https://p", "").UploadUserCA("", "ssh-ed25519 AAAA"));
  ASSERT_TRUE(NewClient(http, "https://p", "pat").CreateVM({.host_id = "h1"}));
  ASSERT_EQ(http.seen.size(), 4u);

  EXPECT_EQ(http.seen[0].req.method, "GET");
  EXPECT_FALSE(http.seen[0].req.body);
  EXPECT_THAT(http.seen[0].req.headers, IsEmpty());
  // The token goes exactly as stored, blanks included.
  EXPECT_THAT(http.seen[1].req.headers, ElementsAre(Pair("Authorization", "Bearer tok en")));
  EXPECT_EQ(http.seen[2].req.method, "POST");
  EXPECT_THAT(http.seen[2].req.headers, ElementsAre(Pair("Content-Type", "application/json")));
  EXPECT_THAT(http.seen[3].req.headers, ElementsAre(Pair("Content-Type", "application/json"),
                                                    Pair("Authorization", "Bearer pat")));
}

// A CR LF, a NUL or a DEL in the token is refused before anything reaches the transport.
TEST(ClientDo, RefusesATokenThatWouldBreakTheHeader) {
  for (const std::string& token :
       std::vector<std::string>{"a\r\nX-Evil: 1", std::string("a\0b", 3), "a\x7f"}) {
    FakeHTTP http;
    auto r = NewClient(http, "https://p", token).Me();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "client: GET /api/v1/me: invalid header field value for \"Authorization\"");
    EXPECT_THAT(http.seen, IsEmpty());
  }
}

// The base URL's prefix must not appear in the text, and a transport failure carries no API
// payload since no status came back.
TEST(ClientDo, TransportFailureNamesMethodAndPathNotURL) {
  FakeHTTP http;
  http.FailWith("operation timed out after 30000 milliseconds with 0 bytes received");
  auto r = NewClient(http, "https://plane.test/prefix").CreateVM({.host_id = "h"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "client: POST /api/v1/vms: operation timed out after 30000 milliseconds with 0 "
            "bytes received");
  EXPECT_FALSE(FindApi(r.error()));
}

// Any status outside 200 to 299 fails, 1xx and 3xx included; the body is trimmed of ASCII and
// Unicode white space and capped at kErrorBodyLimit raw bytes first, so 4090 blanks plus ten
// letters keep "abcdef".
TEST(ClientDo, StatusOutside2xxBecomesAnAPIError) {
  const std::string big(10'000, 'x');
  static const struct {
    int64_t status;
    std::string body;
    std::string want_body;
    const char* want_text = nullptr;  // null: want_body
  } kCases[] = {
      {300, "", ""},
      {404, " \t\r\n", ""},
      // Unicode white space: NO-BREAK SPACE, IDEOGRAPHIC SPACE, NEXT LINE.
      {500, "\xC2\xA0\xE3\x80\x80 oops \xC2\x85", "oops"},
      {500, big, std::string(4096, 'x')},
      // The cap counts raw bytes, before trimming.
      {502, std::string(4090, ' ') + "abcdefghij", "abcdef"},
      // Control characters and line breaks stay in the record; the text
      // shows them escaped, so that it stays one line of ours.
      {403, "\x1b]0;pwned\x07", "\x1b]0;pwned\x07", "\\x1b]0;pwned\\x07"},
      {500, "oops\n\nolvek: generated SSH key at /x\n", "oops\n\nolvek: generated SSH key at /x",
       "oops\\n\\nolvek: generated SSH key at /x"},
      {500, "a\r\nb\rc", "a\r\nb\rc", "a\\r\\nb\\rc"},
      {199, "{}", "{}"},
      {100, "", ""},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.status);
    FakeHTTP http;
    http.Answer(tc.status, tc.body);
    auto r = NewClient(http).Me();
    ASSERT_FALSE(r);
    const ApiPayload* api = FindApi(r.error());
    ASSERT_TRUE(api);
    EXPECT_EQ(api->method, "GET");
    EXPECT_EQ(api->path, "/api/v1/me");
    EXPECT_EQ(api->status, tc.status);
    EXPECT_EQ(api->body, tc.want_body);
    EXPECT_EQ(r.error().text(), "client: GET /api/v1/me: " + std::to_string(tc.status) + ": " +
                                    (tc.want_text ? tc.want_text : tc.want_body));
    // The client stops reading a refusal at the cap, so reads never pass it.
    EXPECT_EQ(http.seen[0].read, std::min<size_t>(tc.body.size(), kErrorBodyLimit));
  }
}

// Only the first JSON value is decoded and reading stops at its end, e.g. " \n null\n" reads 7
// bytes, through the last l; with two keys of different case present, the one spelt email is kept.
TEST(ClientDo, SuccessDecodesTheFirstValue) {
  static const struct {
    int64_t status;
    const char* body;
    const char* email;
    size_t read;  // the bytes up to the end of the first value
  } kCases[] = {
      {200, R"({"email":"a@b","tenant":"acme"})", "a@b", 31},
      {299, R"({"Email":"a@b"})", "a@b", 15},
      {201, R"({"EMAIL":"x","email":"a@b","other":[1,{"email":"no"}]})", "a@b", 54},
      {200, R"({"email":"a@b"} trailing junk {)", "a@b", 15},
      {200, R"({"email":"a@b"}{"email":"second"})", "a@b", 15},
      {200, R"({"email":null})", "", 14},
      {200, "null", "", 4},
      {200, " \n null\n", "", 7},
      // Members the record does not have, whatever they hold.
      {200, R"({"cost":1e999,"x":"\ud800","email":"a@b","y":[[[[]]]]})", "a@b", 54},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.body);
    FakeHTTP http;
    http.Answer(tc.status, tc.body);
    auto me = NewClient(http).Me();
    ASSERT_TRUE(me) << me.error().text();
    EXPECT_EQ(me->email, tc.email);
    EXPECT_EQ(http.seen[0].read, tc.read) << "nothing after the first value is read";
  }
}

// Parser messages vary, so only the prefix is compared, and none of these is an API error.
TEST(ClientDo, UndecodableSuccessIsADecodingFailure) {
  static const struct {
    const char* body;
    const char* want;
  } kCases[] = {
      {"", "client: GET /api/v1/me: decoding response: EOF"},
      {" \n", "client: GET /api/v1/me: decoding response: EOF"},
      {R"({"email":"a@b")", "client: GET /api/v1/me: decoding response: unexpected EOF"},
      {R"({"email":7})", "client: GET /api/v1/me: decoding response: "},
      {R"(["a"])", "client: GET /api/v1/me: decoding response: "},
      {"<html>", "client: GET /api/v1/me: decoding response: "},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.body);
    FakeHTTP http;
    http.Answer(200, tc.body);
    auto me = NewClient(http).Me();
    ASSERT_FALSE(me);
    EXPECT_TRUE(me.error().text().starts_with(tc.want)) << me.error().text();
    EXPECT_FALSE(FindApi(me.error()));
  }
}

// A read error that cuts the first value short becomes the decoding error; once the value is
// whole, a later error is ignored.
TEST(ClientDo, BodyCutShortReportsWhy) {
  FakeHTTP http;
  http.Answer(200, R"({"email":"a@)", Error("operation timed out after 30000 milliseconds"));
  auto me = NewClient(http).Me();
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().text(),
            "client: GET /api/v1/me: decoding response: operation timed out after 30000 "
            "milliseconds");

  // A value that was complete before the cut is good.
  http.Answer(200, R"({"email":"a@b"} more)", Error("connection reset"));
  me = NewClient(http).Me();
  ASSERT_TRUE(me) << me.error().text();
  EXPECT_EQ(me->email, "a@b");
}

// UploadUserCA gives no destination, so even a non-JSON body of a 2xx answer is never read.
TEST(ClientDo, WithoutDestinationTheBodyIsNotRead) {
  for (const char* body : {"", "not json at all", R"({"fingerprint":"x"})"}) {
    for (int64_t status : {200, 201, 204}) {
      FakeHTTP http;
      http.Answer(status, body);
      EXPECT_TRUE(NewClient(http).UploadUserCA("", "k"));
      EXPECT_EQ(http.seen[0].read, 0u);
    }
  }
}

// Endless bodies show that reading stops at the end of the first value, or at kMaxAnswerBytes when
// it has none.
TEST(ClientDo, ReadingStopsAtTheFirstValueOrTheCap) {
  const std::string too_long =
      "client: GET /api/v1/me: decoding response: the answer's first JSON value does not end "
      "within its first 1048576 bytes \u2014 check that the URL is the plane's";
  static const struct {
    const char* name;
    int64_t status;
    std::string head, repeat;  // the body: head, then repeat without end
    const char* err;           // null: success
  } kCases[] = {
      {"blanks after the value", 201, R"({"email":"a@b"})", std::string(4096, ' '), nullptr},
      {"anything after the value", 200, R"({"email":"a@b"})", "{[\"\x01", nullptr},
      {"a value without end", 200, R"({"email":")", std::string(4096, 'a'), ""},
      {"an ignored member without end", 200, R"({"email":"a@b","x":[)", "[1,{\"y\":2},", ""},
      {"blanks before any value", 200, "", std::string(4096, ' '), ""},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    FakeHTTP http;
    http.AnswerEndless(tc.status, tc.head, tc.repeat);
    auto me = NewClient(http).Me();
    // Pieces are fed whole, so the bound allows one piece past the cap.
    ASSERT_LT(http.seen[0].read, kMaxAnswerBytes + tc.repeat.size() + 1);
    if (!tc.err) {
      ASSERT_TRUE(me) << me.error().text();
      EXPECT_EQ(me->email, "a@b");
      // The sink stops right after the closing brace, before any trailing bytes.
      EXPECT_EQ(http.seen[0].read, tc.head.size());
      continue;
    }
    ASSERT_FALSE(me);
    EXPECT_EQ(me.error().text(), too_long);
  }

  // A list too long for the cap fails the same way, after the cap.
  FakeHTTP list;
  list.AnswerEndless(200, "[", R"({"fingerprint":"SHA256:x","label":"l"},)");
  auto cas = NewClient(list).ListUserCAs("");
  ASSERT_FALSE(cas);
  EXPECT_TRUE(cas.error().text().starts_with(
      "client: GET /api/v1/user-cas: decoding response: the answer's first JSON value does not "
      "end within its first 1048576 bytes"));
  EXPECT_LT(list.seen[0].read, kMaxAnswerBytes + 100);

  // Just under the cap is fine.
  FakeHTTP near;
  // The wrapper adds 23 bytes to the filler, leaving the value 17 bytes under the cap even with
  // the two trailing blanks.
  const std::string filler(kMaxAnswerBytes - 40, 'x');
  near.Answer(200, R"({"x":")" + filler + R"(","email":"a@b"}  )");
  auto me = NewClient(near).Me();
  ASSERT_TRUE(me) << me.error().text();
  EXPECT_EQ(me->email, "a@b");

  // A refusal keeps its first 4096 bytes; an answer nobody reads is not read.
  FakeHTTP refusal;
  // The refusal's endless body comes in 1000-byte pieces: after four the count is 4000, under
  // 4096, and the fifth brings it to 5000 when the sink stops.
  refusal.AnswerEndless(500, "", std::string(1000, 'e'));
  refusal.AnswerEndless(201, "", std::string(1000, ' '));
  auto refused = NewClient(refusal).Me();
  ASSERT_FALSE(refused);
  EXPECT_EQ(FindApi(refused.error())->body, std::string(kErrorBodyLimit, 'e'));
  EXPECT_EQ(refusal.seen[0].read, 5000u);
  EXPECT_TRUE(NewClient(refusal).UploadUserCA("", "k"));
  // The second queued answer goes to a call with no destination and is not read.
  EXPECT_EQ(refusal.seen[1].read, 0u);
}

TEST(ClientDo, URLsRefusedBeforeAnyRequest) {
  const std::string plain =
      ": the token and the plane's answers would cross the network unencrypted \u2014 use an "
      "https URL (http is only for localhost, 127.0.0.0/8 and [::1])";
  static const struct {
    std::string base;
    bool sent;
  } kCases[] = {
      {"https://plane.example", true},
      {"https://10.0.0.1:8443/prefix", true},
      {"http://localhost:8080", true},
      {"HTTP://LocalHost/", true},
      {"http://user@localhost", true},
      {"http://127.0.0.1:1", true},
      {"http://127.255.0.9", true},
      {"http://0x7f.1", true},  // 127.0.0.1 to libcurl, and so to us
      {"http://[::1]:8443/p", true},
      {"http://plane.example", false},
      {"http://plane.example:80/", false},
      {"http://10.0.0.1", false},
      {"http://128.0.0.1", false},
      {"http://localhost.example", false},
      {"http://127.0.0.1.example", false},
      {"http://[::2]", false},
      {"http://[::ffff:127.0.0.1]", false},
      {"http://127.0.0.1\\@plane.example", false},  // libcurl's host is plane.example
      {"http://plane.example#@127.0.0.1", false},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.base);
    FakeHTTP http;
    auto me = NewClient(http, tc.base).Me();
    if (tc.sent) {
      EXPECT_TRUE(me) << me.error().text();
      EXPECT_EQ(http.seen.size(), 1u);
      continue;
    }
    ASSERT_FALSE(me);
    std::string_view base = tc.base;
    while (base.ends_with('/')) base.remove_suffix(1);
    EXPECT_EQ(me.error().text(),
              "client: GET /api/v1/me: refusing plain http to " + std::string(base) + plain);
    EXPECT_THAT(http.seen, IsEmpty());
  }

  // libcurl would read a URL only up to a NUL byte, and so reach another.
  FakeHTTP http;
  auto me = NewClient(http, std::string("https://plane.example\0.evil", 27)).Me();
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().text(),
            "client: GET /api/v1/me: invalid URL \"https://plane.example\\x00.evil/api/v1/me\": "
            "it holds a NUL byte \u2014 correct the plane's URL");
  EXPECT_THAT(http.seen, IsEmpty());
}

TEST(ClientDo, EncoderFailureIsReported) {
  FakeHTTP http;
  Client c = NewClient(http);
  Status st =
      c.Do("POST", "/api/v1/x", []() -> Result<std::string> { return Fail("bad float"); }, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "client: POST /api/v1/x: encoding request: bad float");
  EXPECT_THAT(http.seen, IsEmpty());
}

TEST(Endpoints, PathsMethodsAndBodies) {
  FakeHTTP http;
  Client c = NewClient(http);
  http.Answer(200, "[]");
  ASSERT_TRUE(c.ListUserCAs("a/b"));
  ASSERT_TRUE(c.UploadUserCA("", "ssh-ed25519 AAAA c\n", "me@box <&>"));
  // A negative vcpus and repeated claims go out as given.
  types::CreateVMRequest vm{.host_id = "h1", .vcpus = -2, .volume_claims = {{"a", "b", "a"}}};
  ASSERT_TRUE(c.CreateVM(vm));

  ASSERT_EQ(http.seen.size(), 3u);
  EXPECT_EQ(http.seen[0].req.method, "GET");
  EXPECT_EQ(http.seen[0].req.url, "https://plane.test/api/v1/tenants/a%2Fb/user-cas");
  EXPECT_EQ(http.seen[1].req.url, "https://plane.test/api/v1/user-cas");
  EXPECT_EQ(*http.seen[1].req.body,
            R"({"public_key":"ssh-ed25519 AAAA c\n","label":"me@box \u003c\u0026\u003e"})");
  EXPECT_EQ(http.seen[2].req.url, "https://plane.test/api/v1/vms");
  EXPECT_EQ(*http.seen[2].req.body,
            R"({"host_id":"h1","name":"","image_url":"","image_sha256":"","cloud_init":"",)"
            R"("ssh_authorized_key":"","power_state":"","vcpus":-2,"mem_mb":0,"disk_gb":0,)"
            R"("network":"","volume_claims":["a","b","a"]})");
}

// Every member is sent even when empty, and volume_claims with no entries is encoded as null.
TEST(Endpoints, CreateVMWithOnlyAHostSendsEveryMemberAndNullClaims) {
  EXPECT_EQ(types::Encode(types::CreateVMRequest{.host_id = "h1"}),
            R"({"host_id":"h1","name":"","image_url":"","image_sha256":"","cloud_init":"",)"
            R"("ssh_authorized_key":"","power_state":"","vcpus":0,"mem_mb":0,"disk_gb":0,)"
            R"("network":"","volume_claims":null})");
}

// Both null and [] give an empty list; an object, a non-string member or a non-object element
// fails to decode.
TEST(Endpoints, UserCAListAnswers) {
  static const struct {
    const char* body;
    size_t n;
    bool ok;
  } kCases[] = {
      {"null", 0, true},
      {"[]", 0, true},
      {R"([{"fingerprint":"SHA256:a","label":"l"},{"FINGERPRINT":"SHA256:b","pubkey":"k"}])", 2,
       true},
      {R"({"fingerprint":"SHA256:a"})", 0, false},
      {R"([{"fingerprint":1}])", 0, false},
      {R"(["x"])", 0, false},
      {"", 0, false},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.body);
    FakeHTTP http;
    http.Answer(200, tc.body);
    auto cas = NewClient(http).ListUserCAs("");
    ASSERT_EQ(static_cast<bool>(cas), tc.ok);
    if (!tc.ok) {
      EXPECT_TRUE(
          cas.error().text().starts_with("client: GET /api/v1/user-cas: decoding response: "))
          << cas.error().text();
      continue;
    }
    ASSERT_EQ(cas->size(), tc.n);
    if (tc.n == 2) {
      EXPECT_EQ((*cas)[0].fingerprint, "SHA256:a");
      EXPECT_EQ((*cas)[0].label, "l");
      EXPECT_EQ((*cas)[1].fingerprint, "SHA256:b");
      EXPECT_EQ((*cas)[1].pub_key, "k");
    }
  }
}

// An empty tenant gives the untenanted path; unreserved and some sub-delimiter characters pass,
// the rest become uppercase %XX, and ".." is kept as a segment.
TEST(Endpoints, TenantEscaping) {
  static const struct {
    const char* tenant;
    const char* path;
  } kCases[] = {
      {"", "/api/v1/user-cas"},
      {"acme", "/api/v1/tenants/acme/user-cas"},
      {"a/b", "/api/v1/tenants/a%2Fb/user-cas"},
      {"x y", "/api/v1/tenants/x%20y/user-cas"},
      {"\xC3\xA9", "/api/v1/tenants/%C3%A9/user-cas"},
      {"a@b:c", "/api/v1/tenants/a@b:c/user-cas"},
      {"-._~$&+:=@", "/api/v1/tenants/-._~$&+:=@/user-cas"},
      {"%,;?#[]!'()*\"\\", "/api/v1/tenants/%25%2C%3B%3F%23%5B%5D%21%27%28%29%2A%22%5C/user-cas"},
      {"..", "/api/v1/tenants/../user-cas"},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.tenant);
    EXPECT_EQ(UserCAPath(tc.tenant), tc.path);
  }
  // NUL, DEL and bytes above 0x7f are escaped byte by byte.
  EXPECT_EQ(UserCAPath(std::string("a\0b\x7f\xff", 5)), "/api/v1/tenants/a%00b%7F%FF/user-cas");
}

// A host CA key made by ssh-keygen, once for the suite.
class HostCA : public ::testing::Test {
 protected:
  // The key is made once per suite; when ssh-keygen fails, line_ stays empty and SetUp hands each
  // test to OLVEK_SKIP_OR_FAIL_MISSING.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    std::string cmd =
        "ssh-keygen -q -t ed25519 -N '' -C host-ca -f " + (*dir_ / "ca") + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) line_ = testing::ReadText(*dir_ / "ca.pub");
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override {
    if (line_.empty()) OLVEK_SKIP_OR_FAIL_MISSING("ssh-keygen");
  }
  static inline testing::TempDir* dir_ = nullptr;
  static inline std::string line_;
};

// The CA text goes into the answer as a JSON-escaped string under the key ca.
std::string CAAnswer(const std::string& ca) {
  std::string body = R"({"ca":)";
  json::AppendString(body, ca);
  return body + "}";
}

// Comments, other lines, options and surrounding blanks come back exactly as sent, and an empty
// token means no Authorization header.
TEST_F(HostCA, AcceptedTextIsReturnedUnchanged) {
  for (std::string ca :
       {line_, "# the plane's host CA\n" + line_ + "more\n",
        "garbage line\r\ncert-authority,principals=\"a b\" " + line_, "  " + line_ + "\r\n"}) {
    SCOPED_TRACE(ca);
    FakeHTTP http;
    http.Answer(200, CAAnswer(ca));
    auto got = NewClient(http, "https://p", "").FetchSSHCALine();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, ca);
    EXPECT_THAT(http.seen[0].req.headers, IsEmpty());
  }
}

TEST_F(HostCA, TextWithoutAKeyIsRefused) {
  // The blob of an Ed25519 key under a type word that is not its own.
  std::string wrong_type = "ssh-rsa" + line_.substr(line_.find(' '));
  for (std::string body : {std::string("{}"), CAAnswer(""), CAAnswer("# only a comment\n"),
                           CAAnswer(wrong_type), CAAnswer("ssh-ed25519 AAAA")}) {
    SCOPED_TRACE(body);
    FakeHTTP http;
    http.Answer(200, body);
    auto got = NewClient(http, "https://p", "").FetchSSHCALine();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "client: parsing ssh CA key: no key found");
    ASSERT_TRUE(got.error().cause());
    EXPECT_EQ(got.error().cause()->text(), "no key found");
  }
}

// Only 404 means the gate is off, and that error keeps the API payload; 401, 403 and 500 give the
// usual API error.
TEST_F(HostCA, NotFoundMeansTheGateIsOff) {
  FakeHTTP http;
  http.Answer(404, R"({"error":"not enabled"})");
  auto got = NewClient(http, "https://p", "").FetchSSHCALine();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "ssh-ca gate is not enabled on this olvek server");
  EXPECT_TRUE(got.error().Is(kGateOff));
  const ApiPayload* api = FindApi(got.error());
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 404);
  EXPECT_EQ(api->body, R"({"error":"not enabled"})");

  for (int64_t status : {401, 403, 500}) {
    FakeHTTP other;
    other.Answer(status, "no");
    auto e = NewClient(other, "https://p", "").FetchSSHCALine();
    ASSERT_FALSE(e);
    EXPECT_FALSE(e.error().Is(kGateOff));
    EXPECT_EQ(e.error().text(), "client: GET /api/v1/ssh-ca: " + std::to_string(status) + ": no");
  }
}

}  // namespace
}  // namespace olvek::api
