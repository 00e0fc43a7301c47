#include "modules/proxy/connection_deadline.hpp"

#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace wendrift::modules::proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using std::chrono::milliseconds;

// A connected loopback pair on an io_context of its own.
struct Pair {
  asio::io_context io;
  tcp::socket near{io}, far{io};
  Pair() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    near.connect(acceptor.local_endpoint());
    acceptor.accept(far);
  }
  // Runs until the read on near ends, at most 10 s.
  error_code readOnce() {
    char byte;
    std::optional<error_code> result;
    near.async_read_some(asio::buffer(&byte, 1), [&](error_code ec, std::size_t) { result = ec; });
    io.restart();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!result && std::chrono::steady_clock::now() < until) io.run_one_for(milliseconds(100));
    return result.value_or(asio::error::timed_out);
  }
};

TEST(ConnectionDeadline, CancelsTheReadOnceTheLatestDeadlinePasses) {
  Pair p;
  ConnectionDeadline deadline(p.near);
  // Moved earlier than the timer sleeps, then later than it sleeps.
  for (auto [first, second] : {std::pair{milliseconds(60000), milliseconds(30)},
                               std::pair{milliseconds(10), milliseconds(80)}}) {
    deadline.arm(first);
    deadline.arm(second);
    EXPECT_EQ(p.readOnce(), asio::error::operation_aborted);
    EXPECT_TRUE(deadline.fired());
  }
}

TEST(ConnectionDeadline, ADisarmedDeadlineLeavesTheSocketAlone) {
  Pair p;
  ConnectionDeadline deadline(p.near);
  deadline.arm(milliseconds(20));
  deadline.disarm();
  asio::steady_timer later(p.io, milliseconds(100));
  later.async_wait([&](error_code) { asio::write(p.far, asio::buffer("x", 1)); });
  EXPECT_EQ(p.readOnce(), error_code{});
  EXPECT_FALSE(deadline.fired());
  // Armed again, it counts from then.
  deadline.arm(milliseconds(20));
  EXPECT_EQ(p.readOnce(), asio::error::operation_aborted);
  EXPECT_TRUE(deadline.fired());
}

}  // namespace
}  // namespace wendrift::modules::proxy
