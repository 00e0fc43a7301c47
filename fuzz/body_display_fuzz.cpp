// Stored bodies as the inspector shows them: decompressed by their
// Content-Encoding (with the expansion bound), classified by Content-Type,
// JSON re-indented, text cut and images turned into data URLs. A body shown
// as JSON must be valid JSON, and every result must encode for a client.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/value_from.hpp>

#include "base/json.hpp"
#include "modules/inspector/body_display.hpp"

using namespace wendrift;

namespace {

constexpr const char* kEncodings[] = {"", "gzip", "deflate", "br", "identity", "GZIP", "gzip, deflate", "x-unknown"};
constexpr const char* kTypes[] = {"",
                                  "application/json",
                                  "application/problem+json; charset=utf-8",
                                  "text/html",
                                  "text/plain; charset=utf-8",
                                  "image/png",
                                  "image/svg+xml",
                                  "application/octet-stream"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  models::Headers headers;
  if (const char* e = kEncodings[data[0] & 7]; *e) headers["content-encoding"] = e;
  if (const char* t = kTypes[(data[0] >> 3) & 7]; *t) headers["content-type"] = t;
  // A small bound, so expansion past it is reached with short inputs.
  std::int64_t maxDecoded = (data[0] & 0x40) ? 1 << 20 : 64;
  auto shown = inspector::prepareBody(body, headers, maxDecoded);
  if (shown.type == "json" && !json::valid(shown.content)) std::abort();
  json::write(boost::json::value_from(shown));
  inspector::formatSize(static_cast<std::int64_t>(size) << (data[0] & 31));
  return 0;
}
