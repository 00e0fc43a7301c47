#pragma once
// A value made by the first caller that needs it, so an object that may
// never be used (a TLS context of a pool that dials no TLS target) costs an
// idle daemon neither memory nor the library start-up behind it.

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace wendrift {

template <class T>
class OnFirstUse {
 public:
  explicit OnFirstUse(std::function<T()> make) : make_(std::move(make)) {}
  OnFirstUse(const OnFirstUse&) = delete;
  OnFirstUse& operator=(const OnFirstUse&) = delete;

  // Any thread may call it. A maker that throws leaves nothing made, and the
  // next call tries again.
  T& get() {
    std::call_once(once_, [this] { value_.emplace(make_()); });
    return *value_;
  }

 private:
  std::function<T()> make_;
  std::once_flag once_;
  std::optional<T> value_;
};

}  // namespace wendrift
