/*
 * Turns the records of one captured exchange into its export record: the request, then the
 * response when there is one. Both sides go through buildBody, which asks the caller's loader for
 * the stored bytes, undoes the content encoding and files the result as text, image or binary. A
 * loader or decoding failure ends as a note on the body, so the rest of the exchange is still
 * exported. Nothing is kept between calls.
 */
#include "modules/inspector/exchange_builder.hpp"

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "modules/inspector/body_display.hpp"

namespace wendrift::inspector {

using inspectorexport::Body;

namespace {

// The limit itself still embeds: 2097152 bytes become base64, 2097153 bytes replace the caller's
// note with the "too large" one. The caller must have set body.kind, which the note quotes.
void encodeBinary(Body& body, std::string_view decoded, const BuildOptions& options) {
  if (!options.har) return;
  auto n = static_cast<std::int64_t>(decoded.size());
  if (n > kMaxEmbeddedBinary)
    body.note = fmt::format("{} body too large to embed ({})", body.kind, formatSize(n));
  else
    body.base64 = base64Encode(decoded);
}

}  // namespace

// Without a ";" find gives npos and substr keeps the whole value. "image/png; q=1" gives
// "image/png".
std::string contentMIME(const models::Headers& headers) {
  std::string ct = models::headerValue(headers, "content-type");
  return std::string(trimSpace(std::string_view(ct).substr(0, ct.find(';'))));
}

std::string publicUrl(const models::CapturedRequest& r) {
  if (r.originalHost.empty()) return "";
  std::string proto = models::headerValue(r.headers, "x-forwarded-proto");
  return (proto.empty() ? "https" : proto) + "://" + r.originalHost + r.path;
}

Body buildBody(const std::string& key, std::int64_t size, bool saved, const models::Headers& headers,
               const BodyLoader& load, const BuildOptions& options) {
  Body body;
  if (size == 0) {
    body.kind = "empty";
    return body;
  }
  body.present = true;
  body.size = size;
  // Decided before the loader is asked. The size stays the recorded one, so the note can say how
  // large the missing body was.
  if (!saved) {
    body.truncated = true;
    body.note = fmt::format("{} not captured (exceeds {} cap)", formatSize(size), formatSize(options.maxBodySize));
    return body;
  }
  std::optional<std::string> bytes;
  try {
    bytes = load(key);
  } catch (const std::exception&) {
    bytes.reset();
  }
  // The recorded size is not zero here, so empty stored bytes count as missing too.
  if (!bytes || bytes->empty()) {
    body.note = "body unavailable";
    return body;
  }
  body.saved = true;
  body.mime = contentMIME(headers);
  std::string encoding = toLower(models::headerValue(headers, "content-encoding"));
  std::string decoded;
  try {
    decoded = decompressBody(*bytes, encoding, options.maxBodySize);
  } catch (const std::exception&) {
    body.kind = "binary";
    body.note = fmt::format("could not decode body ({})", encoding);
    return body;
  }
  // Detection gets the lower-cased header, while body.mime above keeps the case that was captured.
  auto type = detectAndFormat(decoded, toLower(models::headerValue(headers, "content-type"))).type;
  // From here the size is that of the decoded bytes, no longer the recorded one.
  body.size = static_cast<std::int64_t>(decoded.size());
  if (type == "json" || type == "text") {
    body.kind = type;
    body.text = std::move(decoded);
  } else if (type == "image") {
    body.kind = "image";
    body.note = fmt::format("image body ({}, {})", body.mime, formatSize(body.size));
    encodeBinary(body, decoded, options);
  } else {
    body.kind = "binary";
    body.note = fmt::format("binary body ({})", formatSize(body.size));
    encodeBinary(body, decoded, options);
  }
  return body;
}

inspectorexport::Exchange buildExchange(const models::CapturedRequest& rq, const models::CapturedResponse* rs,
                                        const BodyLoader& load, const BuildOptions& options) {
  inspectorexport::Exchange ex;
  ex.id = rq.id;
  ex.projectId = rq.projectId;
  ex.serviceId = rq.serviceId;
  ex.endpointIdx = rq.endpointIdx;

  auto& out = ex.request;
  out.method = rq.method;
  out.url = rq.url;
  out.publicUrl = publicUrl(rq);
  out.publicHost = rq.originalHost;
  out.path = rq.path;
  out.ip = rq.ip;
  out.headers = rq.headers;
  out.body = buildBody(rq.id, rq.bodySize, rq.isBodySaved, rq.headers, load, options);
  out.replayed = rq.isReplayed;
  out.timestamp = formatRFC3339(rq.timestamp);

  if (rs) {
    inspectorexport::Response r;
    r.statusCode = rs->statusCode;
    r.statusText = std::string(inspectorexport::httpStatusText(rs->statusCode));
    r.headers = rs->headers;
    // The "resp:" prefix keeps the response body apart from the request body under the same id.
    // bodySize is the fallback when bodyBytes is 0.
    r.body = buildBody("resp:" + rq.id, rs->bodyBytes != 0 ? rs->bodyBytes : rs->bodySize, rs->isBodySaved,
                       rs->headers, load, options);
    // The cast drops the fraction: 1999999 ns becomes 1 ms.
    r.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(rs->duration).count();
    r.timestamp = formatRFC3339(rs->timestamp);
    ex.response = std::move(r);
  }
  return ex;
}

}  // namespace wendrift::inspector
