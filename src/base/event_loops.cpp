#include "base/event_loops.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string>

#include "base/async.hpp"
#include "base/one_thread_loop.hpp"

namespace wendrift::async {

namespace {

// The CPUs this process may run on: a daemon started under taskset or in a
// cgroup with fewer CPUs gets no more loops than it can run at once.
unsigned usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

}  // namespace

unsigned defaultEventLoopCount() {
  unsigned n = std::clamp(usableCpus(), 1u, kMaxEventLoops);
  if (const char* v = std::getenv(std::string(kEventLoopsEnv).c_str()); v && *v) {
    std::string_view text(v);
    unsigned asked = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), asked);
    if (ec == std::errc() && end == text.data() + text.size() && asked >= 1) n = std::min(n, asked);
  }
  return n;
}

EventLoops::EventLoops(unsigned count) {
  for (unsigned i = 0; i < std::max(count, 1u); ++i) {
    loops_.push_back(std::make_unique<Loop>());
    markOneThread(loops_.back()->io);
  }
}

EventLoops::~EventLoops() { stop(); }

std::vector<boost::asio::any_io_executor> EventLoops::executors() {
  std::vector<boost::asio::any_io_executor> out;
  for (auto& l : loops_) out.push_back(l->io.get_executor());
  return out;
}

void EventLoops::start() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  for (auto& l : loops_) {
    if (l->thread.joinable()) continue;
    l->work.emplace(l->io.get_executor());
    l->thread = std::thread([loop = l.get()] { loop->io.run(); });
  }
}

void EventLoops::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  for (auto& l : loops_) {
    l->work.reset();
    l->io.stop();
  }
  for (auto& l : loops_)
    if (l->thread.joinable() && l->thread.get_id() != std::this_thread::get_id()) l->thread.join();
}

EventLoops::Drained EventLoops::drain(std::chrono::steady_clock::duration limit) {
  std::lock_guard lock(mu_);
  std::atomic<std::size_t> handlers{0};
  for (auto& l : loops_) {
    if (l->thread.joinable()) l->thread.join();
    l->io.restart();
    l->thread = std::thread([loop = l.get(), limit, &handlers] { handlers += loop->io.run_for(limit); });
  }
  Drained d;
  for (auto& l : loops_) {
    l->thread.join();
    // run_for leaves the loop stopped only when it ran out of work.
    d.outOfWork = d.outOfWork && l->io.stopped();
  }
  d.handlers = handlers;
  return d;
}

void drainTogether(boost::asio::io_context& control, EventLoops& loops, std::chrono::steady_clock::duration limit) {
  using Clock = std::chrono::steady_clock;
  // Short turns, so a pending operation on one side does not hold up what
  // the other hands back.
  constexpr auto kTurn = std::chrono::milliseconds(10);
  const auto until = Clock::now() + limit;
  for (;;) {
    control.restart();
    std::size_t handlers = control.run_for(kTurn);
    bool controlOutOfWork = control.stopped();
    auto onLoops = loops.drain(kTurn);
    handlers += onLoops.handlers;
    if (handlers == 0 && controlOutOfWork && onLoops.outOfWork) return;
    if (Clock::now() >= until) return;
  }
}

void stopTogether(Runtime& control, EventLoops& loops, std::chrono::steady_clock::duration limit) {
  control.stop();
  loops.stop();
  drainTogether(control.io(), loops, limit);
}

}  // namespace wendrift::async
