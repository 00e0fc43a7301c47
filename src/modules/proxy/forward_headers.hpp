#pragma once
// The outgoing copy of a proxied request: target, forwarding headers,
// header rules and the removal of hop-by-hop headers.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include "forwarding/message_writer.hpp"
#include "modules/proxy/route.hpp"

namespace wendrift::modules::proxy {

// The Upgrade value when Connection names "upgrade"; empty otherwise.
std::string upgradeType(const boost::beast::http::fields& f);

// Drops the headers that concern one connection only, and those Connection
// names.
void removeHopByHop(boost::beast::http::fields& f);

// The X-Forwarded fields of an outgoing request, kept beside its head for
// the writer to add. Their values point into the client's request, the
// port given and forwardedFor, so this stays where it was filled.
class ForwardedFields {
 public:
  ForwardedFields() = default;
  ForwardedFields(const ForwardedFields&) = delete;
  ForwardedFields& operator=(const ForwardedFields&) = delete;

  forwarding::ExtraFields view() const { return {fields_.data(), count_}; }
  // At most four.
  void add(std::string_view name, std::string_view value) { fields_[count_++] = {name, value}; }
  // Room for X-Forwarded-For's value, which is made as the head is.
  std::string& forwardedFor() { return forwardedFor_; }

 private:
  std::string forwardedFor_;
  std::array<forwarding::ExtraField, 4> fields_;
  std::size_t count_ = 0;
};

// Fills out from the client's request header: same method, target and Host;
// X-Forwarded-Host/-Proto/-Port; the route's rules; hop-by-hop removal
// (a protocol switch keeps its Connection and Upgrade); X-Forwarded-For;
// and the framing of the body still to come. Given beside, and a route
// without rules (which may change them), the X-Forwarded fields go there
// instead of into out.
void buildOutgoing(boost::beast::http::request_header<>& out, const boost::beast::http::request_header<>& in,
                   const Route& route, Scheme scheme, const std::string& port, const std::string& peer,
                   bool chunked, std::optional<std::uint64_t> contentLength, ForwardedFields* beside = nullptr);

}  // namespace wendrift::modules::proxy
