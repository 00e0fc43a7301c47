#pragma once
// The data plane's event loops: each an io_context run by one thread, so
// what lives on one loop needs no strand and no lock.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace wendrift::async {

class Runtime;

// Loops for the data plane by default: one per CPU the process may run on,
// at most this many.
inline constexpr unsigned kMaxEventLoops = 8;
// Lowers the number of loops (a whole number from 1).
inline constexpr std::string_view kEventLoopsEnv = "WENDRIFT_EVENT_LOOPS";

// The number of CPUs in the process's affinity mask capped at
// kMaxEventLoops, lowered by the environment setting when it names a
// smaller positive number.
unsigned defaultEventLoopCount();

class EventLoops {
 public:
  explicit EventLoops(unsigned count);
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  std::size_t size() const { return loops_.size(); }
  // Usable before start(): work posted early waits for the loop's thread.
  std::vector<boost::asio::any_io_executor> executors();
  // Starts one thread per loop, once; stop() (or the destructor) ends them,
  // and a start() after stop() starts nothing. Any thread may call both.
  void start();
  void stop();
  // After stop(): lets each loop's thread run what is still queued, at most
  // limit in all, so the objects those tasks hold are released while their
  // loop exists.
  struct Drained {
    std::size_t handlers = 0;
    bool outOfWork = true;  // no loop has an operation still pending
  };
  Drained drain(std::chrono::steady_clock::duration limit);

 private:
  struct Loop {
    boost::asio::io_context io{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::mutex mu_;  // orders start, stop and drain
  bool stopped_ = false;
};

// After both are stopped: drains control and the loops in turns until a turn
// runs nothing and neither has work pending, at most limit in all. A task
// ending on one hands its last step to the other, and a handler left queued
// in either when it is destroyed may hold the other's sockets.
void drainTogether(boost::asio::io_context& control, EventLoops& loops, std::chrono::steady_clock::duration limit);

// Stops the control runtime and the loops, then drains them together, so
// what is still queued on either runs to its end while both exist.
void stopTogether(Runtime& control, EventLoops& loops, std::chrono::steady_clock::duration limit);

}  // namespace wendrift::async
