#include "configstore/validate.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "configstore/yaml_codec.hpp"

namespace wendrift::configstore {
namespace {

std::string failureOf(const std::function<void()>& check) {
  try {
    check();
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

std::string projectFailure(const std::string& servicesYAML) {
  return failureOf([&] { validateProject(decodeProjectYAML("services:\n" + servicesYAML)); });
}

// One endpoint of service "web" with a local target.
std::string endpointFailure(const std::string& endpointYAML) {
  return projectFailure("  web:\n    target: http://localhost:3000\n    endpoints:\n      - " + endpointYAML);
}

TEST(ValidateProject, OneRowPerMessage) {
  struct Case {
    std::string servicesYAML;
    std::string message;
  } cases[] = {
      {"  web:\n    name: x\n", "Invalid configuration: Service \"web\" target is required"},
      {"  web:\n    target: \"http://[::1\"\n",
       "Invalid configuration: Service \"web\" target is not a valid URL: parse \"http://[::1\": missing ']' in host"},
      {"  web:\n    target: \"http://a b:3000\"\n",
       "Invalid configuration: Service \"web\" target is not a valid URL: parse \"http://a b:3000\": invalid character "
       "\" \" in host name"},
      {"  web:\n    target: ftp://host\n", "Invalid configuration: Service \"web\" target must use http, https, or tcp scheme"},
      {"  web:\n    target: localhost:3000\n",
       "Invalid configuration: Service \"web\" target must use http, https, or tcp scheme"},
      {"  web:\n    target: http://x\n    endpoints:\n      - url: Demo.local\n      - url: demo.local\n",
       "Invalid configuration: Duplicate endpoint URL \"demo.local\" (in service \"web\" endpoint 1 and service \"web\" "
       "endpoint 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.servicesYAML);
    std::string got = projectFailure(c.servicesYAML);
    EXPECT_EQ(got.substr(0, c.message.size()), c.message);
  }
}

TEST(ValidateProject, PassingProjects) {
  for (const char* yaml : {
           "  web:\n    target: TCP://db:5432\n    endpoints:\n      - proxy: false\n",
           "  web:\n    target: http://x\n    endpoints:\n      - provider: wendrift\n        snapshot: {enabled: "
           "false, folder: rel}\n",
           "  web:\n    target: http://x\n    endpoints:\n      - provider: wendrift\n        snapshot: {enabled: true, "
           "managed: true, app_root: /app}\n",
           "  web:\n    target: http://x\n    endpoints:\n      - provider: wendrift\n        policy: a0\n",
           "  web:\n    target: \"http://localhost:3000/{x}\"\n",
           "  web:\n    target: \"http://localhost:3000/?q=|\"\n",
       }) {
    EXPECT_EQ(projectFailure(yaml), "") << yaml;
  }
}

TEST(ValidateEndpoint, OneRowPerMessage) {
  const std::string prefix = "Invalid configuration: Service \"web\" endpoint 0";
  struct Case {
    std::string endpointYAML;
    std::string rest;
  } cases[] = {
      {"provider: Wendrift\n", " has invalid provider \"Wendrift\""},
      {"scheme: HTTPS\n", " has invalid scheme \"HTTPS\" (must be http or https)"},
      {"protocol: udp\n", " has invalid protocol \"udp\" (must be http or tcp)"},
      {"provider: cloudflare\n        proxy: false\n",
       ": proxy: false is not compatible with tunnel provider \"cloudflare\""},
      {"snapshot: {enabled: true, folder: /site}\n", ": snapshot requires a Wendrift tunnel endpoint"},
      {"provider: wendrift\n        protocol: tcp\n        snapshot: {enabled: true, folder: /s}\n",
       ": snapshot requires an http endpoint"},
      {"provider: wendrift\n        snapshot: {enabled: true, managed: true, app_root: app}\n",
       ": snapshot app_root must be an absolute path"},
      {"provider: wendrift\n        snapshot: {enabled: true, folder: rel}\n",
       ": snapshot folder must be an absolute path"},
      {"headers:\n          - {name: X, mode: set}\n          - {name: Y, mode: replace}\n",
       " header 1 has invalid mode \"replace\" (must be set, append, or remove)"},
      {"policy: client-review\n", ": policy requires a Wendrift tunnel endpoint"},
      {"provider: wendrift\n        protocol: tcp\n        policy: client-review\n", ": policy requires an http endpoint"},
      {"provider: wendrift\n        policy: Client-Review\n",
       ": Policy name must be a lowercase slug (letters, digits, hyphens; 1-63 characters, e.g. 'client-review')"},
      {"provider: wendrift\n        policy: [a]\n",
       ": this policy can't be read by this version of Wendrift (Invalid policy: expected a policy name or a "
       "mapping); update to manage it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpointYAML);
    EXPECT_EQ(endpointFailure(c.endpointYAML), prefix + c.rest);
  }
  try {
    validateEndpoint("web", 0, decodeProjectYAML("services: {w: {target: x, endpoints: [{provider: x}]}}")
                                   .services.at("w")
                                   .endpoints[0]);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, kErrInvalidConfiguration));
  }
}

TEST(ValidatePolicy, OneRowPerMessage) {
  auto body = [](PolicyAccess a) { return PolicyRef{"", PolicyBody{std::move(a)}, "", ""}; };
  auto ip = [](std::vector<std::string> allow, std::vector<std::string> deny = {}) {
    return PolicyAccess{"", "", PolicyMatch{std::move(allow), std::move(deny)}, std::nullopt};
  };
  std::vector<std::string> tooManyIPs(129, "10.0.0.1");
  std::vector<std::string> tooManyUAs(65, "bot");
  PolicyAccess uaDeny{"", "", std::nullopt, PolicyMatch{{}, tooManyUAs}};
  PolicyAccess uaLong{"", "", std::nullopt, PolicyMatch{{std::string(257, 'a')}, {}}};
  PolicyRef both{"team", PolicyBody{}, "", ""};
  struct Case {
    PolicyRef ref;
    std::string message;
  } cases[] = {
      {PolicyRef{"", std::nullopt, "", "Unknown key \"x\" in policy"},
       "this policy can't be read by this version of Wendrift (Unknown key \"x\" in policy); update to manage it"},
      {both, "Policy must be either a name or an inline body, not both"},
      {PolicyRef{"-abc", std::nullopt, "", ""},
       "Policy name must be a lowercase slug (letters, digits, hyphens; 1-63 characters, e.g. 'client-review')"},
      {body({"everyone", "", std::nullopt, std::nullopt}), "'access.who' must be one of: anyone, link, password"},
      {body({"password", "", std::nullopt, std::nullopt}),
       "'access.password' is required with who: password (1-128 characters)"},
      {body({"link", "pw", std::nullopt, std::nullopt}), "'access.password' is only allowed with who: password"},
      {body(ip(tooManyIPs)), "'access.ip.allow' has too many entries (max 128)"},
      {body(uaDeny), "'access.user_agent.deny' has too many entries (max 64)"},
      {body(ip({"   "})), "access.ip.allow entries must be IP or CIDR strings"},
      {body(ip({}, {" 10.0.0.0/33 "})), "Invalid IP or CIDR in access.ip.deny: \"10.0.0.0/33\""},
      {body(ip({"::ffff:a00:1"})), "Invalid IP or CIDR in access.ip.allow: \"::ffff:a00:1\". Use the plain IPv4 form"},
      {body(uaLong), "access.user_agent.allow entries must be strings of 1-256 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(failureOf([&] { validatePolicyRef(c.ref); }), c.message);
  }
}

TEST(ValidatePolicy, NamesPasswordsAndAddresses) {
  for (std::string name : std::vector<std::string>{"client-review", "a0", "a", std::string(63, 'x')})
    EXPECT_EQ(failureOf([&] { validatePolicyRef(PolicyRef{name, std::nullopt, "", ""}); }), "") << name;
  for (std::string name : std::vector<std::string>{"Client-Review", "-abc", "abc-", "", "a_b", std::string(64, 'x')})
    EXPECT_NE(failureOf([&] { validatePolicyRef(PolicyRef{name, std::nullopt, "", ""}); }), "") << name;

  std::string ru128;
  for (int i = 0; i < 128; ++i) ru128 += "я";
  auto password = [](std::string pw) {
    return failureOf([&] { validatePolicyBody(PolicyBody{PolicyAccess{"password", pw, std::nullopt, std::nullopt}}); });
  };
  EXPECT_EQ(password(ru128), "");
  EXPECT_NE(password(ru128 + "a"), "");

  auto entry = [](std::string e) {
    return failureOf([&] {
      validatePolicyBody(PolicyBody{PolicyAccess{"", "", PolicyMatch{{e}, {}}, std::nullopt}});
    });
  };
  for (const char* good : {"10.0.0.0/8", "2001:db8::/32", "::ffff:10.0.0.1", "::ffff:10.0.0.0/104", " 1.2.3.4 ",
                           "::1/128", "0.0.0.0/0"})
    EXPECT_EQ(entry(good), "") << good;
  for (const char* bad : {"10.0.0.0/", "10.0.0.0/0008", "fe80::1%eth0", "10.0.0.0/+8", "::/129", "1.2.3", "01.2.3.4",
                          "host.example"})
    EXPECT_EQ(entry(bad).rfind("Invalid IP or CIDR in access.ip.allow: ", 0), 0u) << bad;
  EXPECT_EQ(entry("::ffff:10.0.0.0/64"),
            "Invalid IP or CIDR in access.ip.allow: \"::ffff:10.0.0.0/64\". Use the plain IPv4 form");
  EXPECT_EQ(failureOf([] { validatePolicyRef(std::nullopt); }), "");
  EXPECT_EQ(failureOf([] { validatePolicyBody(PolicyBody{}); }), "");
}

TEST(ValidateProjectID, Table) {
  struct Case {
    std::string id, message;
  } cases[] = {
      {"", "Invalid project ID: Must not be empty"},
      {"_ext_foo", "Invalid project ID: The _ext_ prefix is reserved"},
      {"my project", "Invalid project ID: Contains invalid character \" \""},
      {"a/b", "Invalid project ID: Contains invalid character \"/\""},
      {"café", "Invalid project ID: Contains invalid character \"é\""},
      {".", "Invalid project ID: Must not be or contain '..'"},
      {"..", "Invalid project ID: Must not be or contain '..'"},
      {"a..b", "Invalid project ID: Must not be or contain '..'"},
      {"_quick_http_3000_0a1b2c3d", ""},
      {"My.Project-1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(failureOf([&] { validateProjectID(c.id); }), c.message);
  }
  try {
    validateProjectID("");
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, kErrInvalidProjectID));
  }
}

TEST(ValidateDaemonConfig, Ports) {
  for (int64_t port : {0, 1, 65535}) {
    DaemonConfig c;
    c.proxyHttp = ProxyConfig{true, port};
    EXPECT_EQ(failureOf([&] { validateDaemonConfig(c); }), "") << port;
  }
  DaemonConfig c;
  c.proxyHttp = ProxyConfig{true, 80};
  c.proxyHttps = ProxyConfig{true, 65536};
  EXPECT_EQ(failureOf([&] { validateDaemonConfig(c); }), "proxy_https.port: 65536 is not a valid port (must be 1-65535)");
  c.proxyHttp = ProxyConfig{false, -1};
  EXPECT_EQ(failureOf([&] { validateDaemonConfig(c); }), "proxy_http.port: -1 is not a valid port (must be 1-65535)");
}

TEST(URLHygiene, SanitizeEndpointURL) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  My_App.Local  ", "myapp.local"}, {"*.Foo--Bar..local", "*.foo-bar.local"}, {"-a-.b", "a.b"},
      {"https://x.local/", "httpsx.local"}, {"*.", ""}, {"", ""}, {"a---b....c", "a-b.c"}, {"ünï.local", "n.local"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeEndpointURL(c.in), c.out) << c.in;
}

TEST(URLHygiene, DeduplicateURL) {
  std::map<std::string, Service> services;
  services["web"].endpoints = {Endpoint{}, Endpoint{}};
  services["web"].endpoints[0].url = "APP.local";
  services["api"].endpoints = {Endpoint{}};
  EXPECT_EQ(deduplicateURL("app.local", "api", 0, services), "app-2.local");
  services["api"].endpoints[0].url = "app-2.local";
  services["web"].endpoints[1].url = "other.local";
  EXPECT_EQ(deduplicateURL("app.local", "web", 1, services), "app-3.local");
  // The endpoint's own URL never counts as taken.
  EXPECT_EQ(deduplicateURL("app.local", "web", 0, services), "app.local");
  EXPECT_EQ(deduplicateURL("", "web", 1, services), "");
  services["web"].endpoints[0].url = "localhost";
  EXPECT_EQ(deduplicateURL("LocalHost", "api", 0, services), "LocalHost-2");
  services["web"].endpoints[0].url = ".hidden";
  EXPECT_EQ(deduplicateURL(".hidden", "api", 0, services), ".hidden-2");

  std::map<std::string, Service> full;
  full["s"].endpoints.resize(99);
  full["s"].endpoints[0].url = "x.local";
  for (int n = 2; n <= 99; ++n) full["s"].endpoints[n - 1].url = "x-" + std::to_string(n) + ".local";
  EXPECT_EQ(deduplicateURL("x.local", "t", 0, full), "x.local");
}

TEST(URLHygiene, SanitizeProjectURLsCleansOnlyLocalEndpoints) {
  Project p;
  p.services["web"].endpoints = {Endpoint{}, Endpoint{}, Endpoint{}};
  p.services["web"].endpoints[0].url = "My_App.local";
  p.services["web"].endpoints[1].url = "Public_Name.example.com";
  p.services["web"].endpoints[1].provider = "wendrift";
  Project clean = p;
  EXPECT_TRUE(sanitizeProjectURLs(clean));
  EXPECT_EQ(clean.services["web"].endpoints[0].url, "myapp.local");
  EXPECT_EQ(clean.services["web"].endpoints[1].url, "Public_Name.example.com");
  EXPECT_FALSE(sanitizeProjectURLs(clean));
}

}  // namespace
}  // namespace wendrift::configstore
