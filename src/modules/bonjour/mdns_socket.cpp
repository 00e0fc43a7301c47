/*
 * Opens one UDP socket per IP family for multicast DNS and passes datagrams through it together
 * with an interface index. openMdnsSocket asks the kernel for packet info, receiveFrom reads the
 * arrival interface out of it, and sendVia writes the same structure to choose the way out. Group
 * traffic needs joinGroup on an interface first. Joining, sending and choosing the outgoing
 * interface tell the families apart by the socket's local address, so they need an open socket.
 */
#include "modules/bonjour/mdns_socket.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wendrift::modules::bonjour {

namespace asio = boost::asio;
namespace ip = asio::ip;
using boost::system::error_code;

ip::address_v4 mdnsGroupV4() { return ip::make_address_v4("224.0.0.251"); }
ip::address_v6 mdnsGroupV6() { return ip::make_address_v6("ff02::fb"); }
ip::udp::endpoint mdnsEndpointV4() { return {mdnsGroupV4(), kMdnsPort}; }

ip::udp::socket openMdnsSocket(const asio::any_io_executor& ex, bool v6) {
  ip::udp::socket s(ex);
  s.open(v6 ? ip::udp::v6() : ip::udp::v4());
  // The reuse options must be set before bind, or the bind fails while another multicast DNS
  // program on the host holds the port.
  s.set_option(asio::socket_base::reuse_address(true));
  int one = 1;
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (v6) {
    // Without this the IPv6 wildcard bind would also claim the port for IPv4 and could clash with
    // the separate IPv4 socket.
    s.set_option(ip::v6_only(true));
    ::setsockopt(s.native_handle(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
    s.bind({ip::address_v6::any(), kMdnsPort});
  } else {
    ::setsockopt(s.native_handle(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    s.bind({ip::address_v4::any(), kMdnsPort});
  }
  // receiveFrom calls recvmsg itself, so the descriptor must return EAGAIN rather than block the
  // executor's thread when nothing is there.
  s.non_blocking(true);
  return s;
}

namespace {

bool v6Socket(ip::udp::socket& s) { return s.local_endpoint().address().is_v6(); }

// Has to run right after the system call, before anything else changes errno. On success ec keeps
// whatever the caller had in it.
bool check(int rc, error_code& ec) {
  if (rc == 0) return true;
  ec = error_code(errno, boost::system::system_category());
  return false;
}

}  // namespace

bool joinGroup(ip::udp::socket& s, unsigned ifindex, error_code& ec) {
  if (v6Socket(s)) {
    ipv6_mreq m{};
    auto g = mdnsGroupV6().to_bytes();
    std::memcpy(&m.ipv6mr_multiaddr, g.data(), 16);
    m.ipv6mr_interface = ifindex;
    return check(::setsockopt(s.native_handle(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m), ec);
  }
  ip_mreqn m{};
  // to_uint gives host byte order, while the kernel wants the group in network order.
  m.imr_multiaddr.s_addr = htonl(mdnsGroupV4().to_uint());
  m.imr_ifindex = static_cast<int>(ifindex);
  return check(::setsockopt(s.native_handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), ec);
}

bool setOutgoingInterface(ip::udp::socket& s, unsigned ifindex, error_code& ec) {
  if (v6Socket(s)) {
    int idx = static_cast<int>(ifindex);
    return check(::setsockopt(s.native_handle(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &idx, sizeof idx), ec);
  }
  ip_mreqn m{};
  m.imr_ifindex = static_cast<int>(ifindex);
  return check(::setsockopt(s.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m), ec);
}

asio::awaitable<Datagram> receiveFrom(ip::udp::socket& s, std::span<std::uint8_t> buf) {
  for (;;) {
    co_await s.async_wait(asio::socket_base::wait_read, asio::use_awaitable);
    Datagram d;
    sockaddr_storage from{};
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[256];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(s.native_handle(), &msg, 0);
    if (n < 0) {
      // A wake-up may find no datagram, and a signal may cut the call short; both go back to the
      // wait instead of failing the read.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      throw boost::system::system_error(error_code(errno, boost::system::system_category()), "recvmsg");
    }
    // A datagram longer than buf is cut, and n counts only the bytes that were copied.
    d.size = static_cast<std::size_t>(n);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo pi;
        // Copied out because CMSG_DATA need not be aligned for the structure.
        std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
        d.ifindex = static_cast<unsigned>(pi.ipi_ifindex);
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
        d.ifindex = pi.ipi6_ifindex;
      }
    }
    if (from.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&from);
      d.from = {ip::address_v4(ntohl(in->sin_addr.s_addr)), ntohs(in->sin_port)};
    } else if (from.ss_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&from);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), in6->sin6_addr.s6_addr, 16);
      d.from = {ip::address_v6(b, in6->sin6_scope_id), ntohs(in6->sin6_port)};
    }
    co_return d;
  }
}

void sendVia(ip::udp::socket& s, std::span<const std::uint8_t> bytes, const ip::udp::endpoint& to, unsigned ifindex,
             error_code& ec) {
  ec = {};
  iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  // Sized for the IPv6 structure, the larger of the two, so the IPv4 one fits as well.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  msghdr msg{};
  auto dest = to;
  // A link-local group such as ff02::fb exists on each link, so the address has to carry the
  // interface as its scope ID; other destinations keep the one they came with.
  if (ifindex != 0 && to.address().is_v6() && to.address().to_v6().is_multicast_link_local()) {
    auto a = to.address().to_v6();
    a.scope_id(ifindex);
    dest.address(a);
  }
  msg.msg_name = dest.data();
  msg.msg_namelen = static_cast<socklen_t>(dest.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (ifindex != 0) {
    msg.msg_control = control;
    cmsghdr* c;
    if (v6Socket(s)) {
      msg.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
      c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = IPPROTO_IPV6;
      c->cmsg_type = IPV6_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
      in6_pktinfo pi{};
      pi.ipi6_ifindex = ifindex;
      std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
    } else {
      msg.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
      c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo pi{};
      pi.ipi_ifindex = static_cast<int>(ifindex);
      std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
    }
  }
  if (::sendmsg(s.native_handle(), &msg, 0) < 0) ec = error_code(errno, boost::system::system_category());
}

}  // namespace wendrift::modules::bonjour
