#pragma once
// A client of a D-Bus message bus on a Unix socket: the address list,
// EXTERNAL authentication as this process's user, Hello, and whole messages
// both ways.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "modules/module.hpp"
#include "modules/power/dbus_message.hpp"

namespace wendrift::modules::power::dbus {

// $DBUS_SYSTEM_BUS_ADDRESS, or the system bus's standard socket.
std::string systemBusAddress();

// The Unix sockets a ';'-separated D-Bus address list names, in its order
// ("unix:path=..." and "unix:abstract=...", the latter with a leading NUL);
// other transports and entries with bad escapes are passed over.
std::vector<std::string> unixSocketPaths(std::string_view addresses);

class Connection {
 public:
  explicit Connection(boost::asio::any_io_executor ex) : socket_(std::move(ex)) {}

  // Connects to the first socket of the address list that accepts,
  // authenticates and says Hello; throws Error with the reason.
  Task<void> open(std::string addresses);
  // Sends m under the next serial, which it returns.
  Task<std::uint32_t> send(const Message& m);
  // The next whole message; throws Error when the bus hangs up or sends
  // bytes that are no message.
  Task<Message> receive();

  const std::string& uniqueName() const { return uniqueName_; }

 private:
  Task<void> connectFirst(const std::vector<std::string>& paths);
  Task<void> authenticate();

  boost::asio::local::stream_protocol::socket socket_;
  std::string in_;
  std::uint32_t serial_ = 0;
  std::string uniqueName_;
};

// A method call to the bus itself (org.freedesktop.DBus).
Message busCall(std::string member, std::string stringArgument = "");

// The text of an error reply: its message when it has one, else its name.
std::string errorText(const Message& m);

}  // namespace wendrift::modules::power::dbus
