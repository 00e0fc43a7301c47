#pragma once
// What the forwarder answers on its own: the fixed 401 of a failed
// basic-auth check, and the 502 page naming why the local target could not
// be reached.

#include <string>
#include <string_view>
#include <vector>

#include <boost/system/error_code.hpp>

#include "configstore/records.hpp"

namespace wendrift::tunnel::forwarder {

// The whole 401 answer, 130 bytes.
extern const std::string_view kUnauthorizedAnswer;

inline constexpr const char* kCodeRefused = "WD1001";
inline constexpr const char* kCodeTimeout = "WD1002";
inline constexpr const char* kCodeUnresolved = "WD1003";
inline constexpr const char* kCodeTls = "WD1004";
inline constexpr const char* kCodeReset = "WD1005";
inline constexpr const char* kCodeOther = "WD1006";

// The WD10xx code of a failed request to the target.
std::string classifyRoundTripError(const boost::system::error_code& ec);

// The whole 502 answer; targetHost is the target URL's host with its port
// when it names one.
std::string proxyErrorAnswer(const std::string& code, const std::string& targetHost);

}  // namespace wendrift::tunnel::forwarder
