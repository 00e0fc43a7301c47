#pragma once
// A throw-away certificate authority and a server certificate it signed,
// written as PEM files into a fresh temporary directory.

#include <string>
#include <vector>

namespace wendrift::fakes {

class TestCertificates {
 public:
  // The server certificate names these DNS names and IP addresses.
  explicit TestCertificates(std::vector<std::string> dnsNames = {"localhost"},
                            std::vector<std::string> ipAddresses = {"127.0.0.1", "::1"});
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  const std::string& dir() const { return dir_; }
  std::string caFile() const { return dir_ + "/ca.pem"; }
  std::string certFile() const { return dir_ + "/server.pem"; }
  std::string keyFile() const { return dir_ + "/server-key.pem"; }
  // A second, unrelated CA: trusting it must not make the server trusted.
  std::string otherCaFile() const { return dir_ + "/other-ca.pem"; }

 private:
  std::string dir_;
};

}  // namespace wendrift::fakes
