/*
 * Turns a log call into one finished line and hands it to the sink. Logger::log drops records
 * below its level, then builds a JSON object or a text line in a local string, with the attributes
 * from with() ahead of those of the call. jsonValue and textValue choose a value's form from the
 * type held in its variant. The sink gets the whole line, newline included, in a single write, so
 * its lock is enough to keep lines from several threads apart.
 */
#include "base/log.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"

namespace wendrift {

namespace {

// The stream is borrowed and not closed here, so it must outlive the sink.
class FileSink : public LogSink {
 public:
  explicit FileSink(std::FILE* f) : f_(f) {}
  void write(std::string_view line) override {
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), f_);
    // Flushing after each line means that a record does not wait in the stdio buffer and get lost
    // if the process dies.
    std::fflush(f_);
  }

 private:
  std::mutex mu_;
  std::FILE* f_;
};

std::string_view shortLevel(LogLevel l) {
  switch (l) {
    case LogLevel::Debug: return "DBG";
    case LogLevel::Info: return "INF";
    case LogLevel::Warn: return "WRN";
    case LogLevel::Error: return "ERR";
  }
  return "???";
}

std::string_view longLevel(LogLevel l) {
  switch (l) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "INFO";
}

std::string_view levelColor(LogLevel l) {
  switch (l) {
    case LogLevel::Debug: return "\x1b[90m";
    case LogLevel::Info: return "\x1b[32m";
    case LogLevel::Warn: return "\x1b[33m";
    case LogLevel::Error: return "\x1b[31m";
  }
  return "";
}

bool needsQuoting(std::string_view s) {
  // An empty value is written as "" so that it can be told from a missing one.
  if (s.empty()) return true;
  // With a signed char, UTF-8 bytes from 0x80 up would be negative, pass the test for <= ' ' and
  // force quotes.
  for (unsigned char c : s)
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
  return false;
}

std::string textValue(const LogValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return needsQuoting(x) ? goQuote(x) : x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          return json::formatNumber(x);
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          return formatDuration(x);
        } else {
          return std::to_string(x);
        }
      },
      v.get());
}

void jsonValue(std::string& out, const LogValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          json::writeString(out, x, true);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no spelling for infinity or NaN, so these become strings: infinity is written
          // as "inf" in quotes.
          out += std::isfinite(x) ? json::formatNumber(x) : json::quote(std::to_string(x));
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          // Durations are plain nanosecond counts here, so 5 ms gives 5000000, while the text form
          // goes through formatDuration.
          out += std::to_string(x.count());
        } else {
          out += std::to_string(x);
        }
      },
      v.get());
}

}  // namespace

std::shared_ptr<LogSink> makeFileSink(std::FILE* f) { return std::make_shared<FileSink>(f); }

void MemorySink::write(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::lines() const {
  std::lock_guard lock(mu_);
  // Returns a copy, which the caller can read without the lock while other threads go on writing.
  return lines_;
}

bool MemorySink::contains(std::string_view needle) const {
  std::lock_guard lock(mu_);
  for (auto& l : lines_)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

Logger::Logger() = default;

Logger::Logger(std::shared_ptr<LogSink> sink, LogOptions opts) : sink_(std::move(sink)), opts_(opts) {}

Logger Logger::with(LogAttrs attrs) const {
  // The copy shares the sink but has its own attribute list, so the logger it came from is
  // unchanged.
  Logger l = *this;
  for (auto& a : attrs) l.base_.push_back(std::move(a));
  return l;
}

bool Logger::enabled(LogLevel level) const {
  // A default-made logger has no sink and so is never enabled. log() relies on this check before
  // it dereferences sink_.
  return sink_ && static_cast<int>(level) >= static_cast<int>(opts_.level);
}

void Logger::log(LogLevel level, std::string_view msg, const LogAttrs& attrs) const {
  if (!enabled(level)) return;
  Time t = now();
  std::string line;
  if (opts_.json) {
    line = "{\"time\":";
    json::writeString(line, formatRFC3339Millis(t), true);
    line += ",\"level\":";
    json::writeString(line, longLevel(level), true);
    line += ",\"msg\":";
    json::writeString(line, msg, true);
    auto add = [&](const LogAttr& a) {
      line += ',';
      json::writeString(line, a.first, true);
      line += ':';
      jsonValue(line, a.second);
    };
    // Attributes are appended as they come; a key given both to with() and to the call appears
    // twice.
    for (auto& a : base_) add(a);
    for (auto& a : attrs) add(a);
    line += "}\n";
  } else {
    line = formatClock(t);
    line += ' ';
    if (opts_.color) {
      line += levelColor(level);
      line += shortLevel(level);
      // Resets the colour right after the level, so the message keeps the terminal's normal one.
      line += "\x1b[0m";
    } else {
      line += shortLevel(level);
    }
    line += ' ';
    line += msg;
    auto add = [&](const LogAttr& a) {
      line += ' ';
      if (opts_.color) line += "\x1b[2m";
      line += a.first;
      line += '=';
      if (opts_.color) line += "\x1b[0m";
      line += textValue(a.second);
    };
    for (auto& a : base_) add(a);
    for (auto& a : attrs) add(a);
    line += '\n';
  }
  sink_->write(line);
}

}  // namespace wendrift
