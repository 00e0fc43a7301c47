#pragma once
// The identity of a policy's content: "ref:<name lower-cased>" for a team
// policy, "inline:<SHA-256 hex of the compact body>" for an inline one.

#include <string>

#include "configstore/records.hpp"

namespace wendrift::tunnel::features {

std::string policyStamp(const configstore::PolicyRef& policy);

}  // namespace wendrift::tunnel::features
