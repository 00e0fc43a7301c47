#pragma once
// A scripted daemon caller: each method answers a fixed result, a sequence
// of results (the last one repeats) or fails, and every call is recorded.
// Notification handlers are kept so a test can send notifications.

#include <deque>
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
  void answer(const std::string& method, std::string result) { answers(method, {std::move(result)}); }
  void answers(const std::string& method, std::vector<std::string> results) {
    failures_.erase(method);
    results_[method] = std::deque<std::string>(results.begin(), results.end());
  }
  void fail(const std::string& method, Error e) {
    results_.erase(method);
    failures_.insert_or_assign(method, std::move(e));
  }

  std::string call(const std::string& method, const std::optional<std::string>& params) override {
    calls.emplace_back(method, params.value_or(""));
    if (onCall) onCall(method, params.value_or(""));
    if (route)
      if (auto r = route(method, params.value_or(""))) return *r;
    if (auto f = failures_.find(method); f != failures_.end()) throw f->second;
    if (auto r = results_.find(method); r != results_.end()) {
      std::string result = r->second.front();
      if (r->second.size() > 1) r->second.pop_front();
      return result;
    }
    throw client::rpcError(-32601, "Method not found: " + method);
  }
  std::function<void()> onNotification(const std::string& method, client::NotificationHandler handler) override {
    auto id = nextHandler_++;
    handlers_[id] = {method, std::move(handler)};
    return [this, id] { handlers_.erase(id); };
  }
  void notify(const std::string& method, const std::string& params) {
    auto copy = handlers_;
    for (auto& [id, h] : copy)
      if (h.first == method) h.second(params);
  }
  std::size_t handlerCount() const { return handlers_.size(); }

  std::vector<std::string> methods() const {
    std::vector<std::string> m;
    for (auto& c : calls) m.push_back(c.first);
    return m;
  }
  // The params of the n-th call of a method (from 0).
  std::string paramsOf(const std::string& method, std::size_t n = 0) const {
    for (auto& c : calls)
      if (c.first == method && n-- == 0) return c.second;
    return "<not called>";
  }

  std::vector<std::pair<std::string, std::string>> calls;  // (method, params)
  // Answers a call by its params when it gives a result.
  std::function<std::optional<std::string>(const std::string& method, const std::string& params)> route;
  // Runs before each call is answered (a test's daemon side effects).
  std::function<void(const std::string& method, const std::string& params)> onCall;

 private:
  std::map<std::string, std::deque<std::string>> results_;
  std::map<std::string, Error> failures_;
  std::map<int, std::pair<std::string, client::NotificationHandler>> handlers_;
  int nextHandler_ = 0;
};

}  // namespace wendrift::mcp::testing
