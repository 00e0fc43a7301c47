#pragma once
// A scripted daemon caller: each method answers a fixed result or fails,
// and every call is recorded.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "client/client.hpp"
#include "mcp/caller.hpp"

namespace wendrift::mcp::testing {

class FakeCaller : public DaemonCaller {
 public:
  void answer(const std::string& method, std::string result) {
    failures_.erase(method);
    results_[method] = std::move(result);
  }
  void fail(const std::string& method, Error e) {
    results_.erase(method);
    failures_.insert_or_assign(method, std::move(e));
  }

  std::string call(const std::string& method, const std::optional<std::string>& params) override {
    calls.emplace_back(method, params.value_or(""));
    if (auto f = failures_.find(method); f != failures_.end()) throw f->second;
    if (auto r = results_.find(method); r != results_.end()) return r->second;
    throw client::rpcError(-32601, "Method not found: " + method);
  }
  std::function<void()> onNotification(const std::string&, client::NotificationHandler) override {
    return [] {};
  }

  std::vector<std::string> methods() const {
    std::vector<std::string> m;
    for (auto& c : calls) m.push_back(c.first);
    return m;
  }

  std::vector<std::pair<std::string, std::string>> calls;  // (method, params)

 private:
  std::map<std::string, std::string> results_;
  std::map<std::string, Error> failures_;
};

}  // namespace wendrift::mcp::testing
