/*
 * Builds a throw-away certificate set with OpenSSL: a self-signed CA, a server certificate signed
 * by it, and a second CA that signs nothing. The constructor does everything in one pass: it makes
 * the directory, keys and certificates in memory, then writes four PEM files under the names the
 * header's accessors build. The CA keys are never written, so no further certificate can be issued
 * once the constructor returns. A failed check throws.
 */
#include "fakes/edge/test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace wendrift::fakes {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

Key newKey() {
  Key k(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(k != nullptr, "key generation");
  return k;
}

// The context carries both certificates because some values are computed from them: "hash" digests
// the subject's public key, so the key must be set before this runs. X509_add_ext stores a copy,
// which leaves ext to be freed here.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial) {
  Cert c(X509_new(), X509_free);
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // Starting an hour in the past keeps a slightly slow clock from rejecting the certificate as not
  // yet valid.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 7 * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Without an issuer the certificate names itself, as a root does.
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  return c;
}

// The signature covers the extensions, so this comes after the last addExt. X509_sign returns the
// signature's length, or 0 on failure.
void sign(X509* cert, EVP_PKEY* key) { check(X509_sign(cert, key, EVP_sha256()) > 0, "signing"); }

void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open output");
  bool ok = cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  check(ok, "write PEM");
}

Cert makeCa(EVP_PKEY* key, const char* cn) {
  Cert ca = makeCert(key, cn, nullptr, key, 1);
  addExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  sign(ca.get(), key);
  return ca;
}

}  // namespace

TestCertificates::TestCertificates(std::vector<std::string> dnsNames, std::vector<std::string> ipAddresses) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "wendrift-certs-XXXXXX").string();
  // mkdtemp replaces the X's inside tmpl, so dir_ can be taken only afterwards.
  check(mkdtemp(tmpl.data()) != nullptr, "temporary directory");
  dir_ = tmpl;

  Key caKey = newKey();
  // Named apart from the fake backend's CA: in one trust file, OpenSSL finds
  // an issuer by its name and would check this edge against the other key.
  Cert ca = makeCa(caKey.get(), "wendrift test edge CA");
  Key serverKey = newKey();
  Cert server = makeCert(serverKey.get(), "wendrift test edge", ca.get(), caKey.get(), 2);
  std::string san;
  for (const auto& d : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  addExt(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExt(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  addExt(server.get(), ca.get(), NID_subject_alt_name, san.c_str());
  sign(server.get(), caKey.get());

  Key otherKey = newKey();
  Cert other = makeCa(otherKey.get(), "unrelated test CA");

  writePem(caFile(), ca.get(), nullptr);
  writePem(certFile(), server.get(), nullptr);
  writePem(keyFile(), nullptr, serverKey.get());
  writePem(otherCaFile(), other.get(), nullptr);
}

TestCertificates::~TestCertificates() {
  // With an error code, remove_all reports a failed removal there instead of throwing from the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace wendrift::fakes
