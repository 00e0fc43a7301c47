#pragma once
// Parsed server certificates for the HTTPS listeners, by domain group or by
// a deep host name, shared by every HTTPS server the module makes. Handshakes
// on every loop read it without a lock: a change copies the map and swaps
// the copy in whole.

#include <atomic>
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
  using Entries = std::map<std::string, std::shared_ptr<const TlsCert>>;
  // Changes the entries; writers take turns, readers never wait.
  void change(const std::function<void(Entries&)>& edit);

  std::mutex writeMu_;
  std::atomic<std::shared_ptr<const Entries>> entries_{std::make_shared<const Entries>()};
};

// Parses a PEM pair; throws the parse error.
std::shared_ptr<const TlsCert> parseTlsCert(const std::string& certPEM, const std::string& keyPEM);

}  // namespace wendrift::modules::proxy
