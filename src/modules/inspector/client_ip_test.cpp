/*
 * Checks the choice of client address through the overload that takes a header callback, using a
 * table of headers, peers and expected results.
 */
#include "modules/inspector/client_ip.hpp"

#include <map>

#include <gtest/gtest.h>

#include "base/strings.hpp"

namespace wendrift::inspector {
namespace {

// Blanks around cf-connecting-ip are kept, while those around x-forwarded-for are trimmed.
TEST(ExtractClientIp, HeadersInOrderThenThePeer) {
  struct Case {
    std::map<std::string, std::string> headers;  // lower-case names
    std::string peer;
    std::string want;
  } cases[] = {
      {{{"cf-connecting-ip", " 1.1.1.1 "}, {"x-forwarded-for", "2.2.2.2"}}, "9.9.9.9:1", " 1.1.1.1 "},
      {{{"x-forwarded-for", " 2.2.2.2 , 3.3.3.3"}, {"x-real-ip", "4.4.4.4"}}, "9.9.9.9:1", "2.2.2.2"},
      {{{"x-forwarded-for", ",2.2.2.2 "}}, "9.9.9.9:1", ",2.2.2.2"},
      {{{"x-forwarded-for", " 5.5.5.5 "}}, "9.9.9.9:1", "5.5.5.5"},
      {{{"x-real-ip", "4.4.4.4"}}, "9.9.9.9:1", "4.4.4.4"},
      {{}, "9.9.9.9:5000", "9.9.9.9"},
      {{}, "[::1]:5000", "[::1]"},
      {{}, "unix", "unix"},
      {{}, ":80", ":80"},
  };
  for (auto& c : cases) {
    // Lowers the name to match the map's keys; an absent header gives an empty string, which makes
    // the next source count.
    auto header = [&](std::string_view name) {
      auto it = c.headers.find(toLower(name));
      return it == c.headers.end() ? std::string() : it->second;
    };
    EXPECT_EQ(extractClientIp(header, c.peer), c.want) << c.peer;
  }
}

}  // namespace
}  // namespace wendrift::inspector
