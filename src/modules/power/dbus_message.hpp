#pragma once
// The D-Bus wire format, without I/O: the messages the sleep monitor sends
// (method calls to the bus) and the ones it reads (replies, errors and
// signals, in either byte order).

#include <cstdint>
#include <string>
#include <string_view>

namespace wendrift::modules::power::dbus {

enum class MessageType : std::uint8_t { MethodCall = 1, MethodReturn = 2, Error = 3, Signal = 4 };

struct Message {
  MessageType type = MessageType::MethodCall;
  std::uint32_t serial = 0;
  std::uint32_t replySerial = 0;  // 0 when absent
  std::string path, interface, member, errorName, destination, sender;
  std::string signature;  // of the body
  std::string body;       // marshalled, aligned as if it began at offset 0
  bool bigEndian = false;
};

// A message's bytes in little-endian order; empty fields are left out.
std::string encode(const Message& m);

// The size of the message that data begins with, or 0 while its first 16
// bytes (which hold the sizes) are incomplete. Throws Error when the bytes
// cannot begin a message or it would exceed the protocol's 128 MiB.
std::size_t frameSize(std::string_view data);

// Parses one whole message (frameSize bytes); throws Error when malformed.
Message decode(std::string_view frame);

// Appends body values in little-endian order.
class BodyWriter {
 public:
  BodyWriter& string(std::string_view s);
  BodyWriter& boolean(bool b);
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads a body's values in order; each read throws Error past its end.
class BodyReader {
 public:
  explicit BodyReader(const Message& m) : data_(m.body), bigEndian_(m.bigEndian) {}
  std::string string();
  bool boolean();

 private:
  std::string_view data_;
  bool bigEndian_;
  std::size_t at_ = 0;
};

}  // namespace wendrift::modules::power::dbus
