#pragma once
// Multicast DNS messages without I/O: decoding with ldns, encoding by hand
// with every name written in full (no compression).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wendrift::modules::bonjour {

namespace rrtype {
inline constexpr std::uint16_t kA = 1;
inline constexpr std::uint16_t kPTR = 12;
inline constexpr std::uint16_t kTXT = 16;
inline constexpr std::uint16_t kAAAA = 28;
inline constexpr std::uint16_t kSRV = 33;
inline constexpr std::uint16_t kNSEC = 47;
inline constexpr std::uint16_t kANY = 255;
}  // namespace rrtype

inline constexpr std::uint16_t kClassIN = 1;
// The top bit of a question's class asks for a unicast answer; of a
// record's class, it tells caches to flush older records of the set.
inline constexpr std::uint16_t kClassTopBit = 0x8000;
inline constexpr std::uint16_t kFlagsAuthoritativeResponse = 0x8400;

// A name as its labels, exactly as received or given.
struct DnsName {
  std::vector<std::string> labels;

  // "a.b.local." for labels a, b, local.
  std::string text() const;
  // Splits at dots; one trailing dot is optional.
  static DnsName parse(std::string_view dotted);
  // Label by label, ASCII letters compared without case.
  bool sameAs(const DnsName& other) const;
  bool operator==(const DnsName&) const = default;
};

struct Question {
  DnsName name;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;  // as sent, with the unicast-response bit
};

struct Record {
  DnsName name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIN;  // as sent, with the cache-flush bit
  std::uint32_t ttl = 0;
  std::vector<std::uint8_t> rdata;  // names inside written in full

  bool operator==(const Record&) const = default;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool isResponse() const { return (flags & 0x8000) != 0; }
};

// None when the bytes are not a DNS message.
std::optional<Message> decodeMessage(std::span<const std::uint8_t> wire);
// Throws when a label is empty or longer than 63 bytes, or a name longer than 255.
std::vector<std::uint8_t> encodeMessage(const Message& m);
void appendName(std::vector<std::uint8_t>& out, const DnsName& name);

// Record builders.
Record addressRecord(const DnsName& name, const std::array<std::uint8_t, 4>& v4, std::uint32_t ttl, bool flush);
Record addressRecord(const DnsName& name, const std::array<std::uint8_t, 16>& v6, std::uint32_t ttl, bool flush);
Record ptrRecord(const DnsName& name, const DnsName& target, std::uint32_t ttl);
Record srvRecord(const DnsName& name, std::uint16_t port, const DnsName& target, std::uint32_t ttl);
// No text pairs: the one empty string the format requires.
Record emptyTxtRecord(const DnsName& name, std::uint32_t ttl);
// Says which types exist for name (all below 256).
Record nsecRecord(const DnsName& name, const std::vector<std::uint16_t>& types, std::uint32_t ttl);

}  // namespace wendrift::modules::bonjour
