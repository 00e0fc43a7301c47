/*
 * Checks the exact JSON text of an endpoint state at both extremes, default and fully filled, and
 * that the full text parses back to an equal state.
 */
#include "models/endpoint_state.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/json.hpp"

namespace wendrift::models {
namespace {

namespace bj = boost::json;

TEST(EndpointStateJSON, IdleDefaultHoldsOnlyStatusAndTime) {
  EXPECT_EQ(json::write(bj::value_from(EndpointState{})), R"({"status":"idle","updated_at":"0001-01-01T00:00:00Z"})");
}

TEST(EndpointStateJSON, FullStateInDeclaredOrderAndBack) {
  EndpointState s;
  s.status = "error";
  s.error = "rejected";
  s.errorCode = "quota";
  s.fatal = true;
  s.linkURL = "https://x/upgrade";
  s.linkLabel = "Upgrade";
  s.tunnelURL = "a.example.com";
  s.edgeID = "edge-1";
  s.updatedAt = *parseRFC3339("2026-01-02T03:04:05.5Z");
  // The empty stage must leave no key in the text, and likewise the empty status and error of the
  // policy below.
  s.snapshot = SnapshotState{"error", "", "build failed"};
  s.policy = PolicyState{"", "", "link", "3", "tok"};
  std::string text = json::write(bj::value_from(s));
  // The expected time is formatted rather than spelled out, because the written text carries the
  // offset of the machine's zone.
  EXPECT_EQ(text,
            R"({"status":"error","error":"rejected","error_code":"quota","fatal":true,"link_url":"https://x/upgrade",)"
            R"("link_label":"Upgrade","tunnel_url":"a.example.com","edge_id":"edge-1",)"
            R"("updated_at":")" + formatRFC3339Nano(s.updatedAt) + R"(",)"
            R"("snapshot":{"status":"error","error":"build failed"},)"
            R"("policy":{"who":"link","version":"3","link_token":"tok"}})");
  // Equality also shows that the omitted keys come back as empty strings.
  EXPECT_EQ(bj::value_to<EndpointState>(bj::parse(text)), s);
}

}  // namespace
}  // namespace wendrift::models
