#include "configstore/target_url.hpp"

#include <gtest/gtest.h>

namespace wendrift::configstore {
namespace {

TEST(TargetURL, AcceptsWhatLenientReadersAccept) {
  struct Case {
    std::string text, scheme, host, port;
  } cases[] = {
      {"http://localhost:3000/{x}", "http", "localhost", "3000"},
      {"http://localhost:3000/?q=|", "http", "localhost", "3000"},
      {"http://localhost:3000/a b^`\\", "http", "localhost", "3000"},
      {"http://localhost/?q=%zz", "http", "localhost", ""},
      {"HTTPS://user:p%40ss@Example.com:8443/x#top", "https", "Example.com", "8443"},
      {"http://[::1]:8080", "http", "::1", "8080"},
      {"http://[fe80::1%25eth0]:1", "http", "fe80::1%25eth0", "1"},
      {"http://x:", "http", "x", ""},
      {"tcp://db:5432", "tcp", "db", "5432"},
      {"localhost:3000", "localhost", "", ""},
      {"/just/a/path", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parseTargetURL(c.text);
    ASSERT_TRUE(std::holds_alternative<TargetURL>(parsed)) << std::get<std::string>(parsed);
    const auto& u = std::get<TargetURL>(parsed);
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
  }
}

TEST(TargetURL, RefusalsNameTheFault) {
  struct Case {
    std::string text, refusal;
  } cases[] = {
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://[::1]x", R"(parse "http://[::1]x": invalid port "x" after host)"},
      {"http://host:80a/", R"(parse "http://host:80a/": invalid port ":80a" after host)"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://a{b}/", R"(parse "http://a{b}/": invalid character "{" in host name)"},
      {"http://a%41/", R"(parse "http://a%41/": invalid URL escape "%41")"},
      {"http://x/%zz", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
      {"http://x/%4", R"(parse "http://x/%4": invalid URL escape "%4")"},
      {"http://x/#%g1", R"(parse "http://x/#%g1": invalid URL escape "%g1")"},
      {"http://x/\x01#frag", R"(parse "http://x/\x01": net/url: invalid control character in URL)"},
      {"http://us er@x/", R"(parse "http://us er@x/": net/url: invalid userinfo)"},
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"1http://x", R"(parse "1http://x": first path segment in URL cannot contain colon)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parseTargetURL(c.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
    EXPECT_EQ(std::get<std::string>(parsed), c.refusal);
  }
}

}  // namespace
}  // namespace wendrift::configstore
