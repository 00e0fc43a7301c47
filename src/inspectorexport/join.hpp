#pragma once
// Traffic rows: the inspector's request and response lists joined by
// request id and filtered, for the client processes' listings.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/conversion.hpp>
#include <boost/json/value.hpp>

#include "models/captured.hpp"

namespace wendrift::inspectorexport {

struct Summary {
  std::string id;
  std::string method;
  int status = 0;
  std::string path;  // without the query
  std::string host;
  std::string projectId;
  std::string serviceId;
  std::int64_t durationMs = 0;
  std::int64_t reqBytes = 0;
  std::int64_t respBytes = 0;
  bool replayed = false;
  std::string time;  // whole seconds

  bool operator==(const Summary&) const = default;
};

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const Summary& s);

// Empty strings match anything; last <= 0 means no limit.
struct Filter {
  int last = 0;
  std::string host;
  std::string project;
  std::string method;
  std::string status;
};

// Rows in the order of requests (callers pass them newest first, so last
// keeps the newest); the later of two responses with one id wins.
std::vector<Summary> joinExchanges(const std::vector<models::CapturedRequest>& requests,
                                   const std::vector<models::CapturedResponse>& responses, const Filter& filter);

bool matchSummary(const Summary& row, const Filter& filter);
// "" matches all, "4xx" a class, anything else one decimal code.
bool matchStatus(int status, std::string_view filter);

}  // namespace wendrift::inspectorexport
