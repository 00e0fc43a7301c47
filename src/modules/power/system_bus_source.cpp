// The login manager's sleep signal from the D-Bus system bus (sd-bus),
// driven by Asio on the bus connection's file descriptor.

#include <systemd/sd-bus.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unistd.h>

#include <cstring>

#include "base/async.hpp"
#include "base/strings.hpp"
#include "modules/power/power.hpp"

namespace wendrift::modules::power {

namespace {

namespace asio = boost::asio;

std::string errnoText(int r) { return lowerFirst(std::strerror(-r)); }

class SystemBusSource : public SignalSource {
 public:
  ~SystemBusSource() override {
    if (slot_) sd_bus_slot_unref(slot_);
    if (bus_) sd_bus_flush_close_unref(bus_);
  }

  Task<void> run(const Context& ctx, std::function<void()> onListening, std::function<void(Signal)> onSignal) override {
    onSignal_ = std::move(onSignal);
    if (int r = sd_bus_open_system(&bus_); r < 0) {
      bus_ = nullptr;
      throw Error("connect: " + errnoText(r));
    }
    // Only the login manager itself may tell us the machine sleeps.
    int r = sd_bus_match_signal(bus_, &slot_, "org.freedesktop.login1", "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "PrepareForSleep", &SystemBusSource::onMessage, this);
    if (r < 0) throw Error("match: " + errnoText(r));
    onListening();

    auto ex = co_await asio::this_coro::executor;
    // A duplicate: if this frame is destroyed unfinished, closing it must not
    // close sd-bus's own descriptor under it.
    asio::posix::stream_descriptor fd(ex, ::dup(sd_bus_get_fd(bus_)));
    try {
      while (!ctx.done()) {
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        co_await async::withContext(ctx, fd.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable));
      }
    } catch (...) {
    }
  }

 private:
  static int onMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<SystemBusSource*>(userdata);
    Signal s;
    const char* iface = sd_bus_message_get_interface(m);
    const char* member = sd_bus_message_get_member(m);
    s.name = std::string(iface ? iface : "") + "." + (member ? member : "");
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(m, &type, &contents) > 0) {
      if (type == 'b') {
        int v = 0;
        if (sd_bus_message_read_basic(m, 'b', &v) >= 0) s.body.emplace_back(v != 0);
      } else {
        s.body.emplace_back(std::string(1, type));
      }
    }
    self->onSignal_(std::move(s));
    return 0;
  }

  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  std::function<void(Signal)> onSignal_;
};

}  // namespace

std::unique_ptr<SignalSource> makeSystemBusSource(const Logger&) { return std::make_unique<SystemBusSource>(); }

}  // namespace wendrift::modules::power
