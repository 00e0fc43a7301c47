#pragma once
// Dialling an edge over QUIC.

#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "modules/tunnel/quic/settings.hpp"
#include "modules/tunnel/transport/transport.hpp"

namespace wendrift::tunnel::quic {

inline constexpr Sentinel kQuicSkipped{"QUIC skipped by WENDRIFT_DEV_FORCE_SSH"};
inline constexpr const char* kForceSshEnv = "WENDRIFT_DEV_FORCE_SSH";
inline constexpr const char* kCaFileEnv = "WENDRIFT_CA_FILE";

// (context, "host:port", account key, development mode). The context bounds
// the handshake; its errors and the handshake's come back unchanged. The
// account key travels later, in the control stream's connect request.
Task<std::shared_ptr<Transport>> dialQuic(const Context& ctx, const std::string& address,
                                          const std::string& accountKey, bool devMode);

// dialQuic with other QUIC parameters (tests and benchmarks).
Task<std::shared_ptr<Transport>> dialQuicWith(Context ctx, std::string address, bool devMode, QuicSettings settings);

}  // namespace wendrift::tunnel::quic
