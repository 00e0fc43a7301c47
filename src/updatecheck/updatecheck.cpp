/*
 * Asks a backend whether a newer release exists, through a GET that follows redirects itself.
 * check builds the address, hands it to fetch and turns the answer into an Info, nullopt or an
 * error. fetch blocks its caller while a runtime of its own drives the requests one after another.
 */
#include "updatecheck/updatecheck.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/async.hpp"
#include "base/error.hpp"
#include "base/params.hpp"
#include "base/strings.hpp"
#include "surface/transport.hpp"

namespace wendrift::updatecheck {

namespace http = boost::beast::http;

namespace {

struct Target {
  std::string scheme, authority;
};

// Lower-casing lets scheme and authority be compared without regard to case. A written port is
// part of the authority, so "host" and "host:443" count as different targets.
std::optional<Target> targetOf(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return std::nullopt;
  return Target{toLower(u->scheme()), toLower(u->encoded_authority())};
}

// The absolute URL a Location header names, relative to base.
std::optional<std::string> resolveLocation(const std::string& base, const std::string& location) {
  auto b = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!b || !ref) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(*b, *ref, out)) return std::nullopt;
  return std::string(out.buffer());
}

}  // namespace

tunnel::HttpResponse fetch(const Context& ctx, std::string url, const std::string& accountKey, bool httpsOnly,
                           std::size_t maxBody, std::chrono::seconds timeout, int maxRedirects,
                           tunnel::TransportOptions transportOptions) {
  async::Runtime rt(1, 1);
  rt.start();
  surface::Transport<tunnel::HttpTransport> transport{tunnel::HttpTransport(std::move(transportOptions))};
  auto first = targetOf(url);
  // A single deadline covers the whole chain of redirects, not each request.
  auto [limited, cancel] = Context::withTimeout(ctx, timeout);
  for (int hop = 0;; ++hop) {
    // Checked again on each hop, since a redirect can change the scheme. An address that does not
    // parse is refused as well.
    auto t = targetOf(url);
    if (!t || (t->scheme != "https" && (httpsOnly || t->scheme != "http")))
      throw errorf("refusing to fetch {}: only HTTPS addresses are followed", goQuote(url));
    tunnel::HttpRequest req;
    req.method(http::verb::get);
    req.url = url;
    req.bodyLimit = maxBody;
    // Compares with the first request, not the previous hop: a chain that leaves the first host
    // and returns to it carries the key again.
    if (!accountKey.empty() && first && t->scheme == first->scheme && t->authority == first->authority)
      req.set(http::field::authorization, "Bearer " + accountKey);
    // get blocks this thread until the coroutine on rt is done, and rethrows what it threw.
    auto resp = boost::asio::co_spawn(rt.executor(), transport.roundTrip(limited, std::move(req)), boost::asio::use_future)
                    .get();
    if (resp.readError) std::rethrow_exception(resp.readError);
    // 304 lies in the redirect range but names nowhere to go, so it is returned like other final
    // answers.
    if (resp.status < 300 || resp.status >= 400 || resp.status == 304) {
      cancel();
      // Reaching the limit already counts as too large: with maxBody at 1048576, the largest
      // accepted 200 body has 1048575 bytes. Other statuses skip this check.
      if (resp.body.size() >= maxBody && resp.status == 200)
        throw errorf("the answer from {} is larger than {} bytes", goQuote(url), maxBody);
      return resp;
    }
    // Hop 0 is the first request, so a limit of 10 allows 11 requests, and a redirect from the
    // eleventh throws.
    if (hop >= maxRedirects) throw errorf("stopped after {} redirects", maxRedirects);
    // A relative Location is resolved against the address of this hop, not the first one.
    auto next = resolveLocation(url, resp.location);
    if (!next) throw errorf("a redirect from {} names no usable address", goQuote(url));
    url = *next;
  }
}

std::optional<Info> check(const Context& ctx, const std::string& baseURL, const std::string& accountKey,
                          const std::string& platform, const std::string& arch, const std::string& version,
                          const Limits& limits, tunnel::TransportOptions transport) {
  std::string url = fmt::format("{}/api/v1/update-cli/{}/{}/{}", baseURL, platform, arch, version);
  tunnel::HttpResponse resp;
  try {
    // httpsOnly is false, so baseURL may be plain HTTP.
    resp = fetch(ctx, url, accountKey, false, limits.maxInfoBytes, limits.checkTimeout, limits.maxRedirects,
                 std::move(transport));
  } catch (const std::exception& e) {
    throw Error::wrap("checking for updates", e);
  }
  if (resp.status == 204) return std::nullopt;
  if (resp.status != 200)
    throw errorf("unexpected response (HTTP {}): {}", resp.status, trimSpace(resp.body));
  try {
    auto o = params::decodeObject(resp.body);
    // Missing fields become empty strings, so callers have to look at url before using it.
    return Info{params::optionalString(o, "url").value_or(""), params::optionalString(o, "name").value_or(""),
                params::optionalString(o, "notes").value_or(""), params::optionalString(o, "pub_date").value_or(""),
                params::optionalString(o, "sha256").value_or("")};
  } catch (const std::exception& e) {
    throw Error::wrap("parsing update response", e);
  }
}

}  // namespace wendrift::updatecheck
