/*
 * Prepares a captured body for display in two stages: prepareBody undoes the content coding, then
 * detectAndFormat chooses a form from the content type or, when that says nothing, from the bytes.
 * A decoding failure becomes a result of type "error" rather than an exception. Results are filled
 * by position: type, content, original content, error flag, message. The original stays empty for
 * images and for bodies typed as text.
 */
#include "modules/inspector/body_display.hpp"

#include <climits>

#include <fmt/format.h>
#include <zlib.h>

#include "base/base64.hpp"
#include "base/error.hpp"
#include "base/strings.hpp"
#include "inspectorexport/render_helpers.hpp"

namespace wendrift::inspector {

using models::PreparedBody;

namespace {

// gzip members may follow one another; raw DEFLATE ends at its final block.
std::string inflateAll(std::string_view in, bool gzip, std::int64_t maxDecoded) {
  std::string_view codec = gzip ? "gzip" : "flate";
  z_stream zs{};
  // Adding 16 to the window bits asks zlib for gzip framing; a negative value means raw DEFLATE
  // with neither header nor checksum.
  if (inflateInit2(&zs, gzip ? 16 + MAX_WBITS : -MAX_WBITS) != Z_OK) throw errorf("{}: cannot initialise", codec);
  // Releases zlib's state on every way out, the throws included.
  struct Guard {
    z_stream* zs;
    ~Guard() { inflateEnd(zs); }
  } guard{&zs};

  std::string out;
  char buf[65536];
  size_t fed = 0;
  for (;;) {
    if (zs.avail_in == 0 && fed < in.size()) {
      // avail_in is an unsigned int, so larger input is fed in pieces, each only after the one
      // before is used up.
      size_t n = std::min<size_t>(in.size() - fed, UINT_MAX);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
      zs.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    int ret = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    // Checked after each chunk, so out passes the cap by at most one 65536-byte buffer. Exactly
    // maxDecoded bytes are still accepted.
    if (static_cast<std::int64_t>(out.size()) > maxDecoded)
      throw errorf("{}: decoded body exceeds {} bytes", codec, maxDecoded);
    if (ret == Z_STREAM_END) {
      if (!gzip || (zs.avail_in == 0 && fed == in.size())) return out;
      // The reset keeps the unread input, so the next round expects another gzip header there;
      // anything else fails as corrupt.
      if (inflateReset(&zs) != Z_OK) throw errorf("{}: cannot reset", codec);
      continue;
    }
    // No progress with all input consumed means the stream broke off early. In other cases
    // Z_BUF_ERROR is not fatal and the loop continues.
    if (ret == Z_BUF_ERROR && zs.avail_in == 0 && fed == in.size()) throw Error("unexpected EOF");
    if (ret == Z_NEED_DICT) throw errorf("{}: dictionary required", codec);
    if (ret == Z_MEM_ERROR) throw errorf("{}: out of memory", codec);
    if (ret != Z_OK && ret != Z_BUF_ERROR) throw errorf("{}: {}", codec, zs.msg ? zs.msg : "corrupt input");
  }
}

}  // namespace

// The comparisons are exact, so encoding must already be in lower case. A list such as "gzip, br"
// matches none of them and the body passes unchanged.
std::string decompressBody(std::string_view body, std::string_view encoding, std::int64_t maxDecoded) {
  if (encoding == "br") throw Error("Brotli decompression not supported");
  if (encoding == "gzip") return inflateAll(body, true, maxDecoded);
  if (encoding == "deflate") return inflateAll(body, false, maxDecoded);
  return std::string(body);
}

PreparedBody prepareBody(std::string_view body, const models::Headers& headers, std::int64_t maxDecoded) {
  // Leaves before decoding, so even an unsupported coding gives no error for an empty body.
  if (body.empty()) return {"text", "", "", false, ""};
  std::string encoding = toLower(models::headerValue(headers, "content-encoding"));
  std::string decoded;
  try {
    decoded = decompressBody(body, encoding, maxDecoded);
  } catch (const std::exception& e) {
    return {"error", "", "", true, fmt::format("decompression failed ({}): {}", encoding, e.what())};
  }
  return detectAndFormat(decoded, toLower(models::headerValue(headers, "content-type")));
}

PreparedBody detectAndFormat(std::string_view decoded, std::string_view contentType) {
  if (contentType.find("json") != std::string_view::npos) return formatJSON(decoded);
  // Has to come before the text check: image/svg+xml also contains "xml" and would otherwise be
  // shown as text.
  if (contentType.find("image/") != std::string_view::npos) return formatImage(decoded, contentType);
  if (isTextContentType(contentType)) {
    if (decoded.size() <= kTextDisplayLimit) return {"text", std::string(decoded), "", false, ""};
    // The limit of 512000 bytes is 500 * 1024, which is the fixed 500KB in the note; the full size
    // follows it.
    return {"text",
            fmt::format("{}\n\n... showing first 500KB of {}", decoded.substr(0, kTextDisplayLimit),
                        formatSize(static_cast<std::int64_t>(decoded.size()))),
            "", false, ""};
  }
  // Without a telling content type the first byte is only a hint. If parsing fails, the body goes
  // on to the checks below and carries no error mark.
  if (!decoded.empty() && (decoded[0] == '{' || decoded[0] == '[')) {
    auto json = formatJSON(decoded);
    if (!json.error) return json;
  }
  if (!isLikelyText(decoded)) return {"binary", fmt::format("({} bytes)", decoded.size()), std::string(decoded), false, ""};
  return {"text", std::string(decoded), std::string(decoded), false, ""};
}

PreparedBody formatJSON(std::string_view decoded) {
  auto pretty = inspectorexport::reindentJSON(decoded);
  // The text is kept beside the error, so a body declared as JSON can still be shown.
  if (!pretty) return {"text", std::string(decoded), std::string(decoded), true, "invalid JSON"};
  return {"json", std::move(*pretty), std::string(decoded), false, ""};
}

PreparedBody formatImage(std::string_view decoded, std::string_view contentType) {
  size_t semi = contentType.find(';');
  // Parameters are dropped from the data URL: "image/png ; charset=binary" leaves "image/png".
  std::string_view media = semi != std::string_view::npos && semi > 0 ? trimSpace(contentType.substr(0, semi))
                                                                       : contentType;
  return {"image", fmt::format("data:{};base64,{}", media, base64Encode(decoded)), "", false, ""};
}

// Matches anywhere in the type, so application/xhtml+xml counts through "xml".
bool isTextContentType(std::string_view contentType) {
  for (std::string_view marker : {"text/", "xml", "html", "javascript", "css", "form-urlencoded"})
    if (contentType.find(marker) != std::string_view::npos) return true;
  return false;
}

// Bytes from 128 up pass, so UTF-8 counts as text, and so does an empty body.
bool isLikelyText(std::string_view decoded) {
  for (unsigned char c : decoded.substr(0, 512))
    if (c <= 8 || (c >= 14 && c <= 26) || (c >= 28 && c <= 31)) return false;
  return true;
}

std::string formatSize(std::int64_t n) { return inspectorexport::sizeText(n, "bytes"); }

}  // namespace wendrift::inspector
