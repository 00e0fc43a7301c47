/*
 * Turns the error that ended a connection into one line of text. describeClose picks the form by
 * error type and then by code range, while describeLocalTlsFailure builds the same CRYPTO_ERROR
 * form from a bare alert.
 */
#include "modules/tunnel/quic/close_text.hpp"

#include <fmt/format.h>
#include <gnutls/gnutls.h>

namespace wendrift::tunnel::quic {

namespace {

constexpr std::uint64_t kCryptoErrorBase = 0x100;

std::string alertName(std::uint64_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return name ? name : fmt::format("TLS alert {}", alert);
}

// The reason is a pointer with a length, not a terminated string, so the length has to go into the
// copy.
std::string withReason(std::string text, const ngtcp2_connection_close_error& e) {
  if (e.reason && e.reasonlen) text += ": " + std::string(reinterpret_cast<const char*>(e.reason), e.reasonlen);
  return text;
}

}  // namespace

std::string describeClose(const ngtcp2_connection_close_error& e, bool remote) {
  const char* side = remote ? "remote" : "local";
  switch (e.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return withReason(fmt::format("Application error 0x{:x} ({})", e.error_code, side), e);
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return "timeout: no recent network activity";
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
      return "no compatible QUIC version found";
    default:
      break;
  }
  // Codes 0x100 to 0x1ff carry a TLS alert in the low byte: 0x178 is alert 0x78, or 120. The
  // peer's reason text wins; without one the alert's name stands in.
  if (e.error_code >= kCryptoErrorBase && e.error_code < kCryptoErrorBase + 0x100) {
    std::string text = fmt::format("CRYPTO_ERROR 0x{:x} ({})", e.error_code, side);
    if (e.reason && e.reasonlen) return withReason(text, e);
    return text + ": " + alertName(e.error_code - kCryptoErrorBase);
  }
  return withReason(fmt::format("transport error 0x{:x} ({})", e.error_code, side), e);
}

std::string describeLocalTlsFailure(std::uint8_t alert, const std::string& detail) {
  return fmt::format("CRYPTO_ERROR 0x{:x} (local): {}", kCryptoErrorBase + alert,
                     detail.empty() ? alertName(alert) : detail);
}

}  // namespace wendrift::tunnel::quic
