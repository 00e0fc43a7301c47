#pragma once
// What reaches a waiting quick tunnel command from elsewhere: the tunnel's
// state changes (from the client's reader thread) and Ctrl+C. Each kind has
// one slot; while it is full, later values are dropped.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace wendrift::cli::quick {

struct TunnelResult {
  std::string url;  // set on success
  std::string err;
  std::string code;
  bool operator==(const TunnelResult&) const = default;
};

struct FatalErr {
  std::string msg;
  std::string code;
  bool operator==(const FatalErr&) const = default;
};

// A tunnel.state-changed notification as this project's command reads it.
struct StateChange {
  std::optional<TunnelResult> result;
  std::optional<FatalErr> fatal;
  std::string error;  // the text of any error state, fatal or retried
  bool operator==(const StateChange&) const = default;
};
StateChange readStateChange(const std::string& params, const std::string& projectId);

class Inbox {
 public:
  Inbox();
  ~Inbox();
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // From now on SIGINT and SIGTERM arrive here instead of ending the process.
  void catchSignals();
  // Never waits; safe on any thread.
  void offer(const StateChange& change);

  // Until something arrives or the deadline passes.
  void wait(std::chrono::steady_clock::time_point deadline);
  bool takeSignal();
  std::optional<TunnelResult> takeResult();
  std::optional<FatalErr> takeFatal();
  std::string lastError() const;

 private:
  void wake();

  int pipe_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::optional<TunnelResult> result_;
  std::optional<FatalErr> fatal_;
  std::string lastError_;
};

}  // namespace wendrift::cli::quick
