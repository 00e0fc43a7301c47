/*
 * Keeps cancellation in a state shared by a context's copies, its cancel function and its
 * registrations. Cancelling sets a flag and runs the callbacks under the state's mutex; a child
 * registers such a callback on its parent, so cancellation travels downwards. Deadlines are only
 * compared with the clock when err() is called and run no callbacks. A context without a state
 * never ends.
 */
#include "base/context.hpp"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace wendrift {
namespace detail {

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  bool cancelled = false;
  std::optional<SteadyClock::time_point> deadline;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  std::uint64_t nextId = 1;
  std::shared_ptr<CancelState> parent;
  DoneRegistration parentReg;
  // The thread running the callbacks: a registration ended from inside one
  // of them (a child context released there) must not take mu again.
  std::atomic<std::thread::id> cancelling{};

  void cancel() {
    std::lock_guard lock(mu);
    if (cancelled) return;
    cancelled = true;
    // Taking the list first means a registration destroyed by one of the callbacks cannot change
    // the vector being walked.
    auto run = std::move(callbacks);
    callbacks.clear();
    cancelling = std::this_thread::get_id();
    for (auto& [id, fn] : run) fn();
    cancelling = std::thread::id();
  }

  bool isCancelled() {
    std::lock_guard lock(mu);
    return cancelled;
  }
};

}  // namespace detail

void CancelFunc::operator()() const {
  if (state_) state_->cancel();
}

DoneRegistration::DoneRegistration(DoneRegistration&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    // Ends the registration held so far when this block closes, after the new one is in place.
    DoneRegistration old(std::move(*this));
    state_ = std::move(o.state_);
    id_ = o.id_;
  }
  return *this;
}

DoneRegistration::~DoneRegistration() {
  if (!state_) return;
  if (state_->cancelling == std::this_thread::get_id()) return;  // cancel() has taken the callbacks
  // cancel() holds mu while callbacks run, so this waits for a cancellation on another thread to
  // finish before the callback's owner goes on.
  std::lock_guard lock(state_->mu);
  auto& cbs = state_->callbacks;
  for (auto it = cbs.begin(); it != cbs.end(); ++it) {
    if (it->first == id_) {
      cbs.erase(it);
      break;
    }
  }
}

Context::Context() = default;

std::pair<Context, CancelFunc> Context::withDeadline(const Context& parent, SteadyClock::time_point t) {
  auto [ctx, cancel] = withCancel(parent);
  auto& d = ctx.state_->deadline;
  // The earlier deadline wins: asking for an hour under a parent with five seconds left keeps the
  // five seconds.
  if (!d || t < *d) d = t;
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> Context::withTimeout(const Context& parent, SteadyClock::duration d) {
  return withDeadline(parent, SteadyClock::now() + d);
}

std::pair<Context, CancelFunc> Context::withCancel(const Context& parent) {
  auto state = std::make_shared<detail::CancelState>();
  if (parent.state_) {
    state->parent = parent.state_;
    state->deadline = parent.state_->deadline;
    // The child owns its parent, so a strong pointer in the parent's callback would close a cycle
    // and keep both alive.
    std::weak_ptr<detail::CancelState> weak = state;
    state->parentReg = parent.onCancel([weak] {
      if (auto s = weak.lock()) s->cancel();
    });
  }
  Context ctx = parent;
  ctx.state_ = state;
  return {ctx, CancelFunc(state)};
}

bool Context::done() const { return err().has_value(); }

std::optional<Error> Context::err() const {
  if (!state_) return std::nullopt;
  // Cancellation is tested first, so a context cancelled after its deadline passed reports
  // kCanceled.
  if (state_->isCancelled()) return Error(errors::kCanceled);
  if (state_->deadline && SteadyClock::now() >= *state_->deadline) return Error(errors::kDeadlineExceeded);
  return std::nullopt;
}

void Context::throwIfDone() const {
  if (auto e = err()) throw *e;
}

std::optional<SteadyClock::time_point> Context::deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

DoneRegistration Context::onCancel(std::function<void()> fn) const {
  if (!state_) return {};
  // The flag is tested and the callback added under one lock, so a concurrent cancel() either
  // finds the callback or has already set the flag.
  std::lock_guard lock(state_->mu);
  if (state_->cancelled) {
    fn();
    return {};
  }
  auto id = state_->nextId++;
  state_->callbacks.emplace_back(id, std::move(fn));
  return DoneRegistration(state_, id);
}

Context Context::withSurface(std::string surface) const {
  Context c = *this;
  c.surface_ = std::move(surface);
  return c;
}

Context Context::withConnection(std::shared_ptr<ConnectionInfo> conn) const {
  Context c = *this;
  c.connection_ = std::move(conn);
  return c;
}

Context Context::withValuesOn(const Context& base) const {
  Context c = *this;
  // Only the state is replaced, so cancelling the original context no longer ends this copy unless
  // base depends on it.
  c.state_ = base.state_;
  return c;
}

}  // namespace wendrift
