/*
 * Reduces a policy reference to a short string, so that the synchronisation can compare what it
 * last pushed with what is configured now without keeping the whole body.
 */
#include "modules/tunnel/features/policies/policy_stamp.hpp"

#include <openssl/evp.h>

#include <boost/json/value_from.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "configstore/json_codec.hpp"

namespace wendrift::tunnel::features {

namespace {

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    throw Error("SHA-256 failed");
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace

std::string policyStamp(const configstore::PolicyRef& policy) {
  // An inline body takes precedence over the name. Without one, "Team" and "team" both give
  // "ref:team".
  if (policy.inlineBody) return "inline:" + sha256Hex(json::write(boost::json::value_from(*policy.inlineBody)));
  return "ref:" + toLower(policy.name);
}

}  // namespace wendrift::tunnel::features
