/*
 * Reads the network interfaces from the system and picks the addresses the host can announce.
 * getifaddrs yields a separate entry for each address, so listInterfaces folds entries with the
 * same name into one NetInterface, and hostAddresses then scans that list for the first usable
 * address of each family. asIPv4 decides the family in that scan and in hasIPv4, so an IPv4-mapped
 * IPv6 address counts as IPv4 in both.
 */
#include "modules/bonjour/interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/error.hpp"

namespace wendrift::modules::bonjour {

namespace ip = boost::asio::ip;

namespace {

std::optional<ip::address> addressOf(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return ip::address_v4(ntohl(in->sin_addr.s_addr));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), in6->sin6_addr.s6_addr, 16);
    return ip::address_v6(b, in6->sin6_scope_id);
  }
  return std::nullopt;
}

bool loopbackOrLinkLocal(const ip::address& a) {
  if (auto v4 = asIPv4(a)) return v4->is_loopback() || (v4->to_uint() & 0xffff0000u) == 0xa9fe0000u;
  return a.to_v6().is_loopback() || a.to_v6().is_link_local();
}

}  // namespace

std::optional<ip::address_v4> asIPv4(const ip::address& a) {
  if (a.is_v4()) return a.to_v4();
  if (a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return std::nullopt;
}

bool hasIPv4(const NetInterface& i) {
  return std::any_of(i.addresses.begin(), i.addresses.end(), [](const auto& a) { return asIPv4(a).has_value(); });
}

std::vector<NetInterface> listInterfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) throw errorf("list interfaces: {}", std::strerror(errno));
  std::vector<NetInterface> out;
  for (ifaddrs* p = head; p; p = p->ifa_next) {
    auto it = std::find_if(out.begin(), out.end(), [&](const NetInterface& i) { return i.name == p->ifa_name; });
    if (it == out.end()) {
      NetInterface i;
      i.name = p->ifa_name;
      i.index = ::if_nametoindex(p->ifa_name);
      i.up = (p->ifa_flags & IFF_UP) != 0;
      i.loopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
      i.multicast = (p->ifa_flags & IFF_MULTICAST) != 0;
      out.push_back(std::move(i));
      it = out.end() - 1;
    }
    // An entry may carry no address or one of another family, such as a link-layer one; the
    // interface is still listed then, with nothing added.
    if (auto a = addressOf(p->ifa_addr)) it->addresses.push_back(*a);
  }
  ::freeifaddrs(head);
  return out;
}

HostAddresses hostAddresses(const std::vector<NetInterface>& ifaces) {
  HostAddresses out;
  for (const auto& i : ifaces) {
    if (!i.up || i.loopback) continue;
    for (const auto& a : i.addresses) {
      if (loopbackOrLinkLocal(a)) continue;
      if (auto v4 = asIPv4(a)) {
        if (out.ipv4.empty()) out.ipv4 = v4->to_string();
      } else if (out.ipv6.empty()) {
        // Rebuilding from the bytes drops the scope ID, which to_string would otherwise append
        // after a percent sign.
        out.ipv6 = ip::address_v6(a.to_v6().to_bytes()).to_string();
      }
    }
  }
  return out;
}

HostAddresses hostAddresses(const InterfaceLister& list) {
  try {
    return hostAddresses(list());
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace wendrift::modules::bonjour
