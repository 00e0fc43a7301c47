/*
 * Checks the YAML codec through its public functions, mostly on project texts written inline. The
 * tests cover round trips, scalars that look like other types, texts that must fail as a whole,
 * and the endpoint's short forms and policies. Policy errors are a case apart: they are looked for
 * in the decoded record, not as exceptions. Two tests pin the exact output text, and with it the
 * field order, the quoting and which empty values are left out.
 */
#include "configstore/yaml_codec.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace wendrift::configstore {
namespace {

Project decode(const std::string& text) { return decodeProjectYAML(text); }

// Reading, writing and reading again gives the same records.
TEST(ProjectYAML, RoundTripsFixtures) {
  // The second text mixes plain and quoted scalars, short and long list items, a numeric-looking
  // service id and a policy given as a list, which is unreadable; the third has a misspelt policy
  // key. Unreadable policies must survive the round trip too.
  const char* fixtures[] = {
      "services: {}\n",
      R"(name: yes
icon: "123"
services:
  web:
    name: ~
    target: http://localhost:3000
    endpoints:
      - provider: wendrift
        url: app.example.com
        enabled: no
        inspect: On
        snapshot:
          enabled: true
          managed: yes
          app_root: /src/app
        headers:
          - "X-A: b: c"
          - name: X-Forwarded-Host
            value: "{{original_host}}"
            mode: append
            enabled: false
        basic_auth:
          - " ann : p:w "
          - username: bob
            password: ""
        policy:
          access:
            who: password
            password: "null"
            ip:
              allow: [10.0.0.0/8, "::1"]
            user_agent:
              deny: [curl]
      - url: demo.local
        scheme: https
        proxy: false
        policy: client-review
  "007":
    target: "tcp://db:5432"
    endpoints:
      - protocol: tcp
        url: ""
        policy: [a, b]
)",
      R"(services:
  api:
    target: http://x
    endpoints:
      - provider: wendrift
        policy: {acces: {who: anyone}}
)",
  };
  for (const char* text : fixtures) {
    SCOPED_TRACE(text);
    Project first = decode(text);
    std::string written = encodeProjectYAML(first);
    SCOPED_TRACE(written);
    Project second = decode(written);
    EXPECT_EQ(first, second);
    // Compares the texts as well: a writer whose output shifts from one pass to the next could
    // still give equal records.
    EXPECT_EQ(encodeProjectYAML(second), written);
  }
}

// The field's type decides how a plain scalar is read: `yes` stays text in `name`, while `Y` and
// `OFF` become booleans. Null gives an empty string in a text field and an absent value in an
// optional one.
TEST(ProjectYAML, ReadsTrickyScalarsAsWritten) {
  Project p = decode(R"(name: yes
icon: "123"
services:
  web:
    name: null
    target: ~
    endpoints:
      - url:
        enabled: Y
        proxy: ~
        inspect: OFF
)");
  EXPECT_EQ(p.name, "yes");
  EXPECT_EQ(p.icon, "123");
  const Service& s = p.services.at("web");
  EXPECT_EQ(s.name, "");
  EXPECT_EQ(s.target, "");
  const Endpoint& e = s.endpoints.at(0);
  EXPECT_EQ(e.enabled, true);
  EXPECT_FALSE(e.proxy.has_value());
  EXPECT_EQ(e.inspect, false);

  std::string written = encodeProjectYAML(p);
  // Text that looks like a boolean or number is quoted on the way out, while real booleans are
  // written in one spelling, so `Y` comes back as `true`.
  EXPECT_NE(written.find("name: \"yes\""), std::string::npos) << written;
  EXPECT_NE(written.find("icon: \"123\""), std::string::npos) << written;
  EXPECT_NE(written.find("target: \"\""), std::string::npos) << written;
  EXPECT_NE(written.find("enabled: true"), std::string::npos) << written;
  EXPECT_NE(written.find("inspect: false"), std::string::npos) << written;
}

// One bad value anywhere makes the decode throw, with no partial project. Note the quoted
// `"true"`, which is a string and not a boolean, and `snapshot: on`, a scalar where a mapping is
// needed.
TEST(ProjectYAML, WrongTypesFailTheWholeFile) {
  const char* bad[] = {
      "name: [a]\nservices: {}\n",
      "services: [web]\n",
      "services:\n  web:\n    target: {a: b}\n",
      "services:\n  web:\n    target: http://x\n    endpoints: {a: b}\n",
      "services:\n  web:\n    target: http://x\n    endpoints:\n      - just-a-word\n",
      "services:\n  web:\n    target: http://x\n    endpoints:\n      - enabled: maybe\n",
      "services:\n  web:\n    target: http://x\n    endpoints:\n      - enabled: \"true\"\n",
      "services:\n  web:\n    target: http://x\n    endpoints:\n      - snapshot: on\n",
      "services:\n  web:\n    target: http://x\n    endpoints:\n      - snapshot: {managed: [x]}\n",
      "just a scalar\n",
      "services: {web: {target: 'http://x'\n",  // not YAML
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THROW(decode(text), Error);
  }
}

// Empty text is a valid project with default values. Unknown keys are tried at the top level and
// inside a service.
TEST(ProjectYAML, EmptyFileAndUnknownKeys) {
  EXPECT_EQ(decode(""), Project{});
  Project p = decode("colour: red\nservices:\n  web:\n    target: http://x\n    extra: 1\n");
  EXPECT_EQ(p.services.at("web").target, "http://x");
}

// Decodes one endpoint. The body is pasted after `      - `, so its first line starts at column
// eight, and later lines must bring eight spaces of their own to be keys of the same endpoint.
Endpoint endpointOf(const std::string& body) {
  Project p = decode("services:\n  web:\n    target: http://x\n    endpoints:\n      - " + body);
  return p.services.at("web").endpoints.at(0);
}

TEST(ProjectYAML, HeaderAndBasicAuthShortForms) {
  Endpoint e = endpointOf(R"(headers:
          - "X-A :  v: w "
          - name: X-B
        basic_auth:
          - " ann : p:w "
          - "bob:"
)");
  ASSERT_EQ(e.headers.size(), 2u);
  // The text splits at the first colon into `X-A ` and `  v: w `, and both are then trimmed.
  EXPECT_EQ(e.headers[0], (HeaderEntry{"X-A", "v: w", "set", std::nullopt}));
  // A mapping without a mode gets the same default as the short form.
  EXPECT_EQ(e.headers[1], (HeaderEntry{"X-B", "", "set", std::nullopt}));
  ASSERT_EQ(e.basicAuth.size(), 2u);
  // Spaces survive here, since a user name or password may contain them.
  EXPECT_EQ(e.basicAuth[0], (BasicAuth{" ann ", " p:w ", std::nullopt}));
  EXPECT_EQ(e.basicAuth[1], (BasicAuth{"bob", "", std::nullopt}));

  std::string written = encodeProjectYAML(decode(
      "services:\n  web:\n    target: http://x\n    endpoints:\n      - headers: [\"X-A: b\"]\n"));
  // The default mode is filled in while reading, so it shows up in the output although the input
  // never gave one.
  EXPECT_NE(written.find("mode: set"), std::string::npos) << written;
}

// The first two messages are complete; the last two hold just the prefix added around the reader's
// own text, hence the comparison by prefix.
TEST(ProjectYAML, ShortFormFailuresNameTheItem) {
  struct Case {
    std::string body, message;
  } cases[] = {
      {"headers:\n          - \"X-A: b\"\n          - bare\n",
       "Invalid header short syntax \"bare\": expected \"Name: value\""},
      {"basic_auth:\n          - nocolon\n", "Invalid basic_auth short syntax \"nocolon\": expected \"user:pass\""},
      {"headers:\n          - [a]\n", "Decoding header entry: "},
      {"basic_auth:\n          - {username: [a]}\n", "Decoding basic_auth entry: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    try {
      endpointOf(c.body);
      // Without this a body that decodes would pass unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message);
    }
  }
}

// A mapping or scalar in place of the list is skipped without an error, unlike a bad item inside a
// list, which fails the decode.
TEST(ProjectYAML, HeadersAndBasicAuthOfOtherKindsAreIgnored) {
  Endpoint e = endpointOf("headers: {X-A: b}\n        basic_auth: ann:pw\n");
  EXPECT_TRUE(e.headers.empty());
  EXPECT_TRUE(e.basicAuth.empty());
}

// An empty `error` means the policy must be readable; otherwise it is the start of the expected
// message. `~` is the one row that yields no policy, while `""` yields one with an empty name.
TEST(ProjectYAML, PolicyReader) {
  struct Case {
    std::string yaml;
    bool present;
    std::string name;
    bool inlineBody;
    std::string error;
  } cases[] = {
      {"client-review", true, "client-review", false, ""},
      {"~", false, "", false, ""},
      {"\"\"", true, "", false, ""},
      {"{}", true, "", true, ""},
      {"{access: {who: anyone}}", true, "", true, ""},
      {"[a, b]", true, "", false, "Invalid policy: expected a policy name or a mapping"},
      {"{acces: {who: anyone}}", true, "", false, "Unknown key \"acces\" in policy"},
      {"{access: anyone}", true, "", false, "Invalid policy: access must be a mapping"},
      {"{access: {role: x}}", true, "", false, "Unknown key \"role\" in policy access"},
      {"{access: {ip: [1.2.3.4]}}", true, "", false,
       "Invalid policy: access.ip must be a mapping with allow/deny lists"},
      {"{access: {ip: {only: [a]}}}", true, "", false, "Unknown key \"only\" in policy access.ip"},
      {"{access: {user_agent: {allow: x}}}", true, "", false, "Decoding policy access.user_agent.allow: "},
      {"{access: {who: [a]}}", true, "", false, "yaml: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Endpoint e = endpointOf("provider: wendrift\n        policy: " + c.yaml + "\n");
    ASSERT_EQ(e.policy.has_value(), c.present);
    // Nothing to inspect, and the checks below dereference the optional.
    if (!c.present) continue;
    EXPECT_EQ(e.policy->name, c.name);
    EXPECT_EQ(e.policy->inlineBody.has_value(), c.inlineBody);
    EXPECT_EQ(e.policy->parseError.substr(0, c.error.size()), c.error);
    // Needed for the good rows: with an empty expected message the prefix comparison above
    // compares two empty strings and cannot fail.
    EXPECT_EQ(e.policy->unparsed(), !c.error.empty());
  }
}

// The same message after a second read proves that the original mapping was written. Had the empty
// name been written instead, the policy would read back without an error.
TEST(ProjectYAML, UnreadablePolicyIsWrittenBackAsFound) {
  Project p = decode(
      "services:\n  web:\n    target: http://x\n    endpoints:\n      - provider: wendrift\n"
      "        policy: {acces: {who: [x, y]}}\n");
  std::string written = encodeProjectYAML(p);
  Project again = decode(written);
  const auto& policy = again.services.at("web").endpoints.at(0).policy;
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->parseError, "Unknown key \"acces\" in policy");
  EXPECT_NE(written.find("acces"), std::string::npos) << written;
}

// The anchored mapping itself is readable and just the alias is refused, although both lead to the
// same node in the tree.
TEST(ProjectYAML, AliasedPolicyIsUnreadable) {
  Project p = decode(R"(services:
  web:
    target: http://x
    endpoints:
      - provider: wendrift
        policy: &p {access: {who: anyone}}
      - provider: wendrift
        policy: *p
)");
  const auto& eps = p.services.at("web").endpoints;
  EXPECT_FALSE(eps[0].policy->unparsed());
  EXPECT_EQ(eps[1].policy->parseError, "Invalid policy: expected a policy name or a mapping");
}

// Services are added as `b`, then `a`, to show the sorting. The expected text also shows that
// emptiness is handled per field: a snapshot writes `enabled: false` and basic auth writes two
// empty strings, while a header drops its empty value and mode.
TEST(ProjectYAML, OmitsEmptyFieldsAndWritesSortedServices) {
  Project p;
  p.services["b"].target = "http://b";
  p.services["a"].target = "http://a";
  p.services["a"].endpoints.push_back(Endpoint{});
  p.services["a"].endpoints[0].snapshot = SnapshotConfig{};
  p.services["a"].endpoints[0].headers.push_back(HeaderEntry{"X", "", "", std::nullopt});
  p.services["a"].endpoints[0].basicAuth.push_back(BasicAuth{"", "", std::nullopt});
  EXPECT_EQ(encodeProjectYAML(p),
            "services:\n"
            "  a:\n"
            "    target: http://a\n"
            "    endpoints:\n"
            "      - snapshot:\n"
            "          enabled: false\n"
            "        headers:\n"
            "          - name: X\n"
            "        basic_auth:\n"
            "          - username: \"\"\n"
            "            password: \"\"\n"
            "  b:\n"
            "    target: http://b\n");
}

// Covers values that are set but look empty. `usage-data-allowed: false` is written because it was
// set, while port 0, the zero inspector limits and the unset first MCP field are dropped and must
// read back as the same record. The all-digit device id is quoted to stay text.
TEST(DaemonConfigYAML, RoundTripAndKeys) {
  DaemonConfig c;
  c.accountKey = "key-1";
  c.deviceId = "0123456789";
  c.deviceName = "host";
  c.termsVersion = "2024-01";
  c.usageDataAllowed = false;
  c.proxyHttp = ProxyConfig{true, 0};
  c.proxyHttps = ProxyConfig{false, 8443};
  c.inspector = InspectorConfig{5, 0, 0, 0, 9};
  c.mcp = MCPConfig{std::nullopt, true, "read_write"};
  std::string text = encodeDaemonConfigYAML(c);
  EXPECT_EQ(text,
            "account-key: key-1\n"
            "device-id: \"0123456789\"\n"
            "device-name: host\n"
            "terms-version: \"2024-01\"\n"
            "usage-data-allowed: false\n"
            "proxy_http:\n"
            "  enabled: true\n"
            "proxy_https:\n"
            "  enabled: false\n"
            "  port: 8443\n"
            "inspector:\n"
            "  max_entries: 5\n"
            "  body_disk_cap: 9\n"
            "mcp:\n"
            "  redact: true\n"
            "  access: read_write\n");
  EXPECT_EQ(decodeDaemonConfigYAML(text), c);
  // A record with nothing to write gives an empty mapping, not empty text.
  EXPECT_EQ(encodeDaemonConfigYAML(DaemonConfig{}), "{}\n");
}

TEST(DaemonConfigYAML, TrickyScalarsAndWrongTypes) {
  DaemonConfig c = decodeDaemonConfigYAML("device-id: 123\nusage-data-allowed: ~\nproxy_http: null\nmcp:\n");
  EXPECT_EQ(c.deviceId, "123");
  // These test for absence, not for a false value: `~`, `null` and a key with no value all leave
  // the field unset.
  EXPECT_FALSE(c.usageDataAllowed);
  EXPECT_FALSE(c.proxyHttp);
  EXPECT_FALSE(c.mcp);
  // A quoted `"80"` is a string and is refused as a port, and the last text fails because its root
  // is a list.
  for (const char* bad : {"proxy_http: {port: \"80\"}\n", "proxy_http: {port: eighty}\n", "proxy_http: on\n",
                          "usage-data-allowed: maybe\n", "device-id: [a]\n", "- a\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(decodeDaemonConfigYAML(bad), Error);
  }
}

// Near misses such as `yess`, `nully` and a lone `-` show that the whole text has to match, not
// just its beginning.
TEST(YAMLQuoting, ScalarsThatReadBackAsOtherTypes) {
  for (const char* s : {"", "yes", "No", "ON", "true", "False", "y", "~", "null", "NULL", "123", "-1", "1.5", ".5",
                        "0x1F", ".inf", "-.Inf", ".NaN"})
    EXPECT_TRUE(yamlNeedsQuotes(s)) << s;
  for (const char* s : {"hello", "yess", "localhost", "http://x:1", "a1", "-", "nully"})
    EXPECT_FALSE(yamlNeedsQuotes(s)) << s;
}

}  // namespace
}  // namespace wendrift::configstore
