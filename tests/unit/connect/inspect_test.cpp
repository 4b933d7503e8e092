// Reading the pin file back: the host CA of its certificate-authority line.
#include <string>

#include <gtest/gtest.h>

#include "connect/inspect.h"
#include "sshkey/keys.h"

namespace olvek::connect {
namespace {

TEST(PinnedHostCA, FindsTheCertAuthorityLine) {
  auto host_ca = sshkey::GenerateEd25519();
  ASSERT_TRUE(host_ca) << host_ca.error().text();
  const std::string key = host_ca->public_key().AuthorizedLine();
  const struct {
    std::string text;
    bool found;
  } cases[] = {
      {"@cert-authority * " + key + "\n", true},
      {"@cert-authority * " + key + " host ca comment\n", true},
      {"  @cert-authority\t*.example,gate " + key + "\r\n", true},
      {"# old pin\n\nother.example " + key + "\n@cert-authority * " + key, true},
      {"@cert-authority * not-a-key AAAA\n@cert-authority * " + key + "\n", true},
      {"", false},
      {key + "\n", false},                          // a key without the marker
      {"@revoked * " + key + "\n", false},          // another marker
      {"@cert-authority " + key + "\n", false},     // no host pattern: the type is taken for it
      {"@cert-authority* * " + key + "\n", false},  // not the marker word
      {"@cert-authority *\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = PinnedHostCA(c.text);
    ASSERT_EQ(got.has_value(), c.found);
    if (c.found)
      EXPECT_EQ(*got, host_ca->public_key());
    else
      EXPECT_EQ(got.error().text(), "no @cert-authority line");
  }
}

}  // namespace
}  // namespace olvek::connect
