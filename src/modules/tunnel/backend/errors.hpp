#pragma once
// The backend client's sentinel errors and the shared readings of the
// backend's error answers. Callers test with is(error, sentinel), which
// looks through every wrapping.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace wendrift::tunnel {

inline constexpr Sentinel kErrBackendUnreachable{"Can't reach Wendrift. Check your internet connection."};
inline constexpr Sentinel kErrBackendUnavailable{"Wendrift is temporarily unavailable. Retrying shortly."};
inline constexpr Sentinel kErrTunnelURLInUse{"Tunnel URL is already in use"};
inline constexpr Sentinel kErrTunnelLimitReached{"Tunnel limit reached"};
inline constexpr Sentinel kErrDomainExpired{"Public URL domain has expired"};
inline constexpr Sentinel kErrCustomDomainNotAdded{"Custom domain not added to your account"};
inline constexpr Sentinel kErrCustomDomainInUse{"Custom domain is already in use"};
inline constexpr Sentinel kErrCommentLimitReached{"Comment limit reached for this Snapshot"};

// "<ErrBackendUnreachable>: <cause>", testing as both.
Error backendUnreachable(const std::exception& cause);
// "<ErrBackendUnavailable> (HTTP <status>)".
Error backendUnavailable(unsigned status);
// "Backend returned HTTP <status>: <body>".
Error backendHTTPError(unsigned status, std::string_view body);

// The backend's own message when the body is an object with a non-empty
// "message", else backendHTTPError.
Error backendMessageError(unsigned status, std::string_view body);
Error parseBackend403(std::string_view body);
Error parseBackend429(std::string_view body);

// A policy call refused with a status: the text of the error it carries.
class PolicyStatusError : public Error {
 public:
  PolicyStatusError(unsigned status, const Error& err) : Error(Error::wrapping(err.message(), err)), status_(status) {}
  unsigned status() const { return status_; }

 private:
  unsigned status_;
};

// The status of a PolicyStatusError, or nullopt for any other error.
std::optional<unsigned> policyStatus(const std::exception& e);

}  // namespace wendrift::tunnel
