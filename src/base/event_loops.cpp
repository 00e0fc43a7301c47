#include "base/event_loops.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>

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
  for (unsigned i = 0; i < std::max(count, 1u); ++i) loops_.push_back(std::make_unique<Loop>());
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

void EventLoops::drain(std::chrono::steady_clock::duration limit) {
  std::lock_guard lock(mu_);
  for (auto& l : loops_) {
    if (l->thread.joinable()) l->thread.join();
    l->io.restart();
    l->thread = std::thread([loop = l.get(), limit] { loop->io.run_for(limit); });
  }
  for (auto& l : loops_) l->thread.join();
}

}  // namespace wendrift::async
