/*
 * Maps captured requests and responses to and from JSON, and makes and checks the ids that link
 * them. For each record a description exposes the C++ members and a recordFields table gives them
 * their JSON keys; code such as the traffic tools then converts through Boost.JSON. Ids are cut
 * from a per-thread stock of random bytes that is refilled when used up and discarded in a forked
 * child.
 */
#include "models/captured.hpp"

#include <array>

#include <pthread.h>

#include <openssl/rand.h>

#include <boost/describe/class.hpp>

#include "base/error.hpp"
#include "base/json_record.hpp"
#include "base/strings.hpp"

namespace wendrift::models {

namespace bj = boost::json;

// An absent header and one with an empty value both give "", so callers cannot tell them apart
// here.
std::string headerValue(const Headers& headers, const std::string& name) {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

BOOST_DESCRIBE_STRUCT(CapturedRequest, (),
                      (id, projectId, serviceId, endpointIdx, method, url, host, originalHost, path, ip, headers,
                       bodySize, isBodySaved, isReplayed, timestamp))
constexpr auto recordFields(const CapturedRequest*) {
  using enum record::Rule;
  // The first name in a row is the C++ member and must match the description above; the second is
  // the JSON key. Renaming a key changes the JSON that other code reads and writes.
  return record::table("CapturedRequest", {{"id", "id"},
                                           {"projectId", "project_id", kOmitEmpty},
                                           {"serviceId", "service_id", kOmitEmpty},
                                           {"endpointIdx", "endpoint_idx", kOmitEmpty},
                                           {"method", "method"},
                                           {"url", "url"},
                                           {"host", "host", kOmitEmpty},
                                           {"originalHost", "original_host", kOmitEmpty},
                                           {"path", "path", kOmitEmpty},
                                           {"ip", "ip", kOmitEmpty},
                                           {"headers", "headers", kOmitEmpty},
                                           {"bodySize", "body_size"},
                                           {"isBodySaved", "is_body_saved"},
                                           {"isReplayed", "is_replayed", kOmitEmpty},
                                           {"timestamp", "timestamp"}});
}

BOOST_DESCRIBE_STRUCT(CapturedResponse, (),
                      (requestId, statusCode, headers, bodySize, bodyBytes, isBodySaved, duration, timestamp))
constexpr auto recordFields(const CapturedResponse*) {
  using enum record::Rule;
  // request_id holds the id of the request this response answers; the two are joined on it.
  return record::table("CapturedResponse", {{"requestId", "request_id"},
                                            {"statusCode", "status_code"},
                                            {"headers", "headers", kOmitEmpty},
                                            {"bodySize", "body_size"},
                                            {"bodyBytes", "body_bytes"},
                                            {"isBodySaved", "is_body_saved"},
                                            {"duration", "duration"},
                                            {"timestamp", "timestamp"}});
}

WD_JSON_RECORD_DEFINE(CapturedRequest)
WD_JSON_RECORD_DEFINE(CapturedResponse)

namespace {

// Each draw from the generator costs about as much as a whole captured
// exchange, so ids are cut from one draw of this many bytes per thread.
struct RandomStock {
  // Room for 64 ids of 16 bytes each.
  unsigned char bytes[1024];
  // Counts bytes already handed out. It starts at the full size, which means empty, so the first
  // id on a thread triggers a draw.
  std::size_t used = sizeof bytes;
};
// One stock per thread needs no lock. After a fork the child has only the thread that forked, so
// resetting that thread's stock is enough.
thread_local RandomStock stock;
// A forked child starts with a copy of its parent's stock: it must not hand
// out the ids its parent will.
[[maybe_unused]] const int kForgetStockInChild =
    pthread_atfork(nullptr, nullptr, [] { stock.used = sizeof stock.bytes; });

}  // namespace

// Gives 16 random bytes as 32 hex digits, the length isValidRequestId() asks for. Throws if the
// generator fails.
std::string generateRequestId() {
  constexpr std::size_t kIdBytes = 16;
  // At used = 1008 the last 16 bytes still fit exactly; at 1024 a new draw is due.
  if (stock.used + kIdBytes > sizeof stock.bytes) {
    // used is reset only after a successful draw. On failure it stays at the end, so the next call
    // tries again instead of handing out old bytes.
    if (RAND_bytes(stock.bytes, sizeof stock.bytes) != 1) throw Error("reading random bytes failed");
    stock.used = 0;
  }
  const unsigned char* raw = stock.bytes + stock.used;
  // Advanced before the bytes are encoded, so they are not issued twice even if encoding throws.
  stock.used += kIdBytes;
  return hexEncode(std::string_view(reinterpret_cast<const char*>(raw), kIdBytes));
}

bool isValidRequestId(std::string_view id) {
  // Built at compile time. Uppercase digits are left out, so "AB" is not accepted where "ab" is.
  static constexpr auto kLowerHex = [] {
    std::array<bool, 256> t{};
    for (char c : std::string_view("0123456789abcdef")) t[static_cast<unsigned char>(c)] = true;
    return t;
  }();
  // Needed on its own, since the loop below would accept an empty string.
  if (id.size() != 32) return false;
  // Ids are nearly always valid, so a loop without an early exit is the quick one.
  bool ok = true;
  // The cast matters where char is signed: byte 0xE9 would otherwise index at -23 instead of 233.
  for (char c : id) ok &= kLowerHex[static_cast<unsigned char>(c)];
  return ok;
}

}  // namespace wendrift::models
