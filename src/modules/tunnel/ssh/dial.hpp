#pragma once
// Dialling an edge over SSH carried in TLS.

#include <chrono>

#include "modules/tunnel/transport/transport.hpp"

namespace wendrift::tunnel::ssh {

struct DialOptions {
  std::chrono::steady_clock::duration connectTimeout = std::chrono::seconds(10);
};

// TCP, then TLS 1.3 with ALPN "tunnel", then SSH as user "tunnel" with the
// account key as password. The caller's context bounds the handshakes.
// Has the DialFunc shape. The coroutine keeps copies of its arguments.
Task<std::shared_ptr<Transport>> dialSsh(const Context& ctx, const std::string& address,
                                         const std::string& accountKey, bool devMode);
Task<std::shared_ptr<Transport>> dialSshWith(Context ctx, std::string address, std::string accountKey, bool devMode,
                                             DialOptions options);

// Go's net.SplitHostPort, with its error texts.
std::pair<std::string, std::string> splitHostPort(const std::string& address);

}  // namespace wendrift::tunnel::ssh
