#pragma once
// One captured HTTP exchange: the request record and the response record,
// joined by the request's id.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/json_record.hpp"
#include "base/time.hpp"

namespace wendrift::models {

// Header name in lower case to its values joined by ", ". Ordered by bytes,
// as the JSON form writes map keys.
using Headers = std::map<std::string, std::string>;

// The value under a lower-case name; empty when there is none.
std::string headerValue(const Headers& headers, const std::string& name);

struct CapturedRequest {
  std::string id;
  std::string projectId;
  std::string serviceId;
  int endpointIdx = 0;
  std::string method;
  std::string url;
  std::string host;
  std::string originalHost;
  std::string path;
  std::string ip;
  Headers headers;
  std::int64_t bodySize = 0;
  bool isBodySaved = false;
  bool isReplayed = false;
  Time timestamp = kZeroTime;

  bool operator==(const CapturedRequest&) const = default;
};

struct CapturedResponse {
  std::string requestId;
  int statusCode = 0;
  Headers headers;
  std::int64_t bodySize = 0;
  std::int64_t bodyBytes = 0;
  bool isBodySaved = false;
  std::chrono::nanoseconds duration{0};
  Time timestamp = kZeroTime;

  bool operator==(const CapturedResponse&) const = default;
};

// Absent keys keep their zero values and unknown keys are ignored; a value
// of the wrong type throws Error.
WD_JSON_RECORD(CapturedRequest)
WD_JSON_RECORD(CapturedResponse)

// 16 bytes from the cryptographic random source as 32 lower-case hex digits.
std::string generateRequestId();
// True for exactly 32 lower-case hexadecimal digits: the only ids allowed to
// become part of a file name.
bool isValidRequestId(std::string_view id);

}  // namespace wendrift::models
