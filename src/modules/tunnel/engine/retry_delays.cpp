/*
 * Hands out the next wait for a key from its own Backoff, copied from prototype_ on first use;
 * dropping the entry starts it over.
 */
#include "modules/tunnel/engine/retry_delays.hpp"

namespace wendrift::tunnel::engine {

Backoff::Duration RetryDelays::next(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = delays_.try_emplace(key, prototype_).first;
  return it->second.next();
}

void RetryDelays::reset(const std::string& key) {
  std::lock_guard lk(mu_);
  delays_.erase(key);
}

void RetryDelays::resetAll() {
  std::lock_guard lk(mu_);
  delays_.clear();
}

}  // namespace wendrift::tunnel::engine
