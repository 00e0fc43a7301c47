/*
 * Dials real loopback sockets and checks how far each dial gets and whether it needed a name
 * look-up. The look-up is inferred from the thread count: Asio resolves names on a background
 * thread that starts with the first look-up and lives as long as its context. dialOnce therefore
 * gives each dial a fresh io_context and counts inside the coroutine, while such a thread still
 * exists.
 */
#include "forwarding/target_pool.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

namespace wendrift::forwarding {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Linux lists one entry per thread under /proc/self/task, so the number of entries is the thread
// count.
std::size_t threadsOfThisProcess() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

struct Outcome {
  Dialed dialed;
  std::size_t threadsDuring = 0;
};

// One dial on a context of its own, so its threads are this dial's alone.
Outcome dialOnce(const TargetAddress& addr) {
  asio::io_context io;
  Outcome out;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        out.dialed = co_await dial(addr, nullptr);
        out.threadsDuring = threadsOfThisProcess();
      },
      [](std::exception_ptr e) {
        // Rethrowing here makes an exception of the coroutine leave io.run() and fail the test.
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return out;
}

// The acceptor closes on return, so nothing listens on the port it was given and a later connect
// is refused, unless another process takes the port first.
unsigned short closedPort() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

TEST(Dial, ALiteralAddressConnectsWithoutALookUpAndANameIsLookedUp) {
  asio::io_context io;
  // Nothing accepts here: the kernel completes the connections from the listen backlog.
  tcp::acceptor listening(io, {asio::ip::address_v4::loopback(), 0});
  const std::string port = std::to_string(listening.local_endpoint().port());
  const std::string refused = std::to_string(closedPort());
  struct Case {
    const char* name;
    TargetAddress addr;
    std::optional<DialStep> failsAt;
    std::string failure;  // the start of the failure's text
    bool lookedUp;        // the look-up runs on a thread of Asio's own
  };
  const std::vector<Case> cases = {
      {"literal address", {false, "127.0.0.1", port}, std::nullopt, "", false},
      {"literal address, refused", {false, "127.0.0.1", refused}, DialStep::Connect,
       "dial tcp 127.0.0.1:" + refused + ": connect: ", false},
      {"name", {false, "localhost", port}, std::nullopt, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = threadsOfThisProcess();
    Outcome out = dialOnce(c.addr);
    EXPECT_EQ(out.threadsDuring > before, c.lookedUp);
    if (!c.failsAt) {
      ASSERT_TRUE(out.dialed.conn);
      EXPECT_FALSE(out.dialed.failure);
      continue;
    }
    EXPECT_FALSE(out.dialed.conn);
    ASSERT_TRUE(out.dialed.failure);
    EXPECT_EQ(out.dialed.failure->step, *c.failsAt);
    // rfind from position 0 is a prefix test, which leaves the system's own error wording after
    // "connect: " open.
    EXPECT_EQ(out.dialed.failure->text(c.addr).rfind(c.failure, 0), 0u) << out.dialed.failure->text(c.addr);
  }
}

}  // namespace
}  // namespace wendrift::forwarding
