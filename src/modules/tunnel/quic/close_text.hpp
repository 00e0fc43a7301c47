#pragma once
// The texts of a connection's end, as dial and stream errors show them.

#include <cstdint>
#include <string>

#include <ngtcp2/ngtcp2.h>

namespace wendrift::tunnel::quic {

// "CRYPTO_ERROR 0x178 (remote): ...", "Application error 0x0 (local)", ...
std::string describeClose(const ngtcp2_connection_close_error& e, bool remote);
// A TLS failure on this side, with what the TLS stack knows of it.
std::string describeLocalTlsFailure(std::uint8_t alert, const std::string& detail);

}  // namespace wendrift::tunnel::quic
