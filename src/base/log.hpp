#pragma once
// The structured, levelled logger. Text lines "HH:MM:SS INF msg k=v" (level
// coloured only on a terminal) or one JSON record per line with --json.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace wendrift {

enum class LogLevel { Debug = -4, Info = 0, Warn = 4, Error = 8 };

class LogValue {
 public:
  using Variant = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, std::chrono::nanoseconds>;
  LogValue(std::string v) : v_(std::move(v)) {}
  LogValue(std::string_view v) : v_(std::string(v)) {}
  LogValue(const char* v) : v_(std::string(v)) {}
  LogValue(bool v) : v_(v) {}
  LogValue(int v) : v_(std::int64_t{v}) {}
  LogValue(long v) : v_(std::int64_t{v}) {}
  LogValue(long long v) : v_(std::int64_t{v}) {}
  LogValue(unsigned v) : v_(std::uint64_t{v}) {}
  LogValue(unsigned long v) : v_(std::uint64_t{v}) {}
  LogValue(unsigned long long v) : v_(std::uint64_t{v}) {}
  LogValue(double v) : v_(v) {}
  template <class Rep, class Period>
  LogValue(std::chrono::duration<Rep, Period> d)
      : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  const Variant& get() const { return v_; }

 private:
  Variant v_;
};

using LogAttr = std::pair<std::string, LogValue>;
using LogAttrs = std::vector<LogAttr>;

struct LogOptions {
  LogLevel level = LogLevel::Info;
  bool json = false;
  bool color = false;
};

// Where finished lines go. Thread-safe.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(std::string_view line) = 0;
};

// Writes to a stdio stream under a lock.
std::shared_ptr<LogSink> makeFileSink(std::FILE* f);
// Keeps lines in memory, for tests.
class MemorySink : public LogSink {
 public:
  void write(std::string_view line) override;
  std::vector<std::string> lines() const;
  bool contains(std::string_view needle) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class Logger {
 public:
  // Discards everything.
  Logger();
  Logger(std::shared_ptr<LogSink> sink, LogOptions opts);

  // A logger whose records all carry these attributes first.
  Logger with(LogAttrs attrs) const;
  Logger with(std::string key, LogValue value) const { return with(LogAttrs{{std::move(key), std::move(value)}}); }

  bool enabled(LogLevel level) const;
  void log(LogLevel level, std::string_view msg, const LogAttrs& attrs = {}) const;
  void debug(std::string_view msg, const LogAttrs& attrs = {}) const { log(LogLevel::Debug, msg, attrs); }
  void info(std::string_view msg, const LogAttrs& attrs = {}) const { log(LogLevel::Info, msg, attrs); }
  void warn(std::string_view msg, const LogAttrs& attrs = {}) const { log(LogLevel::Warn, msg, attrs); }
  void error(std::string_view msg, const LogAttrs& attrs = {}) const { log(LogLevel::Error, msg, attrs); }

 private:
  std::shared_ptr<LogSink> sink_;
  LogOptions opts_;
  LogAttrs base_;
};

}  // namespace wendrift
