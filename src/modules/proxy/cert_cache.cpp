#include "modules/proxy/cert_cache.hpp"

namespace wendrift::modules::proxy {

std::shared_ptr<const TlsCert> CertCache::get(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : it->second;
}

void CertCache::put(const std::string& name, std::shared_ptr<const TlsCert> cert) {
  std::lock_guard lock(mu_);
  entries_[name] = std::move(cert);
}

void CertCache::eraseIf(const std::function<bool(const std::string&)>& drop) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const auto& e) { return drop(e.first); });
}

std::size_t CertCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::shared_ptr<const TlsCert> parseTlsCert(const std::string& certPEM, const std::string& keyPEM) {
  auto out = std::make_shared<TlsCert>();
  out->cert = certificates::parseCertificatePEM(certPEM);
  out->key = certificates::parsePKCS1KeyPEM(keyPEM);
  return out;
}

}  // namespace wendrift::modules::proxy
