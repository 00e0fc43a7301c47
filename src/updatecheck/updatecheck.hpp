#pragma once
// Whether a newer release of the command-line executable exists: the
// backend's answer under /update-cli/, and the HTTPS fetches of the update.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "modules/tunnel/backend/http_transport.hpp"

namespace wendrift::updatecheck {

struct Info {
  std::string url;
  std::string name;
  std::string notes;
  std::string pubDate;
  std::string sha256;  // hex digest of the archive, when the release carries one
};

struct Limits {
  std::chrono::seconds checkTimeout{60};
  std::size_t maxInfoBytes = 1 << 20;
  std::chrono::seconds downloadTimeout{600};
  std::size_t maxDownloadBytes = std::size_t(512) << 20;
  int maxRedirects = 10;
};

// nullopt when this is the newest release. ctx carries the surface.
std::optional<Info> check(const Context& ctx, const std::string& baseURL, const std::string& accountKey,
                          const std::string& platform, const std::string& arch, const std::string& version,
                          const Limits& limits = {}, tunnel::TransportOptions transport = {});

// A GET that follows redirects; the account key, when given, is sent to the
// first request's host only. httpsOnly refuses every plain-HTTP hop.
tunnel::HttpResponse fetch(const Context& ctx, std::string url, const std::string& accountKey, bool httpsOnly,
                           std::size_t maxBody, std::chrono::seconds timeout, int maxRedirects,
                           tunnel::TransportOptions transport = {});

}  // namespace wendrift::updatecheck
