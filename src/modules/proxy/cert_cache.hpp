#pragma once
// Parsed server certificates for the HTTPS listeners, by domain group or by
// a deep host name, shared by every HTTPS server the module makes.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "modules/certificates/x509.hpp"

namespace wendrift::modules::proxy {

struct TlsCert {
  certificates::X509Ptr cert;
  certificates::KeyPtr key;
};

class CertCache {
 public:
  std::shared_ptr<const TlsCert> get(const std::string& name) const;
  void put(const std::string& name, std::shared_ptr<const TlsCert> cert);
  // Drops the entries for which drop(name) is true.
  void eraseIf(const std::function<bool(const std::string& name)>& drop);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const TlsCert>> entries_;
};

// Parses a PEM pair; throws the parse error.
std::shared_ptr<const TlsCert> parseTlsCert(const std::string& certPEM, const std::string& keyPEM);

}  // namespace wendrift::modules::proxy
