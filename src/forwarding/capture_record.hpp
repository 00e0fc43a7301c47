#pragma once
// The inspector's records of one forwarded exchange, filled the same way
// whether the request came through the local proxy or a tunnel stream.
// They are built packed (models/packed_capture.hpp): each record's texts in
// one allocation.

#include <chrono>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include "base/time.hpp"
#include "forwarding/body_copy.hpp"
#include "forwarding/message_writer.hpp"
#include "models/captured.hpp"
#include "models/packed_capture.hpp"

namespace wendrift::forwarding {

// What the request record takes from outside the request as it was sent.
struct RequestOrigin {
  std::string_view id;
  std::string_view projectId;
  std::string_view serviceId;
  int endpointIdx = 0;
  std::string_view targetBase;    // the target's scheme://host[:port]
  std::string_view originalHost;  // the Host the client sent
  std::string_view clientIp;
  Time start = kZeroTime;
};

// A header block as recorded: lower-cased names, values joined by ", ",
// never the transfer codings (the answer's are recorded apart), and the
// request's Host only where the record puts it itself.
models::Headers recordedHeaders(const boost::beast::http::fields& f, bool withHost);
// The same headers, added to a record being built.
void addRecordedHeaders(models::RecordTextBuilder& b, const boost::beast::http::fields& f, bool withHost);

// The request as sent to the target, its head's own fields and extra; its
// body counts come from the copy.
models::PackedRequest requestRecord(const boost::beast::http::request_header<>& sent, const RequestOrigin& origin,
                                    const BodyCopy& body, ExtraFields extra = {});

// The texts of a response record: the request id and the answer's headers
// as recorded, with its transfer codings when it names them apart.
models::RecordText responseText(std::string_view requestId, const boost::beast::http::fields& f,
                                std::string_view codings = {});

// The answer the exchange ended with, from its texts; no copy when it had
// no body to count.
models::PackedResponse responseRecord(models::RecordText text, int status, const BodyCopy* body,
                                      std::chrono::steady_clock::time_point start);
// The same from headers already recorded.
models::PackedResponse responseRecord(std::string_view requestId, int status, const models::Headers& headers,
                                      const BodyCopy* body, std::chrono::steady_clock::time_point start);

}  // namespace wendrift::forwarding
