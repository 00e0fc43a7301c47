#pragma once
// A throw-away certificate authority and one server certificate signed by
// it, made fresh by each test (P-256 keys, valid for a day).

#include <string>
#include <vector>

namespace wendrift::fakes {

struct TestCA {
  std::string caPEM;
  std::string certPEM;  // the server certificate
  std::string keyPEM;   // its private key

  // names: DNS names or IP addresses the server certificate covers.
  static TestCA generate(const std::vector<std::string>& names);
};

}  // namespace wendrift::fakes
