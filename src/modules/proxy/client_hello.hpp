#pragma once
// Reads the server name a TLS client asks for from its first handshake
// record, before the handshake starts, so the certificate can be chosen
// (and issued on the thread pool) without blocking inside OpenSSL.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace wendrift::modules::proxy {

inline constexpr std::size_t kTlsRecordHeader = 5;

// The length of the whole record from its first five bytes; none when they
// do not start a handshake record.
std::optional<std::size_t> tlsRecordLength(std::string_view header);

// The host_name of the server_name extension; empty when the hello has none
// or cannot be read.
std::string serverNameOf(std::string_view record);

}  // namespace wendrift::modules::proxy
