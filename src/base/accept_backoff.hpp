#pragma once
// The pause after a failed accept: 10 ms, doubling up to 1 s, back to the
// start after a success. Only the first failure of a run is worth a log line.

#include <algorithm>
#include <chrono>

namespace wendrift::async {

class AcceptBackoff {
 public:
  std::chrono::milliseconds next() {
    auto d = delay_;
    ++failures_;
    delay_ = std::min(delay_ * 2, std::chrono::milliseconds(1000));
    return d;
  }
  bool firstOfRun() const { return failures_ == 0; }
  void reset() {
    delay_ = std::chrono::milliseconds(10);
    failures_ = 0;
  }

 private:
  std::chrono::milliseconds delay_{10};
  int failures_ = 0;
};

}  // namespace wendrift::async
