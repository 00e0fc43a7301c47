#pragma once
#include "modules/analytics/analytics.hpp"
#include "modules/tunnel/backend/http_transport.hpp"

namespace wendrift::modules::analytics {

// Posts usage events over HTTPS: JSON body and the ingestion key, no account
// key and no surface User-Agent. The answer's status is not examined.
Sender makeHttpSender(tunnel::TransportOptions opts = {});

}  // namespace wendrift::modules::analytics
