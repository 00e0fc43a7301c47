/*
 * Builds the sender that posts analytics payloads through one shared HTTP transport. A transport
 * failure leaves post() as an exception for the caller to handle; an answer of whatever status is
 * dropped.
 */
#include "modules/analytics/http_sender.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

namespace wendrift::modules::analytics {

namespace http = boost::beast::http;

namespace {

Task<void> post(std::shared_ptr<tunnel::HttpTransport> transport, Context ctx, std::string url, std::string key,
                std::string body) {
  tunnel::HttpRequest req;
  req.method(http::verb::post);
  req.url = std::move(url);
  req.set(http::field::content_type, "application/json");
  req.set("x-api-key", key);
  req.body() = std::move(body);
  // Sets Content-Length from the body, so it must follow the body's assignment.
  req.prepare_payload();
  req.bodyLimit = 0;
  auto resp = co_await transport->roundTrip(ctx, std::move(req));
  (void)resp;
}

}  // namespace

Sender makeHttpSender(tunnel::TransportOptions opts) {
  auto transport = std::make_shared<tunnel::HttpTransport>(std::move(opts));
  return [transport](Context ctx, std::string url, std::string key, std::string body) -> Task<void> {
    // The transport pointer is copied into the coroutine's parameters, so a running request keeps
    // the transport alive even if the sender is destroyed.
    return post(transport, std::move(ctx), std::move(url), std::move(key), std::move(body));
  };
}

}  // namespace wendrift::modules::analytics
