#pragma once
// An HTTP transport decorator that names the caller's surface: a request
// without a User-Agent, or with an empty one, is sent with userAgent(ctx);
// any other request is passed on unchanged. The request is taken by value, so
// the caller's copy is never touched and concurrent use is safe.
//
// Request is any message with Beast's header interface; Base has
// roundTrip(Context, Request).

#include <utility>

#include "base/context.hpp"
#include "surface/surface.hpp"

namespace wendrift::surface {

template <class Base>
class Transport {
 public:
  explicit Transport(Base base) : base_(std::move(base)) {}

  template <class Request>
  auto roundTrip(Context ctx, Request req) {
    if (req["User-Agent"].empty()) req.set("User-Agent", userAgent(ctx));
    return base_.roundTrip(std::move(ctx), std::move(req));
  }

  Base& base() { return base_; }

 private:
  Base base_;
};

}  // namespace wendrift::surface
