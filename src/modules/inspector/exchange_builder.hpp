#pragma once
// Builds the export record of one captured exchange. Loading stored bodies is
// the caller's: it passes a loader, so the building itself stays pure.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "inspectorexport/exchange.hpp"
#include "models/captured.hpp"
#include "modules/inspector/config.hpp"

namespace wendrift::inspector {

// Binary bodies above this are not embedded as base64 in a HAR export.
inline constexpr std::int64_t kMaxEmbeddedBinary = 2097152;

// The bytes stored under a body key; nullopt when none are stored. May throw
// when the stored body cannot be read.
using BodyLoader = std::function<std::optional<std::string>(const std::string& key)>;

struct BuildOptions {
  bool har = false;  // base64 for binary bodies, only the HAR export needs it
  std::int64_t maxBodySize = kDefaultConfig.maxBodySize;
};

inspectorexport::Exchange buildExchange(const models::CapturedRequest& request,
                                        const models::CapturedResponse* response, const BodyLoader& load,
                                        const BuildOptions& options);

inspectorexport::Body buildBody(const std::string& key, std::int64_t size, bool saved,
                                const models::Headers& headers, const BodyLoader& load, const BuildOptions& options);

// The content-type value up to its first ";", trimmed, case kept.
std::string contentMIME(const models::Headers& headers);
// The address the client used: empty without an original host.
std::string publicUrl(const models::CapturedRequest& request);

}  // namespace wendrift::inspector
