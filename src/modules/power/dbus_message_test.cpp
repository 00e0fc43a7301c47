/*
 * Exercises the D-Bus message code without a bus. One test encodes a message and reads it back,
 * another decodes a big-endian frame laid out by hand, and the rest spoil valid frames or parse
 * address lists. Frames are sized with frameSize before decode where the length matters, because
 * decode expects exactly one whole message.
 */
#include "modules/power/dbus_message.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "modules/power/dbus_connection.hpp"

namespace wendrift::modules::power::dbus {
namespace {

// Takes ints because a byte such as 200 would be a narrowing error in a list of signed chars.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

TEST(DbusMessage, EncodedMessageReadsBack) {
  Message m;
  m.type = MessageType::Signal;
  m.serial = 9;
  m.replySerial = 4;
  m.path = "/org/freedesktop/login1";
  m.interface = "org.freedesktop.login1.Manager";
  m.member = "PrepareForSleep";
  m.destination = ":1.7";
  m.sender = ":1.2";
  m.signature = "sb";
  // "abc" takes 4 length bytes, 3 characters and a NUL, so the boolean starts at offset 8 without
  // padding and the body is 12 bytes long.
  m.body = BodyWriter().string("abc").boolean(true).take();
  std::string frame = encode(m);

  for (std::size_t n = 0; n < 16; ++n) EXPECT_EQ(frameSize(std::string_view(frame).substr(0, n)), 0u) << n;
  EXPECT_EQ(frameSize(frame), frame.size());
  // Bytes of a following message must not change the size, since a stream read can deliver more
  // than one message at once.
  EXPECT_EQ(frameSize(frame + "next"), frame.size());

  Message d = decode(frame);
  EXPECT_EQ(d.type, m.type);
  EXPECT_EQ(d.serial, 9u);
  EXPECT_EQ(d.replySerial, 4u);
  EXPECT_EQ(d.path, m.path);
  EXPECT_EQ(d.interface, m.interface);
  EXPECT_EQ(d.member, m.member);
  EXPECT_EQ(d.destination, m.destination);
  EXPECT_EQ(d.sender, m.sender);
  EXPECT_EQ(d.signature, "sb");
  // The reader only views d.body, so d must outlive it.
  BodyReader body(d);
  EXPECT_EQ(body.string(), "abc");
  EXPECT_TRUE(body.boolean());
  EXPECT_THROW(body.boolean(), Error);
}

TEST(DbusMessage, BigEndianWithAnUnknownFieldOfNestedType) {
  // The fixed part gives a body of 4 bytes, serial 7 and 71 bytes of fields. The fields run from
  // offset 16 to 87, one pad byte brings the body to 88, and the frame is 92 bytes. The array's
  // length of 10 leaves out the 4 pad bytes that align its first struct to 8.
  std::string frame = bytes({'B', 4, 0, 1, 0, 0, 0, 4, 0, 0, 0, 7, 0, 0, 0, 71}) +
                      // path "/a"
                      bytes({1, 1, 'o', 0, 0, 0, 0, 2, '/', 'a', 0, 0, 0, 0, 0, 0}) +
                      // field 200 of type a(sv): one element {"k", byte 42}
                      bytes({200, 5, 'a', '(', 's', 'v', ')', 0, 0, 0, 0, 10, 0, 0, 0, 0}) +
                      bytes({0, 0, 0, 1, 'k', 0, 1, 'y', 0, 42, 0, 0, 0, 0, 0, 0}) +
                      // member "M", then the body's signature "b"
                      bytes({3, 1, 's', 0, 0, 0, 0, 1, 'M', 0, 0, 0, 0, 0, 0, 0}) +
                      bytes({8, 1, 'g', 0, 1, 'b', 0, 0}) +
                      // body: true
                      bytes({0, 0, 0, 1});
  ASSERT_EQ(frameSize(frame), frame.size());
  Message m = decode(frame);
  EXPECT_TRUE(m.bigEndian);
  EXPECT_EQ(m.type, MessageType::Signal);
  EXPECT_EQ(m.serial, 7u);
  EXPECT_EQ(m.path, "/a");
  EXPECT_EQ(m.member, "M");
  EXPECT_EQ(m.signature, "b");
  EXPECT_TRUE(BodyReader(m).boolean());
}

TEST(DbusMessage, UnknownFieldOfSimpleTypeIsSkipped) {
  Message m;
  m.path = "/a";
  m.member = "M";
  std::string frame = encode(m);
  // Only the code changes, so the decoder must still use the field's own type to step over its
  // value and find the member behind it.
  frame[16] = static_cast<char>(200);  // the path's field code
  Message d = decode(frame);
  EXPECT_EQ(d.path, "");
  EXPECT_EQ(d.member, "M");
}

TEST(DbusMessage, MalformedBytesAreRefused) {
  // A call with path "/a" (length at 20, bytes 24-26) and member "M" (field
  // at 32, length at 36, bytes 40-41): 42 bytes of header, 48 in all.
  Message m;
  m.path = "/a";
  m.member = "M";
  const std::string valid = encode(m);
  ASSERT_EQ(valid.size(), 48u);
  struct Case {
    const char* name;
    std::function<void(std::string&)> spoil;
  };
  // The body length is in bytes 4-7, so 0x08 in byte 7 claims 128 MiB for the body alone and the
  // header takes it over the limit. The fields length at byte 12 is 26; 25 cuts off the member's
  // NUL, yet the padded size stays 48, so decode has to notice.
  const Case cases[] = {
      {"byte order", [](std::string& f) { f[0] = 'x'; }},
      {"protocol version", [](std::string& f) { f[3] = 2; }},
      {"larger than the protocol allows", [](std::string& f) { f[7] = 0x08; }},
      {"string past the fields", [](std::string& f) { f[20] = 0x30; }},
      {"string not terminated", [](std::string& f) { f[26] = 'x'; }},
      {"field of the wrong type", [](std::string& f) { f[18] = 's'; }},
      {"fields cut inside a string", [](std::string& f) { f[12] = 25; }},
      {"field type that is no type", [](std::string& f) { f[32] = static_cast<char>(200), f[34] = 'z'; }},
      {"array nested past the limit", [](std::string& f) {
         // an unknown field whose type is 70 nested arrays
         f.resize(16);
         // Code, signature length, 70 array marks, the element type and a NUL make 74 bytes, which
         // fits the single length byte set next. The frame is then padded from 90 to 96 bytes.
         f += bytes({200, 71}) + std::string(70, 'a') + "y" + std::string(1, '\0');
         f[12] = static_cast<char>(f.size() - 16);
         f.resize((f.size() + 7) / 8 * 8, '\0');
       }},
  };
  for (const auto& c : cases) {
    std::string frame = valid;
    c.spoil(frame);
    // Either function may refuse the frame; a size that does not match counts as a refusal too.
    EXPECT_THROW(
        {
          if (frameSize(frame) != frame.size()) throw Error("size");
          decode(frame);
        },
        Error)
        << c.name;
  }
}

// Entries are separated by semicolons and their order is kept. An abstract name gets a leading
// NUL, %20 becomes a space, and an entry with a bad escape, another transport or no path is
// dropped without losing those after it.
TEST(DbusAddress, UnixSocketsInOrder) {
  struct Case {
    const char* addresses;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"unix:path=/run/dbus/system_bus_socket", {"/run/dbus/system_bus_socket"}},
      {"unix:abstract=/tmp/dbus-x,guid=0123", {std::string(1, '\0') + "/tmp/dbus-x"}},
      {"tcp:host=localhost,port=1;unix:guid=ab,path=/a%20b", {"/a b"}},
      {"unix:path=/a;unix:path=/b", {"/a", "/b"}},
      {"unix:path=/bad%2", {}},
      {"unix:path=/bad%zz;unix:path=/good", {"/good"}},
      {"unix:path=", {}},
      {"unix:runtime=yes", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(unixSocketPaths(c.addresses), c.paths) << c.addresses;
}

}  // namespace
}  // namespace wendrift::modules::power::dbus
