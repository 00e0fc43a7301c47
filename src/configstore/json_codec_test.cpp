/*
 * Pins the exact JSON text of the configuration records and what reading it back gives. Writing
 * goes through toJSON and reading through fromJSON, which use the same Boost.JSON conversions as
 * other callers. The expected strings also fix key order and which empty members are left out, so
 * a change to a field table shows up here.
 */
#include "configstore/json_codec.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/error.hpp"
#include "base/json.hpp"

namespace wendrift::configstore {
namespace {

namespace bj = boost::json;

std::string toJSON(const auto& v) { return json::write(bj::value_from(v)); }

template <class T>
T fromJSON(std::string_view text) {
  return bj::value_to<T>(bj::parse(text));
}

// An unset enabled or inspect is written as true, while an unset proxy is left out because its
// default depends on the target. Empty strings and lists vanish, but a header's empty value stays.
TEST(RecordsJSON, EndpointResolvesSwitchesAndOmitsEmpty) {
  Endpoint e;
  EXPECT_EQ(toJSON(e), R"({"enabled":true,"inspect":true})");
  e.provider = "wendrift";
  e.proxy = false;
  e.inspect = false;
  e.headers.push_back(HeaderEntry{"X-A", "", "", std::nullopt});
  e.basicAuth.push_back(BasicAuth{"u", "p", false});
  e.snapshot = SnapshotConfig{};
  e.policy = PolicyRef{"team", std::nullopt, "", ""};
  EXPECT_EQ(toJSON(e),
            R"({"provider":"wendrift","enabled":true,"proxy":false,"inspect":false,)"
            R"("snapshot":{"enabled":false,"managed":false},)"
            R"("headers":[{"name":"X-A","value":"","enabled":true}],)"
            R"("basic_auth":[{"username":"u","password":"p","enabled":false}],)"
            R"("policy":{"ref":"team"}})");
}

TEST(RecordsJSON, EndpointReadsWithoutDefaults) {
  Endpoint e = fromJSON<Endpoint>(R"({"url":"a.local","headers":[{"name":"X","value":"v"}]})");
  EXPECT_EQ(e.url, "a.local");
  // These look at whether the optional holds a value, not at the switch itself: an absent key
  // stays unset, and isEnabled would still read it as on.
  EXPECT_FALSE(e.enabled);
  EXPECT_FALSE(e.proxy);
  EXPECT_FALSE(e.inspect);
  EXPECT_EQ(e.headers.at(0), (HeaderEntry{"X", "v", "", std::nullopt}));
  EXPECT_THROW(fromJSON<Endpoint>(R"({"url":5})"), Error);
  EXPECT_THROW(fromJSON<Endpoint>(R"({"headers":{}})"), Error);
  EXPECT_THROW(fromJSON<Endpoint>(R"([])"), Error);
}

TEST(RecordsJSON, PolicyRefForms) {
  PolicyRef inlined;
  inlined.inlineBody = PolicyBody{PolicyAccess{"link", "", std::nullopt, PolicyMatch{{}, {"bot"}}}};
  EXPECT_EQ(toJSON(inlined), R"({"inline":{"access":{"who":"link","user_agent":{"deny":["bot"]}}}})");
  // A policy that could not be read has neither name nor body, so JSON shows an empty ref and
  // carries neither the YAML text nor the error.
  PolicyRef unreadable{"", std::nullopt, "[a]\n", "Invalid policy"};
  EXPECT_EQ(toJSON(unreadable), R"({"ref":""})");

  EXPECT_EQ(fromJSON<PolicyRef>(R"({"ref":"team"})").name, "team");
  // An empty inline object still counts as a body.
  EXPECT_TRUE(fromJSON<PolicyRef>(R"({"inline":{}})").inlineBody);
  // Both forms, no form, and an empty ref with a null inline, which amounts to no form.
  for (const char* bad : {R"({"ref":"a","inline":{}})", R"({})", R"({"ref":"","inline":null})"}) {
    SCOPED_TRACE(bad);
    try {
      fromJSON<PolicyRef>(bad);
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "Policy must be exactly one of ref or inline");
    }
  }
}

TEST(RecordsJSON, DaemonConfigLeavesOutTheAccountKey) {
  DaemonConfig c;
  c.accountKey = "secret";
  c.deviceId = "dev";
  c.proxyHttp = ProxyConfig{true, 0};
  c.inspector = InspectorConfig{};
  c.mcp = MCPConfig{};
  // An optional record that is set but empty is written as {}, so it survives the round trip as
  // set.
  EXPECT_EQ(toJSON(c), R"({"device_id":"dev","proxy_http":{"enabled":true,"port":0},"inspector":{},"mcp":{}})");
  DaemonConfig back = fromJSON<DaemonConfig>(toJSON(c));
  // The key never reached the JSON, so it must be cleared before the two can compare equal.
  c.accountKey.clear();
  EXPECT_EQ(back, c);
}

TEST(RecordsJSON, ProjectRoundTrip) {
  Project p;
  p.name = "Demo";
  // Services sit in a map ordered by key, so "api" is written before "web" although it was added
  // second.
  p.services["web"] = Service{"", "http://localhost:3000", {Endpoint{}}};
  p.services["api"] = Service{"API", "http://localhost:4000", {}};
  std::string text = toJSON(p);
  EXPECT_EQ(text,
            R"({"name":"Demo","services":{"api":{"name":"API","target":"http://localhost:4000"},)"
            R"("web":{"target":"http://localhost:3000","endpoints":[{"enabled":true,"inspect":true}]}}})");
  Project back = fromJSON<Project>(text);
  // Resolved switches come back as set values.
  p.services["web"].endpoints[0].enabled = true;
  p.services["web"].endpoints[0].inspect = true;
  EXPECT_EQ(back, p);
  // The services key is written even when the map is empty, unlike name and icon.
  EXPECT_EQ(toJSON(Project{}), R"({"services":{}})");
}

}  // namespace
}  // namespace wendrift::configstore
