#pragma once
// Checks of the configuration records and the clean-up of local endpoint
// host names. Each check throws its first failure and changes nothing.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "configstore/records.hpp"

namespace wendrift::configstore {

inline constexpr Sentinel kErrInvalidConfiguration{"Invalid configuration"};
inline constexpr Sentinel kErrInvalidProjectID{"Invalid project ID"};

void validateProject(const Project& project);
void validateService(const std::string& serviceId, const Service& service);
void validateEndpoint(const std::string& serviceId, size_t index, const Endpoint& endpoint);
// Messages without sentinel or service prefix (tunnel.policy.set shows them as they are).
void validatePolicyRef(const std::optional<PolicyRef>& policy);
void validatePolicyBody(const PolicyBody& body);
inline constexpr size_t kMaxProjectIDLength = 251;  // NAME_MAX less ".yml"
void validateProjectID(std::string_view id);
void validateDaemonConfig(const DaemonConfig& cfg);

// A local host name reduced to a-z, 0-9, '-' and '.', possibly empty.
std::string sanitizeEndpointURL(std::string_view text);
// The host name, or a numbered variant no other endpoint of the project uses.
std::string deduplicateURL(const std::string& host, const std::string& serviceId, size_t index,
                           const std::map<std::string, Service>& services);
// Cleans the URLs of local endpoints in place; true when any changed.
bool sanitizeProjectURLs(Project& project);

}  // namespace wendrift::configstore
