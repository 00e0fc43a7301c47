#pragma once
// Names one endpoint: its project, its service and its place in the list.

#include <string>

namespace wendrift::modules::bonjour {

struct EndpointRef {
  std::string projectId;
  std::string serviceId;
  int index = 0;
  bool operator==(const EndpointRef&) const = default;
};

}  // namespace wendrift::modules::bonjour
