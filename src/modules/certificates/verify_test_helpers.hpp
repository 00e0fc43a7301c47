#pragma once
// What the tests check in certificates, through OpenSSL itself.

#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <string>

#include "modules/certificates/x509.hpp"

namespace wendrift::modules::certificates::testing {

// X509_verify_cert of certPEM for host as a TLS server, with root as the only anchor.
inline bool verifiesFor(const std::string& certPEM, const std::string& rootPEM, const std::string& host) {
  X509Ptr cert = parseCertificatePEM(certPEM);
  X509Ptr root = parseCertificatePEM(rootPEM);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert.get(), nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

inline std::string pemType(const std::string& pem) {
  auto begin = pem.find("-----BEGIN ");
  auto end = pem.find("-----", begin + 11);
  return pem.substr(begin + 11, end - begin - 11);
}

}  // namespace wendrift::modules::certificates::testing
