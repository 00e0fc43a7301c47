#pragma once
// Test fixture: a BackendClient pointed at a fresh fake backend, and helpers
// to run its calls to completion. Included by tests only.

#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/async.hpp"
#include "base/strings.hpp"
#include "fakes/backend/fake_backend.hpp"
#include "modules/tunnel/backend/backend_client.hpp"
#include "surface/surface.hpp"

namespace wendrift::tunnel {

class ClientFixture : public ::testing::Test {
 protected:
  ClientFixture() {
    rt.start();
    surface::setBuild("1.3.1", "standalone");
  }

  BackendClientOptions options(bool devMode = false) {
    BackendClientOptions o;
    o.baseURL = fake.baseURL();
    o.edgePort = devMode ? "9443" : "443";
    o.devMode = devMode;
    o.version = version;
    o.transport.caFile = fake.caFile();
    o.transport.proxies = ProxySettings{};
    return o;
  }

  template <class T>
  T run(Task<T> task) {
    return boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future).get();
  }

  // The text of the call's failure ("" when it succeeds); err gets the error.
  template <class T>
  std::string failure(Task<T> task, std::shared_ptr<Error>* err = nullptr) {
    try {
      run(std::move(task));
      return "";
    } catch (const Error& e) {
      if (err) *err = std::make_shared<Error>(e);
      return e.message();
    }
  }

  static std::string repeat(char c, std::size_t n) { return std::string(n, c); }

  fakes::FakeBackend fake{{"backend.test"}};
  async::Runtime rt;
  std::shared_ptr<config::VersionInfo> version = std::make_shared<config::VersionInfo>("1.3.1", "standalone");
  std::unique_ptr<BackendClient> client = std::make_unique<BackendClient>(options());
  const std::string key = "ak_test";
};

}  // namespace wendrift::tunnel
