#pragma once
// The JSON forms of the configuration records, in their declared field order.
// Reading fills no defaults and throws Error for a value of the wrong type.

#include <boost/json/conversion.hpp>
#include <boost/json/value.hpp>

#include "configstore/records.hpp"

namespace wendrift::configstore {

namespace bj = boost::json;

#define WENDRIFT_CONFIGSTORE_JSON(T)                                 \
  void tag_invoke(bj::value_from_tag, bj::value& jv, const T& v); \
  T tag_invoke(bj::value_to_tag<T>, const bj::value& jv);

WENDRIFT_CONFIGSTORE_JSON(ProxyConfig)
WENDRIFT_CONFIGSTORE_JSON(InspectorConfig)
WENDRIFT_CONFIGSTORE_JSON(MCPConfig)
WENDRIFT_CONFIGSTORE_JSON(DaemonConfig)
WENDRIFT_CONFIGSTORE_JSON(HeaderEntry)
WENDRIFT_CONFIGSTORE_JSON(BasicAuth)
WENDRIFT_CONFIGSTORE_JSON(SnapshotConfig)
WENDRIFT_CONFIGSTORE_JSON(PolicyMatch)
WENDRIFT_CONFIGSTORE_JSON(PolicyAccess)
WENDRIFT_CONFIGSTORE_JSON(PolicyBody)
WENDRIFT_CONFIGSTORE_JSON(PolicyRef)
WENDRIFT_CONFIGSTORE_JSON(Endpoint)
WENDRIFT_CONFIGSTORE_JSON(Service)
WENDRIFT_CONFIGSTORE_JSON(Project)

#undef WENDRIFT_CONFIGSTORE_JSON

}  // namespace wendrift::configstore
