/*
 * Splits output into lines as it arrives and drops the oldest, so that the end of a build's log
 * stays in little memory; text after the last newline waits in cur_.
 */
#include "modules/tunnel/snapshot/build/log_tail.hpp"

namespace wendrift::tunnel::snapshot {

void LogTail::write(std::string_view bytes) {
  for (;;) {
    auto nl = bytes.find('\n');
    if (nl == std::string_view::npos) break;
    cur_.append(bytes.substr(0, nl));
    lines_.push_back(std::move(cur_));
    cur_.clear();
    bytes.remove_prefix(nl + 1);
    // Keep memory bounded while a large write is split.
    if (lines_.size() > 2 * kMaxLines) trim();
  }
  cur_.append(bytes);
  trim();
}

void LogTail::trim() {
  if (cur_.size() > kMaxBytes) cur_.erase(0, cur_.size() - kMaxBytes);
  while (lines_.size() > kMaxLines) lines_.pop_front();
  std::size_t cost = 0, keep = 0;
  // Counts from the newest line back: with lines of 2000 bytes the costs run 2001, 4002, 6003, so
  // two are kept.
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it, ++keep) {
    cost += it->size() + 1;
    if (cost > kMaxBytes) break;
  }
  while (lines_.size() > keep) lines_.pop_front();
}

std::string LogTail::str() const {
  std::string out;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines_[i];
  }
  if (!cur_.empty()) {
    if (!lines_.empty()) out += '\n';
    out += cur_;
  }
  // Lines and unfinished text can each fill the limit, so their sum is cut once more.
  if (out.size() > kMaxBytes) out.erase(0, out.size() - kMaxBytes);
  return out;
}

}  // namespace wendrift::tunnel::snapshot
