/*
 * Computes growing retry delays from an attempt counter and one random draw per call.
 */
#include "modules/tunnel/backoff/backoff.hpp"

#include <cmath>
#include <random>

namespace wendrift::tunnel {

namespace {

double random53() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // The shift leaves 53 bits, which a double holds exactly, so the result cannot round up to 1.0.
  return static_cast<double>(gen() >> 11) / 9007199254740992.0;  // 2^53
}

}  // namespace

Backoff::Backoff(Duration min, Duration max, double jitter, Random random)
    : min_(min), max_(max), jitter_(jitter), random_(random ? std::move(random) : Random(random53)) {}

Backoff::Duration Backoff::next() {
  // In floating point and capped before converting back, so a large attempt
  // count cannot overflow.
  double base = static_cast<double>(min_.count()) * std::pow(2.0, attempt_);
  double max = static_cast<double>(max_.count());
  if (base > max) base = max;
  // Stops at 2^30, so the int cannot overflow.
  if (attempt_ < 1 << 30) ++attempt_;
  // With base 8s and jitter 0.25, a draw of 0 gives 6s and one near 1 almost 10s.
  double delay = base + (2 * random_() - 1) * jitter_ * base;
  if (delay < static_cast<double>(min_.count())) return min_;
  if (delay > max) return max_;
  return Duration(static_cast<Duration::rep>(delay));
}

}  // namespace wendrift::tunnel
