#pragma once
// Who caused a piece of work: "app", "cli", "mcp", "unknown" or "daemon".
// It travels on the Context, goes into the backend User-Agent, and is
// remembered per project for the tunnel registration that follows a change.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"

namespace wendrift::surface {

inline constexpr std::string_view kApp = "app";
inline constexpr std::string_view kCLI = "cli";
inline constexpr std::string_view kMCP = "mcp";
inline constexpr std::string_view kUnknown = "unknown";
inline constexpr std::string_view kDaemon = "daemon";

// Only the three names a client may claim, spelled exactly.
std::optional<std::string> parse(std::string_view text);

Context withSurface(const Context& ctx, std::string_view surface);
// The carried surface, or "daemon".
std::string fromContext(const Context& ctx);
// base's cancellation and deadline, carrying source's surface.
Context carry(const Context& base, const Context& source);

void setBuild(std::string clientVersion, std::string distribution);
// "wendrift-daemon/1.3.1 (standalone; linux) via/cli"
std::string userAgent(const Context& ctx);

void remember(const std::string& projectId, std::string_view surface);
// The remembered surface (forgotten now), or "daemon" when none or stale.
std::string recall(const std::string& projectId);

// Tests replace the clock; nullptr restores the wall clock.
void setClockForTest(std::function<std::chrono::system_clock::time_point()> clock);

}  // namespace wendrift::surface
