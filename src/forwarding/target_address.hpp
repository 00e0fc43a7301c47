#pragma once
// Where a local target listens, as a connection to it is made and pooled.

#include <string>
#include <tuple>

namespace wendrift::forwarding {

struct TargetAddress {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;  // explicit, or the scheme's default
  // What tells two addresses apart, as a tuple of references.
  auto fields() const { return std::tie(tls, host, port); }
  // host:port, an IPv6 host in brackets.
  std::string hostPort() const {
    return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  }
};

}  // namespace wendrift::forwarding
