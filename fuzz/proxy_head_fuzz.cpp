// What a visitor sends to the proxy before any body: on the HTTPS port the
// first TLS record (the asked-for name picks the certificate), on both ports
// the request head, read with the proxy's limits, then routed, checked for
// credentials and turned into the outgoing head. The outgoing head must read
// back as one well-formed head with the same target.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

#include "configstore/loaded_project.hpp"
#include "configstore/store.hpp"
#include "configstore/yaml_codec.hpp"
#include "modules/proxy/basic_auth.hpp"
#include "modules/proxy/client_hello.hpp"
#include "modules/proxy/forward_headers.hpp"
#include "modules/proxy/route.hpp"

using namespace wendrift;
using namespace wendrift::modules::proxy;
namespace http = boost::beast::http;
using RequestParser = http::request_parser<http::buffer_body>;

namespace {

// The two endpoints split the cases: app.local has the header rules (templates, a Host override, a
// removal), while the wildcard has scheme https and credentials for validateBasicAuth to compare
// with.
const char* kProject = R"(name: demo
services:
  web:
    target: http://127.0.0.1:3000
    endpoints:
      - url: app.local
        headers:
          - {name: X-Origin, value: "{{original_host}} via {{target_host}}"}
          - {name: Host, value: "{{target_host}}"}
          - {name: X-Forwarded-For, mode: remove}
      - url: "*.wild.local"
        scheme: https
        basic_auth:
          - {username: u, password: p}
)";

// Built on the first call and shared by later ones, so an input does not pay for decoding the YAML
// again.
std::shared_ptr<const RouteTable> table() {
  static const auto t = [] {
    auto loaded = std::make_shared<configstore::LoadedProject>();
    loaded->id = "demo";
    loaded->project = configstore::decodeProjectYAML(kProject);
    return RouteTable::build(configstore::ProjectMap{{"demo", loaded}});
  }();
  return t;
}

void clientHello(std::string_view record) {
  // substr clamps, so an input shorter than a record header is still passed on. The record is cut
  // to its stated length only when all of it is there; otherwise serverNameOf gets the whole
  // input, truncated records included.
  if (auto len = tlsRecordLength(record.substr(0, kTlsRecordHeader)); len && *len <= record.size())
    record = record.substr(0, *len);
  std::string name = serverNameOf(record);
  lookup(table(), parseHost(name).name, "https");
}

void requestHead(std::string_view bytes, const std::string& scheme) {
  RequestParser parser;
  parser.header_limit(1 << 20);
  // Beast checks Content-Length against the body limit when the head ends, by default 1 MB for
  // requests; without this, a head announcing a larger body would be refused.
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  std::size_t used = 0;
  while (!ec && !parser.is_header_done() && used < bytes.size()) {
    // An incomplete head comes back as need_more in ec, which ends the loop and drops the input
    // below. The n == 0 break keeps a call without progress from looping forever.
    std::size_t n = parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    if (n == 0 && !ec) break;
    used += n;
  }
  if (ec || !parser.is_header_done()) return;
  const auto& req = parser.get();
  auto route = lookup(table(), req[http::field::host], scheme);
  if (!route) return;
  validateBasicAuth(req[http::field::authorization], *route);
  http::request_header<> out;
  buildOutgoing(out, req, *route, scheme, "8080", "127.0.0.1", parser.chunked(),
                parser.content_length() ? std::optional<std::uint64_t>(*parser.content_length()) : std::nullopt);
  upgradeType(out);

  std::ostringstream rendered;
  rendered << out;
  std::string text = rendered.str();
  http::request_parser<http::empty_body> again;
  again.header_limit(2 << 20);
  again.put(boost::asio::buffer(text), ec);
  if (ec || !again.is_header_done() || again.get().target() != req.target()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The first byte only picks the path and is not passed on: 4 % 3 is 1, so a leading 0x04 reads
  // the rest as an http head.
  switch (data[0] % 3) {
    case 0: clientHello(in); break;
    case 1: requestHead(in, "http"); break;
    default: requestHead(in, "https"); break;
  }
  return 0;
}
