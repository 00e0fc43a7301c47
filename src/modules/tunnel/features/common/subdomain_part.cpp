/*
 * Turns free text into a piece of a subdomain in one pass, then trims it.
 */
#include "modules/tunnel/features/common/subdomain_part.hpp"

#include "base/strings.hpp"

namespace wendrift::tunnel::features {

std::string sanitizeSubdomainPart(std::string_view text) {
  std::string out;
  for (char c : toLower(text)) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    char next = keep ? c : '-';
    // Joins runs as they are built: " My__App! " becomes "-my-app-", and the trim below leaves
    // "my-app".
    if (next == '-' && !out.empty() && out.back() == '-') continue;
    out.push_back(next);
  }
  auto first = out.find_first_not_of('-');
  // Empty text, or text with no letter or digit to keep.
  if (first == std::string::npos) return "";
  auto last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

}  // namespace wendrift::tunnel::features
