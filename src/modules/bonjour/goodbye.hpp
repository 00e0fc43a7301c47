#pragma once
// Withdraws address records by sending them again with TTL 0.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "base/log.hpp"
#include "modules/bonjour/dns_message.hpp"
#include "modules/bonjour/interfaces.hpp"

namespace wendrift::modules::bonjour {

struct GoodbyeRecord {
  std::string domain;  // lower-cased, no trailing dot
  std::vector<boost::asio::ip::address> ips;
};

// None when no record has an address.
std::optional<Message> goodbyeMessage(const std::vector<GoodbyeRecord>& records);

// One message, sent on every up multicast interface, and again 250 ms later.
boost::asio::awaitable<void> sendGoodbyeRecords(std::vector<GoodbyeRecord> records, Logger log,
                                                InterfaceLister list = listInterfaces);

}  // namespace wendrift::modules::bonjour
