#pragma once
// Where a local target listens, as a connection to it is made and pooled.

#include <string>

namespace wendrift::forwarding {

struct TargetAddress {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;  // explicit, or the scheme's default
  std::string key() const { return (tls ? "https://" : "http://") + host + ":" + port; }
  // host:port, an IPv6 host in brackets.
  std::string hostPort() const {
    return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  }
};

}  // namespace wendrift::forwarding
