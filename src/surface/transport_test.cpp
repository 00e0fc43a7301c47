/*
 * Checks when the transport decorator fills in the User-Agent. A recording base takes the place of
 * the network: it notes the header that reaches it and answers at once, and the test compares that
 * header with the expected one.
 */
#include "surface/transport.hpp"

#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

namespace wendrift::surface {
namespace {

using Request = boost::beast::http::request<boost::beast::http::string_body>;

struct RecordingBase {
  // Points at the test's own string because the decorator holds its base by value: a moved copy
  // still writes to the same place.
  std::string* seen;
  std::string roundTrip(Context, Request req) {
    *seen = std::string(req["User-Agent"]);
    return "sent";
  }
};

TEST(SurfaceTransport, FillsMissingOrEmptyUserAgentOnly) {
  setBuild("1.3.1", "standalone");
  struct Case {
    const char* name;
    // nullopt leaves the header out, while an empty string sets it without a value.
    std::optional<std::string> header;
    std::string want;
  } cases[] = {
      {"absent", std::nullopt, "wendrift-daemon/1.3.1 (standalone; linux) via/cli"},
      {"empty", std::string(), "wendrift-daemon/1.3.1 (standalone; linux) via/cli"},
      {"own", std::string("curl/8"), "curl/8"},
  };
  for (auto& c : cases) {
    std::string seen;
    Transport<RecordingBase> t(RecordingBase{&seen});
    Request req;
    if (c.header) req.set("User-Agent", *c.header);
    EXPECT_EQ(t.roundTrip(withSurface(Context(), kCLI), req), "sent") << c.name;
    EXPECT_EQ(seen, c.want) << c.name;
    // The caller's request is left as it was.
    EXPECT_EQ(req.count("User-Agent"), c.header ? 1u : 0u) << c.name;
  }
}

}  // namespace
}  // namespace wendrift::surface
