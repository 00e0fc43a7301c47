/*
 * Checks parsing, filtering by setup id, waiting and writing without a real client. Handlers plays
 * the subscription side: it keeps the handler that FolderResultWait registers, and send calls it
 * directly on the calling thread. A result is therefore already stored when send returns, and only
 * the second test needs another thread.
 */
#include "client/folder_result.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace wendrift::client {
namespace {

using namespace std::chrono_literals;

// Stands in for a client's handler list.
struct Handlers {
  // Holds one handler per method, so a later subscription to the same method replaces the earlier
  // one.
  std::map<std::string, NotificationHandler> byMethod;
  int removed = 0;
  Subscribe subscribe() {
    return [this](const std::string& method, NotificationHandler h) {
      byMethod[method] = std::move(h);
      return std::function<void()>([this, method] {
        byMethod.erase(method);
        ++removed;
      });
    };
  }
  void send(const std::string& params) { byMethod.at(kFolderResult)(params); }
};

TEST(FolderResultWait, KeepsTheFirstResultOfItsOwnSetupIDOnly) {
  Handlers h;
  {
    FolderResultWait wait(h.subscribe(), "mcp-0123456789abcdef");
    h.send("not json");
    h.send(R"({"setup_id":"mcp-ffffffffffffffff","ok":true,"url":"other.example"})");
    // The id matches but ok is a string. Were this accepted, it would be kept as the first result
    // and the checks on ok and url would fail.
    h.send(R"({"setup_id":"mcp-0123456789abcdef","ok":"yes"})");
    h.send(R"({"setup_id":"mcp-0123456789abcdef","ok":true,"url":"mine.example","file_count":3,"size_bytes":1536,"idx":0})");
    h.send(R"({"setup_id":"mcp-0123456789abcdef","ok":false,"error":"late"})");
    auto r = wait.waitFor(10ms);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->url, "mine.example");
    EXPECT_EQ(r->fileCount, 3);
    EXPECT_EQ(r->sizeBytes, 1536);
  }
  EXPECT_EQ(h.removed, 1);
  EXPECT_TRUE(h.byMethod.empty());
}

TEST(FolderResultWait, AResultFromAnotherThreadEndsTheWaitAndNoneTimesOut) {
  Handlers h;
  FolderResultWait idle(h.subscribe(), "cli-1");
  EXPECT_FALSE(idle.waitFor(20ms));

  // Takes over the map entry that idle had, so the send below reaches only this wait.
  FolderResultWait wait(h.subscribe(), "cli-2");
  std::thread sender([&] { h.send(R"({"setup_id":"cli-2","ok":false})"); });
  auto r = wait.waitFor(30s);
  sender.join();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->error, "");
}

TEST(FolderResult, IsWrittenWithAllSixMembersInOrder) {
  FolderResult r{"cli-1", true, "", "a.example", 2, 0};
  EXPECT_EQ(writeFolderResult(r),
            R"({"setup_id":"cli-1","ok":true,"error":"","url":"a.example","file_count":2,"size_bytes":0})");
}

}  // namespace
}  // namespace wendrift::client
