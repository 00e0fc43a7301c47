/*
 * Carries the name of a request's originator on a Context and into the User-Agent, and keeps a
 * short-lived table of such names by project. remember stores a name and recall takes it out
 * again, so one change answers one lookup. The build strings and the table are process-wide, each
 * guarded by its own mutex.
 */
#include "surface/surface.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

namespace wendrift::surface {

namespace {

using Clock = std::chrono::system_clock;
constexpr auto kMaxAge = std::chrono::seconds(300);
constexpr size_t kMaxEntries = 256;

// Callers of userAgent share the lock; setBuild takes it alone, so no reader sees a new version
// with an old distribution.
struct Build {
  std::shared_mutex mu;
  std::string version = "dev";
  std::string distribution = "standalone";
};

Build& build() {
  static Build b;
  return b;
}

struct Entry {
  std::string surface;
  Clock::time_point at;
};

struct Table {
  std::mutex mu;
  std::map<std::string, Entry> entries;
  std::function<Clock::time_point()> clock;
  // Call with mu held, since setClockForTest can swap clock. The replacement clock must not call
  // remember or recall, which would lock mu again.
  Clock::time_point now() { return clock ? clock() : Clock::now(); }
};

Table& table() {
  static Table t;
  return t;
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
  if (text == kApp || text == kCLI || text == kMCP) return std::string(text);
  return std::nullopt;
}

Context withSurface(const Context& ctx, std::string_view s) { return ctx.withSurface(std::string(s)); }

std::string fromContext(const Context& ctx) {
  return ctx.surface().empty() ? std::string(kDaemon) : ctx.surface();
}

// A source without a surface counts as "daemon", and that replaces whatever base carried.
Context carry(const Context& base, const Context& source) { return base.withSurface(fromContext(source)); }

void setBuild(std::string clientVersion, std::string distribution) {
  auto& b = build();
  std::unique_lock lock(b.mu);
  b.version = std::move(clientVersion);
  b.distribution = std::move(distribution);
}

std::string userAgent(const Context& ctx) {
  auto& b = build();
  std::shared_lock lock(b.mu);
  return fmt::format("wendrift-daemon/{} ({}; linux) via/{}", b.version, b.distribution, fromContext(ctx));
}

void remember(const std::string& projectId, std::string_view s) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  auto now = t.now();
  for (auto it = t.entries.begin(); it != t.entries.end();) {
    if (now - it->second.at > kMaxAge)
      it = t.entries.erase(it);
    else
      ++it;
  }
  // Runs after the sweep of expired entries and before the insert, so a live entry is dropped only
  // in a full table and the size stays at 256 or less.
  if (t.entries.size() >= kMaxEntries) {
    auto oldest = t.entries.begin();
    for (auto it = t.entries.begin(); it != t.entries.end(); ++it)
      if (it->second.at < oldest->second.at) oldest = it;
    t.entries.erase(oldest);
  }
  // A second call for the same project replaces the name and restarts its five minutes.
  t.entries[projectId] = Entry{std::string(s), now};
}

std::string recall(const std::string& projectId) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.entries.find(projectId);
  if (it == t.entries.end()) return std::string(kDaemon);
  Entry e = std::move(it->second);
  t.entries.erase(it);
  // The entry is already erased here, so a stale one is gone after the lookup too.
  if (t.now() - e.at <= kMaxAge) return e.surface;
  return std::string(kDaemon);
}

void setClockForTest(std::function<Clock::time_point()> clock) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  t.clock = std::move(clock);
  // Times stamped by the previous clock mean nothing to the new one.
  t.entries.clear();
}

}  // namespace wendrift::surface
