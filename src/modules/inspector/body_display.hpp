#pragma once
// Turns stored body bytes and their headers into the form a client shows:
// decoded, classified, JSON re-indented, long text cut, images as data URLs.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "models/captured.hpp"
#include "models/prepared_body.hpp"
#include "modules/inspector/config.hpp"

namespace wendrift::inspector {

// Text bodies longer than this are cut for display.
inline constexpr size_t kTextDisplayLimit = 512000;

// Decoding stops with an error once the decoded bytes would exceed
// maxDecoded, so a small compressed body cannot expand without bound.
models::PreparedBody prepareBody(std::string_view body, const models::Headers& headers,
                                 std::int64_t maxDecoded = kDefaultConfig.maxBodySize);

// "gzip" and "deflate" (raw, no zlib wrapper) are decoded, "br" fails, any
// other value leaves the body as it is. Throws Error with the decoder's text.
std::string decompressBody(std::string_view body, std::string_view encoding,
                           std::int64_t maxDecoded = kDefaultConfig.maxBodySize);

// contentType in lower case.
models::PreparedBody detectAndFormat(std::string_view decoded, std::string_view contentType);
models::PreparedBody formatJSON(std::string_view decoded);
models::PreparedBody formatImage(std::string_view decoded, std::string_view contentType);
bool isTextContentType(std::string_view contentType);
// No control bytes other than white space and escape in the first 512 bytes.
bool isLikelyText(std::string_view decoded);
// "1023 bytes", "2 KB", "10.0 MB".
std::string formatSize(std::int64_t n);

}  // namespace wendrift::inspector
