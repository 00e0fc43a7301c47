#pragma once
// The local authority's issuing: a self-signed root and server certificates
// signed by it. Blocking (RSA key generation): callers run it on a pool.

#include <chrono>
#include <string>
#include <string_view>

#include "modules/certificates/x509.hpp"

namespace wendrift::modules::certificates {

struct RootCA {
  std::string certPEM;
  std::string keyPEM;
};

struct ServerCert {
  std::string certPEM;
  std::string keyPEM;
};

inline constexpr std::chrono::hours kRootLifetime{3650 * 24};
inline constexpr std::chrono::hours kServerLifetime{365 * 24};

RootCA generateRootCA();
// A certificate for name and "*." + name, valid from a day ago for lifetime.
ServerCert generateServerCert(const std::string& name, std::string_view rootCertPEM, std::string_view rootKeyPEM,
                              std::chrono::seconds lifetime = kServerLifetime);

struct ParsedRoot {
  X509Ptr cert;
  KeyPtr key;
};
// Neither expiry nor whether the key belongs to the certificate is checked.
ParsedRoot parseRootCA(std::string_view certPEM, std::string_view keyPEM);

// Uniform in [0, 2^128), from the cryptographic random source.
BNPtr randomSerial();

}  // namespace wendrift::modules::certificates
