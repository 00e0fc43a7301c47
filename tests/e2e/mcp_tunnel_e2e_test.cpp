// The agent server's public URL tools against the real daemon, the fake
// backend and the fake edge, driven by the MCP SDK's client.

#include "e2e/tunnel_fixture.hpp"

namespace wendrift::e2e {
namespace {

TEST_F(TunnelE2E, AnMcpSdkClientCreatesProtectsPausesPublishesAndRemovesAPublicURL) {
  ASSERT_EQ(call("config.set-mcp", bj::object{{"access", "read_write"}}).at("access"), "read_write");
  auto agentEnv = env;
  agentEnv["WENDRIFT_BIN"] = WENDRIFT_BIN;
  agentEnv["TARGET_PORT"] = std::to_string(target_->port());
  fs::create_directories(home.file("site"));
  std::ofstream(home.file("site/index.html")) << "<h1>offline copy</h1>\n";
  agentEnv["PUBLISH_DIR"] = home.file("site");
  auto r = testing::runToEnd({NODE_BIN, std::string(MCP_CLIENT_DIR) + "/public_urls.mjs"}, agentEnv, home.path(),
                             170s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("mcp public urls: all checks passed"), std::string::npos) << r.out << r.err;

  // The daemon kept the backend in step with what the agent did.
  auto attached = backend_.requests("PUT", "/api/v1/tunnel-policy");
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_NE(attached[0].body.find("\"password\""), std::string::npos) << attached[0].body;
  EXPECT_EQ(backend_.requests("DELETE", "/api/v1/tunnel-policy").size(), 1u);
  EXPECT_EQ(deletedUrls().size(), 2u);
  EXPECT_EQ(backend_.uploads().size(), 2u) << "each Snapshot was uploaded once";
  EXPECT_TRUE(edge_->registeredUrls().empty() || eventually([&] { return edge_->registeredUrls().empty(); }, kSlow));
}

}  // namespace
}  // namespace wendrift::e2e
