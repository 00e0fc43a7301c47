/*
 * Picks one address to show for a client from proxy headers or the peer. Two overloads only gather
 * header values, by callback or in one pass over Beast's fields; the third decides.
 */
#include "modules/inspector/client_ip.hpp"

#include <boost/beast/core/string.hpp>

#include "base/strings.hpp"

namespace wendrift::inspector {

std::string extractClientIp(const FirstHeader& header, std::string_view peer) {
  return extractClientIp(header("cf-connecting-ip"), header("x-forwarded-for"), header("x-real-ip"), peer);
}

std::string extractClientIp(std::string_view cf, std::string_view xff, std::string_view real, std::string_view peer) {
  if (!cf.empty()) return std::string(cf);
  if (!xff.empty()) {
    size_t comma = xff.find(',');
    std::string_view first = comma != std::string::npos && comma > 0 ? xff.substr(0, comma) : xff;
    return std::string(trimSpace(first));
  }
  if (!real.empty()) return std::string(real);
  // Searching from the end keeps IPv6 intact: "[::1]:5000" gives "[::1]", while ":80" stays whole.
  size_t colon = peer.rfind(':');
  return std::string(colon != std::string_view::npos && colon > 0 ? peer.substr(0, colon) : peer);
}

std::string extractClientIp(const boost::beast::http::fields& fields, std::string_view peer) {
  std::string_view cf, xff, real;
  for (const auto& f : fields) {
    // Beast has no enum value for the three names.
    if (f.name() != boost::beast::http::field::unknown) continue;
    std::string_view name = f.name_string();
    std::string_view* slot = boost::beast::iequals(name, "x-forwarded-for")    ? &xff
                             : boost::beast::iequals(name, "cf-connecting-ip") ? &cf
                             : boost::beast::iequals(name, "x-real-ip")        ? &real
                                                                               : nullptr;
    // Null data marks an unfilled slot, so later repeats are ignored.
    if (slot && slot->data() == nullptr) *slot = f.value();
  }
  return extractClientIp(cf, xff, real, peer);
}

}  // namespace wendrift::inspector
