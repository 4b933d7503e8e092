/*
 * Checks how ResolvePlane finds the tenant and the SSH gate from Settings built by BaseEnv with
 * url, tenant and gate changed per case. IsHostedPlane decides whether the URL is the hosted
 * plane, and GateFor either keeps a given gate or falls back to the hosted gate, which only the
 * hosted plane has. Rows that must not ask the plane point at an unreachable address, so any
 * request would fail and reveal itself. The last test makes that request on purpose and checks how
 * its failure is wrapped.
 */
#include "settings/plane.h"

#include <gtest/gtest.h>

#include "settings/base_env.h"
#include "testutil.h"
#include "version/version.h"

namespace olvek::settings {
namespace {

using olvek::testing::BaseEnv;
using olvek::testing::ScopedEnv;
using olvek::testing::TempDir;

TEST(Plane, HostedPlaneAndGateFor) {
  const std::string hosted = version::kHostedPlaneURL;
  // The hosted plane matches exactly or with one trailing slash; a second slash, a port or leading
  // space does not match.
  EXPECT_TRUE(IsHostedPlane(hosted));
  EXPECT_TRUE(IsHostedPlane(hosted + "/"));
  EXPECT_FALSE(IsHostedPlane(hosted + "//"));
  EXPECT_FALSE(IsHostedPlane(hosted + ":443"));
  EXPECT_FALSE(IsHostedPlane(" " + hosted));
  std::string upper = hosted;
  // Raising one letter to upper case is enough to refuse the match, so the comparison is
  // case-sensitive.
  upper[8] = static_cast<char>(std::toupper(upper[8]));
  EXPECT_FALSE(IsHostedPlane(upper));

  // An explicit gate is returned unchanged.
  EXPECT_EQ(GateFor("gate.example", hosted).value(), "gate.example");
  // With no gate set, the hosted plane supplies kHostedGate; any other URL gets the error checked
  // below.
  EXPECT_EQ(GateFor("", hosted + "/").value(), version::kHostedGate);
  auto none = GateFor("", hosted + "//");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(),
            hosted +
                "// names no SSH gate, and only the hosted plane has one this client can "
                "assume \u2014 set OLVEK_GATE to the gate's host:port, or set "
                "ssh_gate_domain on the server so it names its own");
}

// The rows of the resolution table that never ask the plane: the URL is
// unreachable, so a request would fail.
TEST(Plane, ResolveWithoutAsking) {
  const std::string hosted = version::kHostedPlaneURL;
  const std::string other = "https://127.0.0.1:9";
  const std::string no_tenant =
      "run 'olvek init', or set OLVEK_TOKEN (a personal access token) or OLVEK_TENANT \u2014 the "
      "connect name needs your tenant";
  static const struct {
    const char* name;
    std::string url, tenant, gate, token;
    std::string want_gate, want_err;
    // A gate kept from the settings keeps BaseEnv's kConfig source; the hosted gate supplied by
    // GateFor is kDefault.
    Source want_from = Source::kConfig;
  } kCases[] = {
      {"both set, token and plane down", other, "t", "g:1", "tok", "g:1", ""},
      {"tenant set, hosted, no token", hosted, "t", "", "", version::kHostedGate, "",
       Source::kDefault},
      {"tenant set, hosted with one slash, token", hosted + "/", "t", "", "tok",
       version::kHostedGate, "", Source::kDefault},
      {"tenant set, other plane, no token", other, "t", "", "", "", other + " names no SSH gate"},
      {"tenant empty, gate set, no token", other, "", "g:1", "", "", no_tenant},
      {"tenant empty, empty token", hosted, "", "", "", "", no_tenant},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    // Several rows set OLVEK_TOKEN to the empty string, which counts as no token.
    ScopedEnv tok("OLVEK_TOKEN", tc.token);
    Settings e = BaseEnv();
    // The comma operator overrides the three fields in one statement.
    e.url.value = tc.url, e.tenant.value = tc.tenant, e.gate.value = tc.gate;
    auto got = ResolvePlane(e);
    if (tc.want_err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(got->gate, (Setting{tc.want_gate, tc.want_from}));
      // Tenant and key pass through unchanged when the plane is not asked.
      EXPECT_EQ(got->tenant, e.tenant);
      EXPECT_EQ(got->key, e.key);
    } else {
      ASSERT_FALSE(got.has_value());
      // Only the start of the error is fixed; the rest of the text may follow.
      EXPECT_TRUE(got.error().text().starts_with(tc.want_err)) << got.error().text();
    }
  }
}

TEST(Plane, RequestFailureIsWrapped) {
  ScopedEnv tok("OLVEK_TOKEN", "tok");
  Settings e = BaseEnv();
  e.url.value = "https://127.0.0.1:9";
  // With no tenant but a token, ResolvePlane must ask the plane, and the request to the
  // unreachable address fails.
  e.tenant.value = "";
  auto got = ResolvePlane(e);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().text().starts_with(
      "resolving your tenant and gate from the token: client: GET /api/v1/me: "))
      << got.error().text();
}

}  // namespace
}  // namespace olvek::settings
