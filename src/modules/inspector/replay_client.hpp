#pragma once
// A one-shot HTTP/1.1 client for replay: a fresh connection per request, one
// deadline for the whole exchange, redirects returned as they are, and the
// target's certificate accepted unverified (replay targets are the user's own
// local services, often with self-signed certificates).

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace wendrift::inspector {

struct OutgoingRequest {
  std::string method;
  std::string url;   // absolute http or https URL
  std::string host;  // the Host value; the URL's host and port when empty
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with a Content-Length when not empty
};

struct IncomingResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;  // at most the read limit; cut where a read failed
};

// Throws Error when the request cannot be built (an invalid method or URL);
// the request is then never sent.
void checkRequest(const OutgoingRequest& request);

// Throws Error when the exchange fails before the answer's header has been
// read (no connection, time-out, TLS failure, an unsupported scheme).
boost::asio::awaitable<IncomingResponse> sendOnce(OutgoingRequest request, std::int64_t bodyReadLimit,
                                                  std::chrono::steady_clock::duration timeout);

// "host:port" as the URL names it, the port left out when the URL has none.
std::string urlAuthority(const std::string& url);

}  // namespace wendrift::inspector
