#pragma once
// Control messages: one JSON envelope per frame, the payload kept as raw
// JSON text so each side decodes it into the record it expects.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include "base/error.hpp"
#include "base/json.hpp"

namespace wendrift::tunnel::wire {

inline constexpr Sentinel kNoPayload{"Envelope has no payload"};

struct Envelope {
  std::string type;
  std::string requestId;          // omitted when empty
  std::optional<std::string> payload;  // raw JSON text; omitted when absent
};

// JSON text: keys type, request_id, payload in that order.
std::string encodeEnvelope(const Envelope& e);
// Throws Error "Unmarshal envelope: <cause>".
Envelope decodeEnvelope(std::string_view text);

inline Envelope newEnvelope(std::string type, std::string requestId) {
  return Envelope{std::move(type), std::move(requestId), std::nullopt};
}

template <class T>
Envelope newEnvelope(std::string type, std::string requestId, const T& payload) {
  return Envelope{std::move(type), std::move(requestId), json::write(boost::json::value_from(payload))};
}

// Throws kNoPayload when there is none, or the decoder's error.
template <class T>
T decodePayload(const Envelope& e) {
  if (!e.payload || e.payload->empty()) throw Error(kNoPayload);
  boost::system::error_code ec;
  auto v = boost::json::parse(*e.payload, ec);
  if (ec) throw Error(ec.message());
  return boost::json::value_to<T>(v);
}

}  // namespace wendrift::tunnel::wire
