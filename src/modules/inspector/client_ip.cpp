#include "modules/inspector/client_ip.hpp"

#include "base/strings.hpp"

namespace wendrift::inspector {

std::string extractClientIp(const FirstHeader& header, std::string_view peer) {
  if (auto cf = header("cf-connecting-ip"); !cf.empty()) return cf;
  if (auto xff = header("x-forwarded-for"); !xff.empty()) {
    size_t comma = xff.find(',');
    std::string_view first = comma != std::string::npos && comma > 0 ? std::string_view(xff).substr(0, comma)
                                                                      : std::string_view(xff);
    return std::string(trimSpace(first));
  }
  if (auto real = header("x-real-ip"); !real.empty()) return real;
  size_t colon = peer.rfind(':');
  return std::string(colon != std::string_view::npos && colon > 0 ? peer.substr(0, colon) : peer);
}

}  // namespace wendrift::inspector
