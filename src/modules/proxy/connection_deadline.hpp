#pragma once
// A deadline on a kept-alive connection's socket that each request moves
// without touching a timer: one timer sleeps until the earliest deadline it
// was set for, and when it wakes to a deadline that has moved on it sleeps
// again until that one. A busy connection then sets no timer per request.

#include <chrono>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace wendrift::modules::proxy {

class ConnectionDeadline {
 public:
  // sock must outlive this object; the timer runs on sock's executor, and
  // so must every call here.
  explicit ConnectionDeadline(boost::asio::ip::tcp::socket& sock);
  ~ConnectionDeadline();
  ConnectionDeadline(const ConnectionDeadline&) = delete;
  ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;

  // Cancels the socket's operations once d has passed, unless disarmed or
  // armed again before.
  void arm(std::chrono::milliseconds d);
  void disarm();
  // The deadline set by the last arm passed.
  bool fired() const;

 private:
  struct State;
  static void sleep(const std::shared_ptr<State>& s);
  std::shared_ptr<State> state_;
};

}  // namespace wendrift::modules::proxy
