/*
 * Runs an io_context on a few threads beside a blocking pool, and lets coroutines wait on a
 * Context or on a count. A cancelled context posts a timer's fire() to the waiter's executor, and
 * a deadline sets the same timer, so either ends the wait. The wait group stores each handler with
 * its executor under a mutex and posts them at zero, so waiters do not resume inside done().
 */
#include "base/async.hpp"

namespace wendrift::async {

Runtime::Runtime(unsigned ioThreads, unsigned blockingThreads)
    : blocking_(blockingThreads), ioThreads_(ioThreads < 1 ? 1 : ioThreads) {}

Runtime::~Runtime() { stop(); }

void Runtime::start() {
  if (!threads_.empty()) return;
  // Without this guard run() would return as soon as it found no work, leaving later tasks without
  // a thread.
  work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_.get_executor());
  for (unsigned i = 0; i < ioThreads_; ++i) threads_.emplace_back([this] { io_.run(); });
}

void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  threads_.clear();
  blocking_.stop();
  blocking_.join();
}

Task<void> sleep(const Context& ctx, SteadyClock::duration d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  co_await withContext(ctx, t.async_wait(asio::use_awaitable));
}

namespace detail {
DoneRegistration armCancelTimer(const Context& ctx, const std::shared_ptr<CancelTimer>& t, asio::any_io_executor ex) {
  if (auto d = ctx.deadline())
    t->expiresAt(*d);
  else
    t->expiresAt(asio::steady_timer::time_point::max());
  // Callbacks run under the context's lock, so this one only posts; the captured pointer keeps the
  // timer alive until then.
  return ctx.onCancel([t, ex] { asio::post(ex, [t] { t->fire(); }); });
}
}  // namespace detail

Task<void> waitDone(const Context& ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<detail::CancelTimer>(ex);
  DoneRegistration reg = detail::armCancelTimer(ctx, timer, ex);
  co_await timer->wait();
}

void WaitGroup::add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void WaitGroup::done() {
  std::vector<std::pair<asio::any_io_executor, asio::any_completion_handler<void()>>> ready;
  {
    std::lock_guard lock(mu_);
    if (--count_ > 0) return;
    // A done() too many ends at zero instead of going negative.
    count_ = 0;
    ready.swap(waiters_);
  }
  for (auto& [ex, h] : ready) asio::post(ex, std::move(h));
}

int WaitGroup::count() const {
  std::lock_guard lock(mu_);
  return count_;
}

// Not a coroutine, and nothing captured but this: g++ 12 destroys a copy
// made inside a co_await expression twice, which for a strand's executor
// releases its shared state once too often.
Task<void> WaitGroup::wait() {
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        // An awaiting coroutine's handler always names its executor.
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        // Testing and queueing share one lock, so the last done() cannot fall between them and
        // miss this waiter.
        std::unique_lock lock(mu_);
        if (count_ == 0) {
          lock.unlock();
          asio::post(ex, std::move(handler));
          return;
        }
        waiters_.emplace_back(ex, std::move(handler));
      },
      asio::use_awaitable);
}

}  // namespace wendrift::async
