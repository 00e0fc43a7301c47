// What an edge sends: the header of a data stream, then control frames
// (length prefix, JSON envelope) whose payloads are decoded by type. An
// envelope written again must read back the same.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include <boost/json.hpp>

#include "base/json.hpp"
#include "modules/tunnel/wire/control_codec.hpp"
#include "modules/tunnel/wire/envelope.hpp"
#include "modules/tunnel/wire/frame_header.hpp"
#include "modules/tunnel/wire/messages.hpp"

using namespace wendrift;
using namespace wendrift::tunnel::wire;

namespace {

// Compares the first written text with the second, not with the input, whose spacing or key order
// may differ from what the writer produces. Comparing text also spares the message types an
// equality operator.
template <class T>
void payloadRoundTrip(const Envelope& e) {
  T first = decodePayload<T>(e);
  std::string once = json::write(boost::json::value_from(first));
  T second = boost::json::value_to<T>(*json::tryParse(once));
  if (json::write(boost::json::value_from(second)) != once) std::abort();
}

void decodeByType(const Envelope& e) {
  const std::string& t = e.type;
  if (t == msg::kConnect) return payloadRoundTrip<ConnectRequest>(e);
  if (t == msg::kTunnelRegister) return payloadRoundTrip<TunnelRegisterRequest>(e);
  if (t == msg::kTunnelRegistered) return payloadRoundTrip<TunnelRegisteredResponse>(e);
  if (t == msg::kTunnelRejected) return payloadRoundTrip<TunnelRejectedResponse>(e);
  if (t == msg::kTunnelDeregister) return payloadRoundTrip<TunnelDeregisterRequest>(e);
  if (t == msg::kTunnelDeregistered) return payloadRoundTrip<TunnelDeregisteredResponse>(e);
  if (t == msg::kTunnelStatus) return payloadRoundTrip<TunnelStatusMessage>(e);
  if (t == msg::kTunnelForceClose) return payloadRoundTrip<TunnelForceCloseMessage>(e);
  if (t == msg::kError) return payloadRoundTrip<ErrorMessage>(e);
  // Any type not matched above, unknown ones included, is decoded as a ConnectResponse.
  payloadRoundTrip<ConnectResponse>(e);
}

// Throws when the text does not decode, which the caller takes as the end of this frame only.
// Payloads are compared in compact form, so that spacing and escaping do not count as differences.
void envelope(std::string_view text) {
  Envelope e = decodeEnvelope(text);
  Envelope again = decodeEnvelope(encodeEnvelope(e));
  if (again.type != e.type || again.requestId != e.requestId) std::abort();
  if (again.payload.has_value() != e.payload.has_value()) std::abort();
  // Written payloads escape <, > and & as Go does.
  if (e.payload && json::compact(*again.payload, true) != json::compact(*e.payload, true)) std::abort();
  tunnelKeyFromRequestId(e.requestId);
  // Only a payload that fails to decode is swallowed here; a round-trip mismatch aborts and cannot
  // be caught.
  try {
    decodeByType(e);
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  try {
    if (in.size() < kFrameHeadSize) return 0;
    // If this throws, in has not moved yet, so the handler skips just the fixed head and the rest
    // is read as control frames.
    std::size_t urlLength = frameUrlLength(in.first<kFrameHeadSize>());
    in = in.subspan(kFrameHeadSize);
    in = in.subspan(std::min(urlLength, in.size()));
  } catch (const std::exception&) {
    in = in.subspan(kFrameHeadSize);
  }
  while (in.size() >= 4) {
    std::uint32_t n;
    try {
      n = controlFrameLength(in.first<4>());
    } catch (const std::exception&) {
      // Without an accepted length there is no telling where the next frame starts, so the run
      // ends.
      return 0;
    }
    in = in.subspan(4);
    // A length beyond the input takes what is left: 100 announced with 30 remaining gives a
    // 30-byte envelope, and the loop then ends.
    std::size_t take = std::min<std::size_t>(n, in.size());
    try {
      envelope({reinterpret_cast<const char*>(in.data()), take});
    } catch (const std::exception&) {
    }
    in = in.subspan(take);
  }
  return 0;
}
