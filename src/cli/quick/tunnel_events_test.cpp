/*
 * Checks how notifications are reduced to a StateChange and how an Inbox keeps the first value of
 * each kind. The first test compares whole structs, so a field that should have stayed empty fails
 * it too. The second drives offer, wait and the take methods on a single thread.
 */
#include "cli/quick/tunnel_events.hpp"

#include <gtest/gtest.h>

namespace wendrift::cli::quick {
namespace {

constexpr const char* kId = "_quick_http_3000_0a0b0c0d";

// The state is pasted in as raw JSON, which lets a case pass a field of the wrong type, such as a
// numeric status.
std::string note(const std::string& project, const std::string& state) {
  return std::string(R"({"project_id":")") + project + R"(","service_id":"s","endpoint_idx":0,"state":)" + state + "}";
}

TEST(StateChange, OnlyThisProjectsUrlOrFatalErrorCounts) {
  struct Case {
    std::string params;
    StateChange want;
  } cases[] = {
      {note(kId, R"({"status":"connected","tunnel_url":"a.wendrift.test"})"), {TunnelResult{"a.wendrift.test"}, {}, ""}},
      {note(kId, R"({"status":"connected"})"), {}},
      {note("_quick_http_3000_ffffffff", R"({"status":"connected","tunnel_url":"a.wendrift.test"})"), {}},
      {note(kId, R"({"status":"connecting"})"), {}},
      // A retried error keeps the wait going but is remembered.
      {note(kId, R"({"status":"error","error":"edge unreachable","error_code":"edge_down"})"), {{}, {}, "edge unreachable"}},
      {note(kId, R"({"status":"error","error":"Tunnel limit reached","error_code":"tunnel_limit"})"),
       {TunnelResult{"", "Tunnel limit reached", "tunnel_limit"}, FatalErr{"Tunnel limit reached", "tunnel_limit"},
        "Tunnel limit reached"}},
      {note(kId, R"({"status":"error","error":"taken","error_code":"not_owner"})"),
       {TunnelResult{"", "taken", "not_owner"}, FatalErr{"taken", "not_owner"}, "taken"}},
      {note(kId, R"({"status":"error","error":"bad key","fatal":true})"),
       {TunnelResult{"", "bad key", ""}, FatalErr{"bad key", ""}, "bad key"}},
      {note(kId, R"({"status":7})"), {}},
      {note(kId, R"({"status":"error","error":"x","fatal":"yes"})"), {}},
      {"not json", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(readStateChange(c.params, kId), c.want) << c.params;
}

TEST(Inbox, FirstValueOfEachKindWinsUntilTaken) {
  Inbox inbox;
  inbox.offer({TunnelResult{"first"}, {}, ""});
  // The result slot is full, so "second" is dropped, while the fatal error finds its own slot
  // empty and stays.
  inbox.offer({TunnelResult{"second"}, FatalErr{"boom", "tunnel_limit"}, "boom"});
  // The empty error text must not wipe "boom" from lastError.
  inbox.offer({{}, FatalErr{"later", ""}, ""});
  // The deadline has already passed, so this drains the wake-up bytes without blocking.
  inbox.wait(std::chrono::steady_clock::now());
  EXPECT_EQ(inbox.takeResult(), TunnelResult{"first"});
  EXPECT_EQ(inbox.takeResult(), std::nullopt);
  EXPECT_EQ(inbox.takeFatal(), (FatalErr{"boom", "tunnel_limit"}));
  EXPECT_EQ(inbox.lastError(), "boom");
  EXPECT_FALSE(inbox.takeSignal());
}

}  // namespace
}  // namespace wendrift::cli::quick
