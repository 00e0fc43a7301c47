/*
 * Covers the functions shared by users of endpoints, services, header names and MCP settings. Most
 * tests are tables of inputs with their expected answers, where odd spelling and malformed targets
 * matter more than the plain cases.
 */
#include "configstore/records.hpp"

#include <gtest/gtest.h>

namespace wendrift::configstore {
namespace {

TEST(Records, EndpointTypeAndScheme) {
  struct Case {
    std::string provider, type;
  } cases[] = {{"wendrift", "tunnel-wendrift"}, {"cloudflare", "tunnel-cloudflare"}, {"Wendrift", "local"}, {"", "local"}};
  for (const auto& c : cases) {
    Endpoint e;
    // Only the exact lower-case provider names select a tunnel; everything else, the empty one
    // included, is local.
    e.provider = c.provider;
    EXPECT_EQ(e.type(), c.type) << c.provider;
  }
  Endpoint e;
  e.scheme = "HTTPS";
  EXPECT_EQ(e.frontendScheme(), "http");
  e.scheme = "https";
  EXPECT_EQ(e.frontendScheme(), "https");
}

TEST(Records, ProxyDefaultsFollowTheTarget) {
  Endpoint e;
  e.protocol = "http";
  e.proxy = true;
  // The explicit switch holds until applyEndpointDefaults resets it, after which the TCP target
  // itself decides. The upper-case scheme shows that the prefix check ignores case.
  EXPECT_TRUE(isProxied(e, "TCP://localhost:5432"));
  applyEndpointDefaults(e, "TCP://localhost:5432");
  EXPECT_EQ(e.protocol, "tcp");
  EXPECT_FALSE(e.proxy);
  EXPECT_FALSE(isProxied(e, "TCP://localhost:5432"));
  EXPECT_TRUE(isProxied(e, "http://localhost"));

  Endpoint h;
  h.proxy = false;
  applyEndpointDefaults(h, "http://localhost:3000");
  // For an http target nothing is touched, so an explicit false survives and the protocol stays
  // empty.
  EXPECT_EQ(h.proxy, false);
  EXPECT_EQ(h.protocol, "");
}

TEST(Records, TargetPortHostAndLoopback) {
  struct Case {
    std::string target;
    int port;
    std::string host;
    bool loopback;
  } cases[] = {
      {"TCP://localhost:5432", 5432, "localhost", true},
      {"tcp://db", 0, "db", false},
      {"https://example.com", 443, "example.com", false},
      {"HTTP://LocalHost", 80, "LocalHost", true},
      {"http://[::1]:8080", 8080, "::1", true},
      {"http://127.10.0.1:9", 9, "127.10.0.1", true},
      {"http://localhost.:3000", 3000, "localhost.", false},
      {"http://app.localhost", 80, "app.localhost", false},
      {"http://10.0.0.1", 80, "10.0.0.1", false},
      {"http://localhost:3000/{x}?q=|", 3000, "localhost", true},
      {"localhost:3000", 0, "", false},
      {"http://[::1", 0, "", false},
      {"", 0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Service s{"", c.target, {}};
    EXPECT_EQ(s.targetPort(), c.port);
    EXPECT_EQ(s.targetHost(), c.host);
    EXPECT_EQ(s.isTargetLoopback(), c.loopback);
  }
}

TEST(Records, HeaderNamesAndMCPDefaults) {
  EXPECT_TRUE(validHeaderName("X-Custom_1!#$%&'*+.^`|~"));
  // The last name is made of non-ASCII bytes, which fail like blanks, colons and line breaks.
  for (const char* bad : {"", "X A", "X:A", "X\r\n", "Ä"}) EXPECT_FALSE(validHeaderName(bad)) << bad;

  EXPECT_TRUE(mcpEnabled(std::nullopt));
  // A present record with unset switches gives the same answers as no record.
  EXPECT_TRUE(mcpRedact(MCPConfig{}));
  EXPECT_EQ(mcpAccess(std::nullopt), "read_only");
  MCPConfig m{false, false, "read_write"};
  EXPECT_FALSE(mcpEnabled(m));
  EXPECT_FALSE(mcpRedact(m));
  EXPECT_EQ(mcpAccess(m), "read_write");
}

}  // namespace
}  // namespace wendrift::configstore
