/*
 * Turns a caught backend exception into the message, code and fatal flag shown on an endpoint, by
 * testing it against a table of sentinels and taking the first row that matches.
 */
#include "modules/tunnel/backend/classify.hpp"

#include "modules/tunnel/backend/errors.hpp"

namespace wendrift::tunnel {

BackendErrorClass classifyBackendError(const std::exception& e) {
  struct Row {
    const Sentinel& sentinel;
    const char* code;
    bool fatal;
    bool fixedText;  // the sentinel's own text, dropping causes and suffixes
  };
  static const Row kRows[] = {
      {kErrTunnelLimitReached, "tunnel_limit", true, false},
      {kErrDomainExpired, "no_domain", true, false},
      {kErrCustomDomainNotAdded, "not_owner", true, false},
      {kErrTunnelURLInUse, "url_in_use", false, false},
      {kErrCustomDomainInUse, "custom_domain_in_use", false, false},
      {kErrBackendUnreachable, "network", false, true},
      {kErrBackendUnavailable, "network", false, true},
  };
  for (auto& row : kRows)
    if (is(e, row.sentinel))
      return {row.fixedText ? std::string(row.sentinel.text) : std::string(e.what()), row.code, row.fatal};
  // An error with no row, such as kErrCommentLimitReached, keeps its full text, has no code and is
  // not fatal.
  return {e.what(), "", false};
}

}  // namespace wendrift::tunnel
