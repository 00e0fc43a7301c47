#pragma once
// Exponential reconnect and retry delays with jitter. Not safe for
// concurrent use: each owner guards its own.

#include <chrono>
#include <cstdint>
#include <functional>

namespace wendrift::tunnel {

class Backoff {
 public:
  using Duration = std::chrono::nanoseconds;
  // Uniform in [0, 1); the default draws 53 random bits.
  using Random = std::function<double()>;

  Backoff(Duration min = std::chrono::seconds(1), Duration max = std::chrono::seconds(60), double jitter = 0.25,
          Random random = {});

  // min * 2^attempt capped at max, within ±jitter, never outside [min, max].
  Duration next();
  void reset() { attempt_ = 0; }
  int attempt() const { return attempt_; }

 private:
  int attempt_ = 0;
  Duration min_;
  Duration max_;
  double jitter_;
  Random random_;
};

}  // namespace wendrift::tunnel
