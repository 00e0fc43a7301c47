#pragma once
// traffic status|enable|disable|clear|ls|get|watch: the daemon's traffic
// inspector from a terminal.

#include <string>
#include <vector>

#include "inspectorexport/join.hpp"
#include "output/writer.hpp"

namespace wendrift::cli {

void trafficCmd(bool devMode, const std::vector<std::string>& words, const output::Writer& out);

// --last, --host, --project, --method and --status, each with the next
// word; other words are ignored. last starts at the given value.
inspectorexport::Filter parseTrafficFilter(const std::vector<std::string>& words, int last);
// One table line of a listing row, cells separated by tabs.
std::string trafficLine(const inspectorexport::Summary& row);

}  // namespace wendrift::cli
