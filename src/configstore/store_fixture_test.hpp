/*
 * Gives each test a fresh store over its own temporary directory and records the bus events that
 * follow. SetUp makes the folders, the bus with its subscriptions and the log sink before the
 * store, which takes the bus and a logger at construction. It writes no settings file and does not
 * call load, so a test puts its files in place and loads them itself. Events gather as strings
 * under mu until takeEvents drains them, and TearDown deletes the directory.
 */
#pragma once
#include <boost/json.hpp>
// A store over a temporary data directory, with the events it published.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/json.hpp"
#include "base/log.hpp"
#include "bus/bus.hpp"
#include "configstore/store.hpp"

namespace wendrift::configstore::testing {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run at once out of each other's
    // files.
    dir = fs::temp_directory_path() / ("wd-store-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "projects");
    configFile = (dir / "config.yml").string();
    projectsDir = (dir / "projects").string();
    bus = std::make_shared<bus::EventBus>();
    for (const char* topic : {bus::topics::kConfigChanged, bus::topics::kEndpointRemoved,
                              bus::topics::kEndpointStateChanged})
      bus->subscribe(topic, [this](const bus::Event& e) {
        std::lock_guard lock(mu);
        events.push_back(e.data ? e.topic + " " + json::write(*e.data) : e.topic);
      });
    sink = std::make_shared<MemorySink>();
    store = std::make_shared<Store>(configFile, projectsDir, bus, Logger(sink, {LogLevel::Debug, false, false}));
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string projectPath(const std::string& id) const { return projectsDir + "/" + id + ".yml"; }
  void writeFile(const std::string& path, const std::string& text) const { std::ofstream(path) << text; }
  std::string readFile(const std::string& path) const {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static int modeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
    return st.st_mode & 0777;
  }
  std::vector<std::string> takeEvents() {
    std::lock_guard lock(mu);
    // Leaves the list empty, so the next call returns only what was published since.
    return std::exchange(events, {});
  }
  // Names in the folder that start with prefix.
  std::vector<std::string> filesStartingWith(const fs::path& folder, const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
      std::string name = e.path().filename().string();
      // Matches at position 0 only. The directory order is unspecified, so sort before comparing
      // several names.
      if (name.rfind(prefix, 0) == 0) out.push_back(name);
    }
    return out;
  }

  fs::path dir;
  std::string configFile, projectsDir;
  std::shared_ptr<bus::EventBus> bus;
  std::shared_ptr<MemorySink> sink;
  std::shared_ptr<Store> store;
  std::mutex mu;
  std::vector<std::string> events;
};

}  // namespace wendrift::configstore::testing
