/*
 * Builds the backend client's errors from a cause, a status or an answer body. Bodies that can't
 * be read in the expected shape fall back to an error quoting them whole, so a malformed answer is
 * reported rather than lost.
 */
#include "modules/tunnel/backend/errors.hpp"

#include <boost/json.hpp>

#include "base/json.hpp"

namespace wendrift::tunnel {

namespace bj = boost::json;

Error backendUnreachable(const std::exception& cause) {
  // The cause goes in twice: in the text for people, and wrapped so that is() can still find it.
  return Error::wrapping(kErrBackendUnreachable, fmt::format("{}: {}", kErrBackendUnreachable.text, cause.what()),
                         cause);
}

Error backendUnavailable(unsigned status) {
  return Error(kErrBackendUnavailable, fmt::format("{} (HTTP {})", kErrBackendUnavailable.text, status));
}

Error backendHTTPError(unsigned status, std::string_view body) {
  return errorf("Backend returned HTTP {}: {}", status, body);
}

Error backendMessageError(unsigned status, std::string_view body) {
  if (auto v = json::tryParse(body); v && v->is_object()) {
    if (auto* m = v->as_object().if_contains("message"); m && m->is_string() && !m->as_string().empty())
      return Error(std::string(m->as_string()));
  }
  return backendHTTPError(status, body);
}

Error parseBackend403(std::string_view body) {
  auto v = json::tryParse(body);
  const bj::object* o = v && v->is_object() ? &v->as_object() : nullptr;
  const bj::value* code = o ? o->if_contains("code") : nullptr;
  const bj::value* message = o ? o->if_contains("message") : nullptr;
  // A "code" sent as a string, or a "message" that is not a string, skips the switch. {"code":
  // 100, "message": "3 of 3"} gives the limit sentinel with the text "3 of 3".
  if (code && code->is_int64() && (!message || message->is_string())) {
    std::string msg = message ? std::string(message->as_string()) : std::string();
    auto withMessage = [&](const Sentinel& s) { return msg.empty() ? Error(s) : Error(s, msg); };
    switch (code->as_int64()) {
      case 100: return withMessage(kErrTunnelLimitReached);
      // This code and the next two keep the sentinel's own text and ignore the server's message.
      case 101: return Error(kErrDomainExpired);
      case 102: return Error(kErrCustomDomainNotAdded);
      case 103: return Error(kErrCustomDomainInUse);
      case 114: return withMessage(kErrCommentLimitReached);
      default: break;
    }
  }
  return errorf("Backend returned 403: {}", body);
}

Error parseBackend429(std::string_view body) { return errorf("Backend returned HTTP 429: {}", body); }

std::optional<unsigned> policyStatus(const std::exception& e) {
  // Looks at the outermost object alone: a PolicyStatusError copied into a plain Error gives
  // nullopt.
  if (auto* p = dynamic_cast<const PolicyStatusError*>(&e)) return p->status();
  return std::nullopt;
}

}  // namespace wendrift::tunnel
