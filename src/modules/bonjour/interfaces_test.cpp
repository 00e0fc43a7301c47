/*
 * Checks how hostAddresses chooses one IPv4 and one IPv6 address from hand-built interface lists,
 * and what its lister overload returns when the listing throws. The real interfaces of the machine
 * play no part, since iface builds the lists and a throwing lambda stands for the failed listing.
 */
#include "modules/bonjour/interfaces.hpp"

#include <gtest/gtest.h>

namespace wendrift::modules::bonjour {
namespace {

namespace ip = boost::asio::ip;

// Index 1 and the multicast flag are the same for each interface, as hostAddresses reads neither.
// make_address throws on a malformed literal, which fails the test.
NetInterface iface(std::string name, bool up, bool loopback, std::vector<std::string> addrs) {
  NetInterface i{std::move(name), 1, up, loopback, true, {}};
  for (auto& a : addrs) i.addresses.push_back(ip::make_address(a));
  return i;
}

TEST(HostAddresses, FirstUsableOfEachFamilyInSystemOrder) {
  struct Case {
    const char* what;
    std::vector<NetInterface> ifaces;
    HostAddresses want;
  } cases[] = {
      {"skips loopback and down interfaces",
       {iface("lo", true, true, {"127.0.0.1", "::1"}), iface("eth9", false, false, {"10.9.9.9"}),
        iface("eth0", true, false, {"192.168.1.5", "2001:db8::5", "192.168.1.6"})},
       {"192.168.1.5", "2001:db8::5"}},
      {"skips link-local of both families",
       {iface("eth0", true, false, {"169.254.3.4", "fe80::1", "10.0.0.2", "fd00::2"})}, {"10.0.0.2", "fd00::2"}},
      {"an IPv4-mapped address counts as IPv4",
       {iface("eth0", true, false, {"::ffff:10.1.2.3", "2001:db8::7"})}, {"10.1.2.3", "2001:db8::7"}},
      {"later interfaces fill a missing family",
       {iface("eth0", true, false, {"10.0.0.2"}), iface("eth1", true, false, {"10.0.0.3", "2001:db8::9"})},
       {"10.0.0.2", "2001:db8::9"}},
      {"nothing usable", {iface("lo", true, true, {"127.0.0.1"})}, {"", ""}},
  };
  // EXPECT_EQ does not stop the loop, so the remaining cases still run and a failure prints its
  // text.
  for (const auto& c : cases) EXPECT_EQ(hostAddresses(c.ifaces), c.want) << c.what;
}

TEST(HostAddresses, AFailedListingGivesNone) {
  EXPECT_EQ(hostAddresses([]() -> std::vector<NetInterface> { throw std::runtime_error("no netlink"); }),
            HostAddresses{});
}

}  // namespace
}  // namespace wendrift::modules::bonjour
