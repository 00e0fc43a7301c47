/*
 * Turns the headers, origin and body counts of an exchange into the packed records kept for the
 * inspector. Texts go through a RecordTextBuilder in a fixed order, followed by the headers;
 * numbers and flags are set on the record directly. The response text is built apart from its
 * record, so it can be made from the headers first and completed once status and body are known.
 */
#include "forwarding/capture_record.hpp"

#include "base/strings.hpp"
#include "forwarding/header_rules.hpp"

namespace wendrift::forwarding {

namespace http = boost::beast::http;

namespace {

// Transfer-encoding is left out for requests and responses alike; responseText puts it back from
// the codings it is given.
bool recorded(const http::fields::value_type& field, bool withHost) {
  const http::field name = field.name();
  return name != http::field::transfer_encoding && (withHost || name != http::field::host);
}

}  // namespace

models::Headers recordedHeaders(const http::fields& f, bool withHost) {
  if (withHost) return headerMap(f, {"transfer-encoding"});
  return headerMap(f, {"transfer-encoding", "host"});
}

void addRecordedHeaders(models::RecordTextBuilder& b, const http::fields& f, bool withHost) {
  for (const auto& field : f) {
    if (!recorded(field, withHost)) continue;
    // A name Beast does not know exists only as the field's own text, so it cannot be looked up by
    // its enum value.
    if (field.name() == http::field::unknown)
      b.header(field.name_string(), field.value());
    else
      b.lowerHeader(lowerFieldName(field.name()), field.value());
  }
}

models::PackedRequest requestRecord(const http::request_header<>& sent, const RequestOrigin& origin,
                                    const BodyCopy& body, ExtraFields extra) {
  using R = models::PackedRequest;
  const std::string_view path = sent.target();
  const std::string_view host = firstValue(sent, http::field::host);
  models::RecordTextBuilder b;
  // In the order of R's texts.
  b.field(origin.id);
  b.field(origin.projectId);
  b.field(origin.serviceId);
  b.field(sent.method_string());
  b.field(origin.targetBase, path);
  b.field(host);
  b.field(origin.originalHost);
  b.field(path);
  b.field(origin.clientIp);
  // Stops the build when a text is added after kIp, since the field calls above must then grow
  // with it.
  static_assert(R::kIp + 1 == R::kTexts);
  // Host is skipped here and set after the extra fields, from the value read above.
  addRecordedHeaders(b, sent, false);
  for (const auto& f : extra) b.header(f.name, f.value);
  if (!host.empty()) b.setHeader("host", host);
  R r;
  r.text = b.build();
  r.endpointIdx = origin.endpointIdx;
  // Counts the kept bytes, not those that passed: 10 bytes at a limit of 4 give 4 here, with
  // isBodySaved false. Both values read the kept bytes, so build the record before takeKept()
  // moves them out.
  r.bodySize = static_cast<std::int64_t>(body.kept().size());
  r.isBodySaved = body.saved();
  r.timestamp = origin.start;
  return r;
}

models::RecordText responseText(std::string_view requestId, const http::fields& f, std::string_view codings) {
  models::RecordTextBuilder b;
  b.field(requestId);
  addRecordedHeaders(b, f, true);
  if (!codings.empty()) b.setHeader("transfer-encoding", codings);
  return b.build();
}

models::PackedResponse responseRecord(models::RecordText text, int status, const BodyCopy* body,
                                      std::chrono::steady_clock::time_point start) {
  models::PackedResponse r;
  r.text = std::move(text);
  r.statusCode = status;
  // Without a body the sizes and the saved flag stay at the record's defaults.
  if (body) {
    r.bodySize = static_cast<std::int64_t>(body->kept().size());
    r.bodyBytes = body->total();
    r.isBodySaved = body->saved();
  }
  // Runs up to this call, so the record should be made when the exchange ends. The request's
  // timestamp is its start, this one the moment of recording.
  r.duration = std::chrono::steady_clock::now() - start;
  r.timestamp = now();
  return r;
}

// Takes the headers as given, without the filter that addRecordedHeaders applies.
models::PackedResponse responseRecord(std::string_view requestId, int status, const models::Headers& headers,
                                      const BodyCopy* body, std::chrono::steady_clock::time_point start) {
  models::RecordTextBuilder b;
  b.field(requestId);
  b.headersOf(headers);
  return responseRecord(b.build(), status, body, start);
}

}  // namespace wendrift::forwarding
