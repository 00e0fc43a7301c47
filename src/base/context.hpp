#pragma once
// Context: cancellation, an optional deadline, the caller's surface and the
// calling connection, carried through every call (Go's context.Context).
// Deadlines are not fired here; the async helpers wait on them with a timer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace wendrift {

using SteadyClock = std::chrono::steady_clock;

// What a request context knows of the connection it arrived on. The JSON-RPC
// server derives its own connection record from it.
class ConnectionInfo {
 public:
  virtual ~ConnectionInfo() = default;
  virtual std::uint64_t id() const = 0;
};

namespace detail {
struct CancelState;
}

class Context;

// Ends a context made by withCancel/withTimeout. Safe to call many times and
// from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend class Context;
  explicit CancelFunc(std::shared_ptr<detail::CancelState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::CancelState> state_;
};

// Keeps an onDone callback registered; unregisters when destroyed. Once the
// destructor returns, the callback is not running and will not run.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&&) noexcept;
  DoneRegistration& operator=(DoneRegistration&&) noexcept;
  ~DoneRegistration();

 private:
  friend class Context;
  DoneRegistration(std::shared_ptr<detail::CancelState> s, std::uint64_t id)
      : state_(std::move(s)), id_(id) {}
  std::shared_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  // A context that never ends and carries nothing.
  Context();
  static Context background() { return Context(); }

  static std::pair<Context, CancelFunc> withCancel(const Context& parent);
  static std::pair<Context, CancelFunc> withTimeout(const Context& parent, SteadyClock::duration d);
  static std::pair<Context, CancelFunc> withDeadline(const Context& parent, SteadyClock::time_point t);

  // True once cancelled or past the deadline.
  bool done() const;
  // The reason once done: canceled or deadline exceeded.
  std::optional<Error> err() const;
  void throwIfDone() const;
  std::optional<SteadyClock::time_point> deadline() const;

  // Calls fn once when the context is cancelled (not at its deadline), at
  // once when it already was. fn runs under an internal lock: keep it tiny
  // (post work elsewhere) and never touch this context from it.
  [[nodiscard]] DoneRegistration onCancel(std::function<void()> fn) const;

  // Values: copies that share this context's cancellation.
  Context withSurface(std::string surface) const;
  const std::string& surface() const { return surface_; }  // empty when none
  Context withConnection(std::shared_ptr<ConnectionInfo> conn) const;
  const std::shared_ptr<ConnectionInfo>& connection() const { return connection_; }

  // A context with the base's cancellation and deadline and this context's
  // values (for work that outlives the call but speaks for its caller).
  Context withValuesOn(const Context& base) const;

 private:
  std::shared_ptr<detail::CancelState> state_;  // null: never ends
  std::string surface_;
  std::shared_ptr<ConnectionInfo> connection_;
};

}  // namespace wendrift
