#include "modules/proxy/forward_headers.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wendrift::modules::proxy {
namespace {

namespace http = boost::beast::http;

std::vector<std::string> names(const http::fields& f) {
  std::vector<std::string> out;
  for (const auto& field : f) out.emplace_back(field.name_string());
  return out;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields fieldsOf(const http::fields& f) {
  Fields out;
  for (const auto& field : f) out.emplace_back(field.name_string(), field.value());
  return out;
}

// The names Connection lists are read from its own values while other
// fields are erased, so every listed field goes and the rest stay whole.
TEST(RemoveHopByHop, DropsWhatConnectionNamesAndTheFixedList) {
  struct Case {
    Fields in;
    std::vector<std::string> kept;
  } cases[] = {
      {{{"Connection", "keep-alive"}, {"Keep-Alive", "timeout=5"}, {"Content-Type", "text/plain"}}, {"Content-Type"}},
      {{{"X-A", "1"}, {"Connection", "X-A, connection, X-Long-Field-Name-Past-Small"}, {"X-Long-Field-Name-Past-Small", "2"},
        {"X-B", "3"}},
       {"X-B"}},
      {{{"Connection", "x-a"}, {"X-A", "1"}, {"Connection", "X-C , ,X-D"}, {"X-A", "2"}, {"X-C", "3"}, {"X-D", "4"},
        {"X-E", "5"}, {"Transfer-Encoding", "chunked"}, {"Upgrade", "websocket"}},
       {"X-E"}},
      {{{"Connection", "Connection"}, {"Te", "trailers"}, {"Server", "s"}}, {"Server"}},
      {{{"Server", "s"}}, {"Server"}},
      {{{"proxy-connection", "x"}, {"TRAILER", "a"}, {"X-Kept", "1"}, {"te", "x"}, {"Proxy-Authorization", "b"}},
       {"X-Kept"}},
  };
  for (const auto& c : cases) {
    http::fields f;
    for (const auto& [name, value] : c.in) f.insert(name, value);
    removeHopByHop(f);
    EXPECT_EQ(names(f), c.kept) << c.in.front().first << ": " << c.in.front().second;
  }
}

// The forwarding headers replace what the client sent under their names and
// come last, X-Forwarded-For extends the client's list unless Connection
// names it or a rule removed it, and the body's framing is the proxy's own.
TEST(BuildOutgoing, ForwardingHeadersAndFraming) {
  struct Case {
    std::string what;
    Fields in;
    std::vector<configstore::HeaderEntry> rules;
    bool chunked = false;
    std::optional<std::uint64_t> length;
    Fields out;
  } cases[] = {
      {"plain",
       {{"Host", "app.local"}, {"Accept", "*/*"}},
       {},
       false,
       std::nullopt,
       {{"Host", "app.local"}, {"Accept", "*/*"}, {"X-Forwarded-Host", "app.local"}, {"X-Forwarded-Proto", "http"},
        {"X-Forwarded-Port", "8080"}, {"X-Forwarded-For", "10.1.2.3"}}},
      {"the client's forwarding headers",
       {{"x-forwarded-port", "1"}, {"Host", "app.local"}, {"X-Forwarded-For", "1.1.1.1"}, {"X-Forwarded-Host", "evil"},
        {"Content-Length", "5"}, {"x-forwarded-for", "2.2.2.2, 3.3.3.3"}, {"X-Forwarded-Proto", "gopher"}},
       {},
       false,
       5,
       {{"Host", "app.local"}, {"X-Forwarded-Host", "app.local"}, {"X-Forwarded-Proto", "http"},
        {"X-Forwarded-Port", "8080"}, {"X-Forwarded-For", "1.1.1.1, 2.2.2.2, 3.3.3.3, 10.1.2.3"},
        {"Content-Length", "5"}}},
      {"X-Forwarded-For named by Connection",
       {{"Host", "app.local"}, {"X-Forwarded-For", "1.1.1.1"}, {"Connection", "x-forwarded-for"}},
       {},
       true,
       std::nullopt,
       {{"Host", "app.local"}, {"X-Forwarded-Host", "app.local"}, {"X-Forwarded-Proto", "http"},
        {"X-Forwarded-Port", "8080"}, {"X-Forwarded-For", "10.1.2.3"}, {"Transfer-Encoding", "chunked"}}},
      {"a rule adds to X-Forwarded-For",
       {{"Host", "app.local"}, {"X-Forwarded-For", "1.1.1.1"}},
       {{"X-Forwarded-For", "9.9.9.9", "append", std::nullopt}},
       false,
       std::nullopt,
       {{"Host", "app.local"}, {"X-Forwarded-Host", "app.local"}, {"X-Forwarded-Proto", "http"},
        {"X-Forwarded-Port", "8080"}, {"X-Forwarded-For", "1.1.1.1, 9.9.9.9, 10.1.2.3"}}},
      {"a rule removes X-Forwarded-For and sets a length",
       {{"Host", "app.local"}, {"X-Forwarded-For", "1.1.1.1"}},
       {{"X-Forwarded-For", "", "remove", std::nullopt}, {"Content-Length", "99", "set", std::nullopt}},
       false,
       std::nullopt,
       {{"Host", "app.local"}, {"X-Forwarded-Host", "app.local"}, {"X-Forwarded-Proto", "http"},
        {"X-Forwarded-Port", "8080"}}},
  };
  // Named, as the server's own: the fields kept beside the head view it.
  const std::string port = "8080";
  for (const auto& c : cases) {
    http::request_header<> in;
    in.method(http::verb::post);
    in.target("/x");
    for (const auto& [name, value] : c.in) in.insert(name, value);
    Route route;
    route.headers = configstore::compileHeaders(c.rules);
    http::request_header<> out;
    buildOutgoing(out, in, route, Scheme::Http, port, "10.1.2.3:5555", c.chunked, c.length);
    EXPECT_EQ(fieldsOf(out), c.out) << c.what;
    EXPECT_EQ(out.target(), "/x") << c.what;

    // Kept beside the head, the X-Forwarded fields are the same ones; a
    // route with rules keeps them in the head, where the rules act.
    http::request_header<> lean;
    ForwardedFields beside;
    buildOutgoing(lean, in, route, Scheme::Http, port, "10.1.2.3:5555", c.chunked, c.length, &beside);
    Fields all = fieldsOf(lean);
    for (const auto& f : beside.view()) all.emplace_back(f.name, f.value);
    Fields expected = c.out;
    std::sort(all.begin(), all.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(all, expected) << c.what;
    EXPECT_EQ(beside.view().empty(), !c.rules.empty()) << c.what;
  }
}

}  // namespace
}  // namespace wendrift::modules::proxy
