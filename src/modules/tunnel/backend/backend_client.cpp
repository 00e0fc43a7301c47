/*
 * Builds the backend's HTTP requests, sends them and turns the answers into records or errors. The
 * public calls go through a shared Impl, which adds the base URL and account key, maps a failed
 * exchange to the unreachable error and leaves HTTP statuses to its callers. Registration, the
 * edge list and tunnel deletion each judge the status in their own way. Edge servers in an answer
 * get their dial address from the client's options before they are returned.
 */
#include "modules/tunnel/backend/backend_client.hpp"

#include <algorithm>
#include <cstdlib>

#include <boost/beast/http.hpp>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "modules/tunnel/backend/client_impl.hpp"

namespace wendrift::tunnel {

namespace http = boost::beast::http;
namespace bj = boost::json;

BackendClientOptions BackendClientOptions::fromEnvironment(bool devMode,
                                                           std::shared_ptr<config::VersionInfo> version) {
  BackendClientOptions o;
  const char* url = std::getenv("WENDRIFT_BACKEND_URL");
  // A variable that is set but empty counts as unset, here and for the port.
  o.baseURL = url && *url ? url : std::string(devMode ? kDevelopmentBackendURL : kProductionBackendURL);
  const char* port = std::getenv("WENDRIFT_EDGE_PORT");
  o.edgePort = port && *port ? port : std::string(devMode ? kDevelopmentEdgePort : kProductionEdgePort);
  o.devMode = devMode;
  o.version = std::move(version);
  return o;
}

BackendClient::Impl::Impl(BackendClientOptions o)
    : opts(std::move(o)),
      transport(opts.transport),
      http(surface::Transport<HttpTransport>(transport), opts.timeout),
      upload(transport, opts.uploadTimeout) {
  while (!opts.baseURL.empty() && opts.baseURL.back() == '/') opts.baseURL.pop_back();
}

HttpRequest BackendClient::Impl::request(http::verb method, const std::string& path, const std::string& accountKey,
                                         const std::optional<bj::value>& body) const {
  HttpRequest req;
  req.method(method);
  req.url = opts.baseURL + path;
  req.bodyLimit = kMaxResponseBody;
  req.set(kAccountKeyHeader, "Bearer " + accountKey);
  // Without a body no Content-Type is set, so a GET carries neither.
  if (body) {
    req.set(http::field::content_type, "application/json");
    req.body() = json::write(*body);
  }
  return req;
}

Task<HttpResponse> BackendClient::Impl::send(Context ctx, HttpRequest req) const {
  try {
    co_return co_await http.send(std::move(ctx), std::move(req));
  } catch (const std::exception& e) {
    // An exception here means that no usable answer came. An HTTP error status is not an exception
    // and returns normally.
    throw backendUnreachable(e);
  }
}

Task<std::string> BackendClient::Impl::getWhole(Context ctx, std::string accountKey, std::string path,
                                               std::string context) const {
  auto req = request(http::verb::get, path, accountKey, std::nullopt);
  req.wholeSuccessBody = true;
  auto resp = co_await send(std::move(ctx), std::move(req));
  // The status is judged before the read error, so a refusal whose body broke off is still
  // reported with its status and the part that arrived.
  if (resp.status != 200) throw backendHTTPError(resp.status, resp.body);
  if (resp.readError) throw Error::wrap(context, resp.readError);
  co_return std::move(resp.body);
}

// The arguments are references held across the suspension, so the caller must keep them alive
// until the await ends. The status is left for the caller to judge.
Task<HttpResponse> BackendClient::Impl::exchange(Context ctx, const std::string& accountKey,
                                                 const std::string& method, const std::string& path,
                                                 const std::optional<bj::value>& body) const {
  auto resp = co_await send(std::move(ctx), request(parseMethod(method), path, accountKey, body));
  throwIfReadFailed(resp);
  co_return resp;
}

bool isAccepted(const std::vector<unsigned>& accepted, unsigned status) {
  return std::find(accepted.begin(), accepted.end(), status) != accepted.end();
}

void BackendClient::Impl::fillEdge(EdgeServer& e) const {
  // In development mode the edge is dialled on loopback whatever name the backend gave; hostname
  // itself stays as received.
  e.host = opts.devMode ? "127.0.0.1" : e.hostname;
  e.port = opts.edgePort;
}

void throwIfReadFailed(const HttpResponse& resp) {
  if (resp.readError) throw Error::wrap("Reading response", resp.readError);
}

bj::value parseBody(std::string_view body, std::string_view context) {
  // The error_code overload keeps Boost's exception out, so callers see an Error that starts with
  // their context. An empty body is an error too.
  boost::system::error_code ec;
  auto v = bj::parse(body, ec);
  if (ec) throw Error(fmt::format("{}: {}", context, ec.message()));
  return v;
}

http::verb parseMethod(const std::string& method) {
  // The match is case-sensitive: "GET" is known, "get" is not.
  auto v = http::string_to_verb(method);
  if (v == http::verb::unknown) throw Error(fmt::format("net/http: invalid method {}", goQuote(method)));
  return v;
}

namespace {

// The version and device headers are added here and not in request, so other calls do not carry
// them.
HttpRequest registrationRequest(const BackendClient::Impl& impl, const std::string& accountKey,
                                const TunnelOpts& opts) {
  auto req = impl.request(http::verb::post, "/api/v1/tunnel", accountKey, bj::value_from(opts));
  if (const auto& v = impl.opts.version) {
    req.set("x-cli-version", v->cliVersion());
    std::string desktop = v->desktopVersion();
    if (!desktop.empty()) req.set("x-desktop-version", desktop);
  }
  if (!opts.deviceID.empty()) req.set("x-device-id", opts.deviceID);
  return req;
}

// Returns the error for the caller to throw. A 403 or 429 is worked out from the body, while 409
// and the gateway statuses ignore it.
Error registrationError(const HttpResponse& resp) {
  switch (resp.status) {
    case 403: return parseBackend403(resp.body);
    case 409: return Error(kErrTunnelURLInUse);
    case 429: return parseBackend429(resp.body);
    case 502:
    case 503:
    case 504: return backendUnavailable(resp.status);
    default: return backendHTTPError(resp.status, resp.body);
  }
}

}  // namespace

BackendClient::BackendClient(BackendClientOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}
BackendClient::~BackendClient() = default;

bool BackendClient::devMode() const { return impl_->opts.devMode; }
const std::string& BackendClient::baseURL() const { return impl_->opts.baseURL; }

Task<TunnelRegistration> BackendClient::registerTunnel(Context ctx, std::string accountKey, TunnelOpts opts) const {
  // The copy keeps Impl alive if the client is destroyed while the call is suspended. It is taken
  // when the body starts to run, so the client must live until then.
  auto impl = impl_;
  auto resp = co_await impl->send(std::move(ctx), registrationRequest(*impl, accountKey, opts));
  // A broken-off body is reported as a read failure before the status is looked at, even for a
  // refusal.
  throwIfReadFailed(resp);
  if (resp.status == 200 || resp.status == 201) {
    auto reg = decodeBody<TunnelRegistration>(resp.body);
    // The backend may leave the edge server out, and then there is no address to fill.
    if (reg.edgeServer) impl->fillEdge(*reg.edgeServer);
    co_return reg;
  }
  throw registrationError(resp);
}

Task<std::vector<EdgeServer>> BackendClient::listEdgeServers(Context ctx, std::string accountKey) const {
  auto impl = impl_;
  auto body = co_await impl->getWhole(std::move(ctx), std::move(accountKey), "/api/v1/edge-servers",
                                      "Decoding edge servers");
  auto edges = decodeList<EdgeServer>(body, "edge_servers", "Decoding edge servers");
  // Host and port come from this client's options, so the entries cannot be dialled before this
  // step.
  for (auto& e : edges) impl->fillEdge(e);
  co_return edges;
}

Task<void> BackendClient::deleteTunnel(Context ctx, std::string accountKey, std::string tunnelURL) const {
  auto impl = impl_;
  auto req = impl->request(http::verb::delete_, "/api/v1/tunnel", accountKey,
                           bj::value(json::sorted({{"tunnel_url", tunnelURL}})));
  auto resp = co_await impl->send(std::move(ctx), std::move(req));
  // 404 and 406 count as success, so deleting a tunnel that is already gone does not fail. The
  // read error is not checked, so an error body that broke off is shown as far as it came.
  switch (resp.status) {
    case 200:
    case 204:
    case 404:
    case 406: co_return;
    case 502:
    case 503:
    case 504: throw backendUnavailable(resp.status);
    default: throw backendHTTPError(resp.status, resp.body);
  }
}

}  // namespace wendrift::tunnel
