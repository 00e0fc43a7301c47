#pragma once
// The JSON forms of the configuration records, in their declared field order.
// Reading fills no defaults and throws Error for a value of the wrong type.

#include "base/json_record.hpp"
#include "configstore/records.hpp"

namespace wendrift::configstore {

namespace bj = boost::json;

WD_JSON_RECORD(ProxyConfig)
WD_JSON_RECORD(InspectorConfig)
WD_JSON_RECORD(MCPConfig)
WD_JSON_RECORD(DaemonConfig)
WD_JSON_RECORD(HeaderEntry)
WD_JSON_RECORD(BasicAuth)
WD_JSON_RECORD(SnapshotConfig)
WD_JSON_RECORD(PolicyMatch)
WD_JSON_RECORD(PolicyAccess)
WD_JSON_RECORD(PolicyBody)
WD_JSON_RECORD(PolicyRef)
WD_JSON_RECORD(Endpoint)
WD_JSON_RECORD(Service)
WD_JSON_RECORD(Project)

}  // namespace wendrift::configstore
