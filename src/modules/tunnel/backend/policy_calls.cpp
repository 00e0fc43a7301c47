// The access-policy calls of the backend client.
#include <boost/beast/http.hpp>

#include "base/json.hpp"
#include "configstore/json_codec.hpp"
#include "modules/tunnel/backend/client_impl.hpp"

namespace wendrift::tunnel {

namespace bj = boost::json;

namespace {

bj::value rawPolicy(std::string text) {
  if (!json::valid(text)) throw Error("Encoding policy body: invalid JSON");
  return json::raw(std::move(text));
}

}  // namespace

Task<std::string> BackendClient::doPolicyRequest(Context ctx, std::string accountKey, std::string method,
                                                 std::string path, std::optional<bj::value> body,
                                                 std::vector<unsigned> accepted) const {
  auto impl = impl_;
  auto resp = co_await impl->exchange(std::move(ctx), accountKey, method, path, body);
  if (isAccepted(accepted, resp.status)) co_return std::move(resp.body);
  if (resp.status == 403) throw parseBackend403(resp.body);
  throw PolicyStatusError(resp.status, backendMessageError(resp.status, resp.body));
}

Task<std::vector<NamedPolicy>> BackendClient::listPolicies(Context ctx, std::string accountKey) const {
  auto body = co_await doPolicyRequest(std::move(ctx), std::move(accountKey), "GET", "/api/v1/policies",
                                       std::nullopt, kOK);
  co_return decodeList<NamedPolicy>(body, "policies", "Decoding policies");
}

Task<PolicyCreated> BackendClient::createPolicy(Context ctx, std::string accountKey, std::string name,
                                                std::string rawBody) const {
  auto req = json::sorted({{"body", rawPolicy(std::move(rawBody))}, {"name", name}});
  auto body = co_await doPolicyRequest(std::move(ctx), std::move(accountKey), "POST", "/api/v1/policy",
                                       bj::value(std::move(req)), kCreated);
  co_return decodeBody<PolicyCreated>(body);
}

Task<PolicyResult> BackendClient::updatePolicy(Context ctx, std::string accountKey, std::string policyID,
                                               std::string name, std::optional<std::string> rawBody) const {
  bj::object req;
  if (rawBody) req["body"] = rawPolicy(std::move(*rawBody));
  if (!name.empty()) req["name"] = name;
  req["policy_id"] = policyID;
  auto body = co_await doPolicyRequest(std::move(ctx), std::move(accountKey), "PATCH", "/api/v1/policy",
                                       bj::value(json::sorted(std::move(req))), kOK);
  co_return decodeBody<PolicyResult>(body);
}

Task<void> BackendClient::deletePolicy(Context ctx, std::string accountKey, std::string policyID) const {
  auto req = json::sorted({{"policy_id", policyID}});
  co_await doPolicyRequest(std::move(ctx), std::move(accountKey), "DELETE", "/api/v1/policy",
                           bj::value(std::move(req)), kOKOrNoContent);
}

Task<PolicyResult> BackendClient::putTunnelPolicy(Context ctx, std::string accountKey, std::string tunnelURL,
                                                  std::string policyName,
                                                  std::optional<configstore::PolicyBody> inlineBody) const {
  bj::object req;
  if (inlineBody)
    req["inline_body"] = bj::value_from(*inlineBody);
  else
    req["policy_name"] = policyName;
  req["tunnel_url"] = tunnelURL;
  auto body = co_await doPolicyRequest(std::move(ctx), std::move(accountKey), "PUT", "/api/v1/tunnel-policy",
                                       bj::value(json::sorted(std::move(req))), kOK);
  co_return decodeBody<PolicyResult>(body);
}

Task<void> BackendClient::deleteTunnelPolicy(Context ctx, std::string accountKey, std::string tunnelURL) const {
  auto req = json::sorted({{"tunnel_url", tunnelURL}});
  co_await doPolicyRequest(std::move(ctx), std::move(accountKey), "DELETE", "/api/v1/tunnel-policy",
                           bj::value(std::move(req)), kOKNoContentOrNotFound);
}

Task<std::vector<PolicyAttachment>> BackendClient::policyStatus(Context ctx, std::string accountKey) const {
  auto body = co_await doPolicyRequest(std::move(ctx), std::move(accountKey), "GET", "/api/v1/tunnel-policy/status",
                                       std::nullopt, kOK);
  co_return decodeList<PolicyAttachment>(body, "attachments", "Decoding policy status");
}

Task<PolicyRotated> BackendClient::rotatePolicyLink(Context ctx, std::string accountKey, std::string policyID,
                                                    std::string tunnelURL) const {
  bj::object req;
  if (!policyID.empty())
    req["policy_id"] = policyID;
  else
    req["tunnel_url"] = tunnelURL;
  auto body = co_await doPolicyRequest(std::move(ctx), std::move(accountKey), "POST", "/api/v1/policy/rotate-link",
                                       bj::value(std::move(req)), kOK);
  co_return decodeBody<PolicyRotated>(body);
}

}  // namespace wendrift::tunnel
