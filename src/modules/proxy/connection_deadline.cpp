/*
 * Handler and owner share one state: arming stores a new time, and the handler, on waking,
 * compares it with the clock and either sleeps again or cancels the socket's operations. The
 * handler can outlive the owner, so the destructor clears the socket pointer.
 */
#include "modules/proxy/connection_deadline.hpp"

namespace wendrift::modules::proxy {

using Clock = std::chrono::steady_clock;

struct ConnectionDeadline::State {
  explicit State(boost::asio::ip::tcp::socket& s) : timer(s.get_executor()), sock(&s) {}
  boost::asio::steady_timer timer;
  boost::asio::ip::tcp::socket* sock;  // null once the owner is gone
  Clock::time_point deadline;
  unsigned sleeps = 0;  // tells the current wait from one it replaced
  bool armed = false;
  bool fired = false;
  bool sleeping = false;
};

ConnectionDeadline::ConnectionDeadline(boost::asio::ip::tcp::socket& sock) : state_(std::make_shared<State>(sock)) {}

ConnectionDeadline::~ConnectionDeadline() {
  state_->sock = nullptr;
  state_->armed = false;
  state_->timer.cancel();
}

void ConnectionDeadline::arm(std::chrono::milliseconds d) {
  State& s = *state_;
  s.deadline = Clock::now() + d;
  s.armed = true;
  s.fired = false;
  // Moved from 60 s to 30 ms, the timer must be reset; moved from 10 ms to 80 ms, it wakes at 10
  // and sleeps on.
  if (!s.sleeping || s.timer.expiry() > s.deadline) sleep(state_);
}

void ConnectionDeadline::disarm() { state_->armed = false; }

bool ConnectionDeadline::fired() const { return state_->fired; }

void ConnectionDeadline::sleep(const std::shared_ptr<State>& s) {
  s->sleeping = true;
  unsigned mine = ++s->sleeps;
  s->timer.expires_at(s->deadline);  // a wait it replaces ends as cancelled
  s->timer.async_wait([s, mine](const boost::system::error_code& ec) {
    // A replaced wait whose completion was already queued arrives without an error, so only the
    // count shows that it is stale.
    if (mine != s->sleeps) return;
    s->sleeping = false;
    if (ec || !s->armed || !s->sock) return;
    if (Clock::now() < s->deadline) {
      sleep(s);
      return;
    }
    s->fired = true;
    s->armed = false;
    boost::system::error_code ignored;
    s->sock->cancel(ignored);
  });
}

}  // namespace wendrift::modules::proxy
