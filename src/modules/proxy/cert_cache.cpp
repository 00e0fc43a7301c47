/*
 * Keeps certificates in an immutable map behind an atomic pointer. Lookups work on the snapshot
 * they loaded, while put and eraseIf both go through change, which replaces the map.
 */
#include "modules/proxy/cert_cache.hpp"

namespace wendrift::modules::proxy {

std::shared_ptr<const TlsCert> CertCache::get(const std::string& name) const {
  auto entries = entries_.load(std::memory_order_acquire);
  auto it = entries->find(name);
  // The returned pointer keeps the certificate alive even if its entry is dropped meanwhile.
  return it == entries->end() ? nullptr : it->second;
}

void CertCache::change(const std::function<void(Entries&)>& edit) {
  std::lock_guard lock(writeMu_);
  // Relaxed is enough here because the mutex already orders writers. If edit throws, the current
  // map stays in place.
  auto next = std::make_shared<Entries>(*entries_.load(std::memory_order_relaxed));
  edit(*next);
  entries_.store(std::move(next), std::memory_order_release);
}

void CertCache::put(const std::string& name, std::shared_ptr<const TlsCert> cert) {
  change([&](Entries& e) { e[name] = std::move(cert); });
}

void CertCache::eraseIf(const std::function<bool(const std::string&)>& drop) {
  change([&](Entries& e) { std::erase_if(e, [&](const auto& entry) { return drop(entry.first); }); });
}

std::size_t CertCache::size() const { return entries_.load(std::memory_order_acquire)->size(); }

std::shared_ptr<const TlsCert> parseTlsCert(const std::string& certPEM, const std::string& keyPEM) {
  auto out = std::make_shared<TlsCert>();
  out->cert = certificates::parseCertificatePEM(certPEM);
  out->key = certificates::parsePKCS1KeyPEM(keyPEM);
  return out;
}

}  // namespace wendrift::modules::proxy
