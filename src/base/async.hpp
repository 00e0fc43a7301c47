#pragma once
// Asio glue shared by every package: the runtime, waiting on a Context, the
// one time-out helper, a wait group and blocking work on the thread pool.

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace wendrift::async {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;

// One io_context run by a few threads, plus a pool for blocking work.
class Runtime {
 public:
  explicit Runtime(unsigned ioThreads = 2, unsigned blockingThreads = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking() { return blocking_; }
  // Starts the threads; stop() (or the destructor) ends them.
  void start();
  void stop();

 private:
  asio::io_context io_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  unsigned ioThreads_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
};

// The outcome of an operation that may fail: its value, or what it threw.
// A class, not a bare variant: operator|| flattens variant results.
template <class T>
class Attempt {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  static Attempt done(Value v) { return Attempt(std::in_place_index<0>, std::move(v)); }
  static Attempt failed(std::exception_ptr e) { return Attempt(std::in_place_index<1>, std::move(e)); }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // The value; the failure is rethrown when there is none.
  Value& value() {
    rethrow();
    return std::get<0>(v_);
  }
  T take() {
    rethrow();
    if constexpr (!std::is_void_v<T>) return std::move(std::get<0>(v_));
  }
  // What was thrown, seen as Error; only when !ok().
  Error error() const { return asError(std::get<1>(v_)); }
  std::exception_ptr exception() const { return ok() ? nullptr : std::get<1>(v_); }
  // fn(e) with what was thrown as its own type seen through std::exception,
  // for callers that look past Error; only when !ok().
  template <class Fn>
  decltype(auto) inspect(Fn&& fn) const {
    try {
      std::rethrow_exception(std::get<1>(v_));
    } catch (const std::exception& e) {
      return fn(e);
    } catch (...) {
      return fn(Error("unknown error"));
    }
  }
  void rethrow() const {
    if (!ok()) std::rethrow_exception(std::get<1>(v_));
  }

 private:
  template <std::size_t I, class A>
  Attempt(std::in_place_index_t<I> i, A&& a) : v_(i, std::forward<A>(a)) {}
  std::variant<Value, std::exception_ptr> v_;
};

// Runs op and keeps what it threw in the result instead of letting it pass:
// the "try, keep the failure, test it afterwards" shape around co_await.
// Built in named locals: GCC 12 destroys a prvalue nested in a co_return
// operand twice, which over-releases shared_ptr and exception_ptr results.
template <class T>
Task<Attempt<T>> attempt(Task<T> op) {
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      Attempt<T> done = Attempt<T>::done(std::monostate{});
      co_return std::move(done);
    } else {
      T value = co_await std::move(op);
      Attempt<T> done = Attempt<T>::done(std::move(value));
      co_return std::move(done);
    }
  } catch (...) {
    error = std::current_exception();
  }
  Attempt<T> failed = Attempt<T>::failed(std::move(error));
  co_return std::move(failed);
}

namespace detail {

// A timer that a context's cancellation stops. The cancellation may come
// from another thread before the wait has begun; the wait then ends at once.
class CancelTimer {
 public:
  explicit CancelTimer(asio::any_io_executor ex) : timer_(std::move(ex)) {}
  void expiresAt(asio::steady_timer::time_point t) { timer_.expires_at(t); }
  void fire() {
    std::lock_guard lock(mu_);
    fired_ = true;
    timer_.cancel();
  }
  auto wait() {
    auto token = asio::as_tuple(asio::use_awaitable);
    return asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [this](auto handler) {
          std::lock_guard lock(mu_);
          if (fired_) timer_.expires_at(asio::steady_timer::time_point::min());
          timer_.async_wait(std::move(handler));
        },
        token);
  }

 private:
  std::mutex mu_;
  bool fired_ = false;
  asio::steady_timer timer_;
};

// Arms t to fire when ctx is cancelled or its deadline passes.
DoneRegistration armCancelTimer(const Context& ctx, const std::shared_ptr<CancelTimer>& t, asio::any_io_executor ex);

}  // namespace detail

// Runs op until it finishes, the context is cancelled or its deadline
// passes; then op is cancelled and the context's error is thrown.
template <class T>
Task<T> withContext(const Context& ctx, Task<T> op) {
  using namespace asio::experimental::awaitable_operators;
  if (auto e = ctx.err()) throw *e;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<detail::CancelTimer>(ex);
  DoneRegistration reg = detail::armCancelTimer(ctx, timer, ex);
  auto r = co_await (attempt(std::move(op)) || timer->wait());
  if (r.index() == 1) {
    if (auto e = ctx.err()) throw *e;
    throw Error(errors::kCanceled);
  }
  co_return std::get<0>(r).take();
}

// The one time-out helper: op, or kDeadlineExceeded after d.
template <class T>
Task<T> withTimeout(SteadyClock::duration d, Task<T> op) {
  auto [ctx, cancel] = Context::withTimeout(Context::background(), d);
  co_return co_await withContext(ctx, std::move(op));
}

// Sleeps d; throws the context's error when it ends first.
Task<void> sleep(const Context& ctx, SteadyClock::duration d);
// Waits until the context ends (cancel or deadline); never throws.
Task<void> waitDone(const Context& ctx);

// Counts running tasks; wait() resumes when the count is zero.
class WaitGroup {
 public:
  void add(int n = 1);
  void done();
  Task<void> wait();
  int count() const;

 private:
  mutable std::mutex mu_;
  int count_ = 0;
  std::vector<std::pair<asio::any_io_executor, asio::any_completion_handler<void()>>> waiters_;
};

// Awaits op spawned on ex without handing it the awaiting task's
// cancellation: Asio 1.81 forwards that cancellation to another executor
// through a signal it may already have freed, and a spawned task cancelled
// before it first suspends throws out of its entry point (std::terminate).
// op ends by its own context instead. Not a coroutine: g++ 12 destroys the
// temporaries of a co_await expression that holds the initiation twice.
template <class Exec, class T>
Task<T> runOn(Exec&& ex, Task<T> op) {
  return asio::co_spawn(std::forward<Exec>(ex), std::move(op),
                        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// Runs fn on the blocking pool; the awaiting task resumes on its own
// executor with fn's result or exception; fn cannot be cancelled, so it
// takes no cancellation either (see runOn). Not a coroutine itself: g++ 12
// destroys a by-value coroutine parameter that holds captures twice.
template <class F>
auto runBlocking(asio::thread_pool& pool, F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  return asio::co_spawn(
      pool,
      [fn = std::move(fn)]() mutable -> Task<R> {
        if constexpr (std::is_void_v<R>) {
          fn();
          co_return;
        } else {
          co_return fn();
        }
      },
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// co_spawn with the exception logged nowhere: for tasks that catch their own.
template <class Exec, class F>
void spawnDetached(Exec&& ex, F&& f) {
  asio::co_spawn(std::forward<Exec>(ex), std::forward<F>(f), asio::detached);
}

}  // namespace wendrift::async
