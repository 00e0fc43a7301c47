#pragma once
#include <functional>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

namespace wendrift::inspector {

// The first value of a request header, the name compared without regard to
// case; empty when absent.
using FirstHeader = std::function<std::string(std::string_view name)>;

// The client's address for display: cf-connecting-ip, the first hop of
// x-forwarded-for, x-real-ip, else the peer address without its port.
std::string extractClientIp(const FirstHeader& header, std::string_view peerAddress);
// The same from those headers' first values, found beforehand.
std::string extractClientIp(std::string_view cfConnectingIp, std::string_view forwardedFor, std::string_view realIp,
                            std::string_view peerAddress);
// The same from a request's fields, found in one pass over them: a look-up
// by name searches Beast's field tree once for each.
std::string extractClientIp(const boost::beast::http::fields& fields, std::string_view peerAddress);

}  // namespace wendrift::inspector
