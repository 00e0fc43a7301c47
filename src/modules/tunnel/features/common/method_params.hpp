#pragma once
// Reading the params of the public URL features' methods, and the time
// limit of one backend call.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "base/context.hpp"
#include "base/params.hpp"
#include "modules/module.hpp"

namespace wendrift::tunnel::features {

// fn applied to the params object; any failure reads "Invalid params: %w".
template <class F>
auto decodeParams(const std::string& raw, F fn) {
  try {
    auto object = params::decodeObject(raw);
    return fn(object);
  } catch (const std::exception& e) {
    modules::throwInvalidParams(e);
  }
}

// A member's JSON text as sent; nullopt when absent or null.
std::optional<std::string> rawMember(const std::string& raw, std::string_view key);
// A list of texts; absent and null give nullopt.
std::optional<std::vector<std::string>> optionalStrings(const boost::json::object& o, std::string_view key);

// A child context that ends after a limit, and at once when this goes.
class ScopedTimeout {
 public:
  ScopedTimeout(const Context& parent, SteadyClock::duration limit) {
    auto [ctx, cancel] = Context::withTimeout(parent, limit);
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  ~ScopedTimeout() { cancel_(); }
  ScopedTimeout(const ScopedTimeout&) = delete;
  ScopedTimeout& operator=(const ScopedTimeout&) = delete;
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
};

}  // namespace wendrift::tunnel::features
