#include "modules/proxy/forward_headers.hpp"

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

// The names Connection lists are read from its own values while other
// fields are erased, so every listed field goes and the rest stay whole.
TEST(RemoveHopByHop, DropsWhatConnectionNamesAndTheFixedList) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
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

}  // namespace
}  // namespace wendrift::modules::proxy
