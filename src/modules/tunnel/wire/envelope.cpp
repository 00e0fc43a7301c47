/*
 * Converts between Envelope and its JSON text. Decoding goes over the text twice: a full parse
 * validates it and yields the two strings, then a scan of the same text cuts out the payload as
 * written. Errors raised on the way leave decodeEnvelope wrapped under one common prefix.
 */
#include "modules/tunnel/wire/envelope.hpp"

#include <boost/json/parse.hpp>

namespace wendrift::tunnel::wire {

namespace bj = boost::json;

std::string encodeEnvelope(const Envelope& e) {
  bj::object o;
  o["type"] = e.type;
  // Leaving the key out loses nothing, since decoding turns a missing request_id back into an
  // empty string.
  if (!e.requestId.empty()) o["request_id"] = e.requestId;
  if (e.payload) o["payload"] = json::raw(*e.payload);
  return json::write(o);
}

namespace {

std::string stringField(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  // Missing and null both read as empty; a value of another kind, such as a number, throws.
  if (it == o.end() || it->value().is_null()) return {};
  if (!it->value().is_string())
    throw Error(fmt::format("cannot decode {} into Envelope.{} of type string", bj::to_string(it->value().kind()), key));
  return std::string(it->value().get_string());
}

}  // namespace

Envelope decodeEnvelope(std::string_view text) {
  try {
    if (text.empty()) throw Error("unexpected end of JSON input");
    boost::system::error_code ec;
    auto v = bj::parse(text, ec);
    if (ec) throw Error(ec.message());
    if (!v.is_object()) throw Error(fmt::format("cannot decode {} into Envelope", bj::to_string(v.kind())));
    const auto& o = v.get_object();
    Envelope e;
    e.type = stringField(o, "type");
    e.requestId = stringField(o, "request_id");
    // The payload keeps its own bytes; the last of duplicate keys wins.
    if (auto members = json::scanObject(text))
      for (const auto& m : *members)
        if (m.key == "payload") e.payload = std::string(m.raw);
    return e;
  } catch (const Error& err) {
    throw Error::wrap("Unmarshal envelope", err);
  }
}

}  // namespace wendrift::tunnel::wire
