#pragma once
// Thin RAII and read-back helpers over OpenSSL's X.509 types, shared by the
// generator and the module.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/error.hpp"

namespace wendrift::modules::certificates {

inline constexpr Sentinel kErrInvalidPEM{"Invalid PEM data"};

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BNFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using BNPtr = std::unique_ptr<BIGNUM, BNFree>;

// An Error "<what>: <OpenSSL's reason>", draining OpenSSL's error queue.
Error opensslError(std::string_view what);

// The DER bytes of the first PEM block of any type; kErrInvalidPEM when none.
std::string firstPEMBlock(std::string_view pem);
X509Ptr parseCertificateDER(std::string_view der);
KeyPtr parsePKCS1KeyDER(std::string_view der);
// The first PEM block parsed as one X.509 certificate.
inline X509Ptr parseCertificatePEM(std::string_view pem) { return parseCertificateDER(firstPEMBlock(pem)); }
// The first PEM block parsed as a PKCS #1 RSA private key.
inline KeyPtr parsePKCS1KeyPEM(std::string_view pem) { return parsePKCS1KeyDER(firstPEMBlock(pem)); }

std::string certificateToPEM(X509* cert);
// PKCS #1, PEM type "RSA PRIVATE KEY".
std::string keyToPKCS1PEM(EVP_PKEY* key);

using SystemTime = std::chrono::system_clock::time_point;
SystemTime notBefore(const X509* cert);
SystemTime notAfter(const X509* cert);

// Lower-case hexadecimal without leading zeros ("0" for zero).
std::string serialHex(const X509* cert);
// SHA-256 of the DER form: upper-case hex byte pairs joined by ":".
std::string fingerprintSHA256(X509* cert);
// The text values of one name attribute, in order.
std::vector<std::string> nameEntries(const X509_NAME* name, int nid);

// True when key is the private half of cert's public key.
bool keyMatches(X509* cert, EVP_PKEY* key);
// True when cert's signature verifies with issuer's public key.
bool signedBy(X509* cert, X509* issuer);

}  // namespace wendrift::modules::certificates
