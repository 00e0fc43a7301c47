/*
 * Runs classifyBackendError over a table of cases that reaches each sentinel row at least once,
 * then over errors that match no row. The case name is printed with a failed check, so a broken
 * row can be told from its neighbours.
 */
#include "modules/tunnel/backend/classify.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "modules/tunnel/backend/errors.hpp"

namespace wendrift::tunnel {
namespace {

// The wrapped limit case must keep its prefix and the server's text, while the two network cases
// must lose theirs: neither "connection refused" nor "(HTTP 503)" may show in the message.
TEST(ClassifyBackendError, EveryRowThroughWrapping) {
  struct Case {
    const char* name;
    Error err;
    BackendErrorClass want;
  } cases[] = {
      {"limit with server text", Error::wrap("Registering", Error(kErrTunnelLimitReached, "You have 3 of 3 tunnels")),
       {"Registering: You have 3 of 3 tunnels", "tunnel_limit", true}},
      {"limit", Error(kErrTunnelLimitReached), {"Tunnel limit reached", "tunnel_limit", true}},
      {"expired", Error(kErrDomainExpired), {"Public URL domain has expired", "no_domain", true}},
      {"not added", Error(kErrCustomDomainNotAdded), {"Custom domain not added to your account", "not_owner", true}},
      {"url in use", Error(kErrTunnelURLInUse), {"Tunnel URL is already in use", "url_in_use", false}},
      {"domain in use", Error(kErrCustomDomainInUse),
       {"Custom domain is already in use", "custom_domain_in_use", false}},
      {"unreachable behind the racer",
       Error::wrap("Listing edge servers", backendUnreachable(std::runtime_error("dial tcp: connection refused"))),
       {"Can't reach Wendrift. Check your internet connection.", "network", false}},
      {"unavailable", backendUnavailable(503),
       {"Wendrift is temporarily unavailable. Retrying shortly.", "network", false}},
      {"other", Error("Backend returned HTTP 500: oops"), {"Backend returned HTTP 500: oops", "", false}},
  };
  for (auto& c : cases) {
    auto got = classifyBackendError(c.err);
    EXPECT_EQ(got.message, c.want.message) << c.name;
    EXPECT_EQ(got.code, c.want.code) << c.name;
    EXPECT_EQ(got.fatal, c.want.fatal) << c.name;
  }
  // A plain std::runtime_error carries no sentinel, so its text must pass through unchanged.
  auto plain = classifyBackendError(std::runtime_error("boom"));
  EXPECT_EQ(plain.message, "boom");
  EXPECT_EQ(plain.code, "");
}

}  // namespace
}  // namespace wendrift::tunnel
