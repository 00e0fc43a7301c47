// The login manager's sleep signal from the D-Bus system bus, read with a
// small client of our own: linking sd-bus loaded libsystemd and the
// libraries it needs into every daemon for this one signal.

#include <boost/asio/this_coro.hpp>

#include "base/async.hpp"
#include "modules/power/dbus_connection.hpp"
#include "modules/power/power.hpp"

namespace wendrift::modules::power {

namespace {

namespace asio = boost::asio;

constexpr const char* kLoginManager = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kSleepMember = "PrepareForSleep";

// Only the login manager itself may tell us the machine sleeps. The bus
// applies the rule's sender to broadcast signals, checked against the name's
// real owner; a signal sent to us by name bypasses every rule, so only
// broadcasts count.
bool fromLoginManager(const dbus::Message& m) {
  return m.type == dbus::MessageType::Signal && m.destination.empty() && m.path == kLoginPath &&
         m.interface == kManagerInterface && m.member == kSleepMember;
}

Signal toSignal(const dbus::Message& m) {
  Signal s;
  s.name = m.interface + "." + m.member;
  if (m.signature.empty()) return s;
  if (m.signature[0] != 'b') {
    s.body.emplace_back(std::string(1, m.signature[0]));
    return s;
  }
  try {
    s.body.emplace_back(dbus::BodyReader(m).boolean());
  } catch (const Error&) {
  }
  return s;
}

class SystemBusSource : public SignalSource {
 public:
  Task<void> run(const Context& ctx, std::function<void()> onListening, std::function<void(Signal)> onSignal) override {
    Context c = ctx;
    auto ex = co_await asio::this_coro::executor;
    dbus::Connection bus(ex);
    auto opened = co_await async::attempt(async::withContext(c, bus.open(dbus::systemBusAddress())));
    if (c.done()) co_return;
    if (!opened.ok()) throw Error("connect: " + std::string(opened.error().what()));

    std::string rule = std::string("type='signal',sender='") + kLoginManager + "',path='" + kLoginPath +
                       "',interface='" + kManagerInterface + "',member='" + kSleepMember + "'";
    dbus::Message addMatch = dbus::busCall("AddMatch", rule);
    auto sent = co_await async::attempt(async::withContext(c, bus.send(addMatch)));
    if (c.done()) co_return;
    if (!sent.ok()) throw Error("match: " + std::string(sent.error().what()));
    std::uint32_t matchSerial = sent.take();

    bool listening = false;
    for (;;) {
      auto received = co_await async::attempt(async::withContext(c, bus.receive()));
      if (c.done()) co_return;
      if (!received.ok()) {
        std::string why = received.error().what();
        throw Error((listening ? "connect: " : "match: ") + why);
      }
      dbus::Message m = received.take();
      if (!listening && m.replySerial == matchSerial) {
        if (m.type == dbus::MessageType::Error) throw Error("match: " + dbus::errorText(m));
        listening = true;
        onListening();
      } else if (listening && fromLoginManager(m)) {
        onSignal(toSignal(m));
      }
    }
  }
};

}  // namespace

std::unique_ptr<SignalSource> makeSystemBusSource(const Logger&) { return std::make_unique<SystemBusSource>(); }

}  // namespace wendrift::modules::power
