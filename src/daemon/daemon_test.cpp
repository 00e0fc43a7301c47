#include "daemon/daemon.hpp"

#include <csignal>
#include <filesystem>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/async.hpp"
#include "config/config.hpp"
#include "support/raw_client.hpp"

namespace wendrift::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Sends the process SIGTERM the moment the daemon says it started, as a
// service manager or a script may on seeing that line; keeps every line.
class TerminateOnStart : public LogSink {
 public:
  void write(std::string_view line) override {
    lines_.write(line);
    if (line.find("daemon started") != std::string_view::npos) ::raise(SIGTERM);
  }
  bool contains(std::string_view needle) const { return lines_.contains(needle); }

 private:
  MemorySink lines_;
};

// Without its handler in place by then, the signal's default action ends the
// whole process instead of a shutdown.
TEST(DaemonSignals, ATerminationAsTheStartIsAnnouncedIsACleanShutdown) {
  async::Runtime rt{2, 1};
  rt.start();
  wendrift::testing::TempDir home;
  config::Config cfg;
  cfg.dataDir = home.file("data");
  cfg.socketPath = cfg.dataDir + "/daemon.sock";
  cfg.projectsDir = cfg.dataDir + "/projects";
  cfg.certsDir = cfg.dataDir + "/certs";
  cfg.configFile = home.file("settings") + "/config.yml";
  std::filesystem::create_directories(home.file("settings"));
  auto logs = std::make_shared<TerminateOnStart>();
  auto daemon = std::make_shared<Daemon>(cfg, std::vector<std::shared_ptr<modules::Module>>{},
                                         std::vector<std::shared_ptr<modules::Module>>{},
                                         std::make_shared<config::VersionInfo>("1.0.0", "standalone"), nullptr,
                                         Logger(logs, {LogLevel::Info, false, false}), rt.executor(),
                                         DaemonOptions{.handleSignals = true});
  auto done = asio::co_spawn(rt.executor(), daemon->run(Context::background()), asio::use_future);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_NO_THROW(done.get());
  EXPECT_TRUE(logs->contains("received signal"));
  rt.stop();
}

}  // namespace
}  // namespace wendrift::daemon
