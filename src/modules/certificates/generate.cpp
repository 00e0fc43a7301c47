/*
 * Makes RSA keys and X.509 certificates with OpenSSL: a self-signed root, and server certificates
 * signed by it. Both follow one path: create a key, start a certificate with serial, validity and
 * public key, add names and extensions, sign, and encode the pair as PEM. Signing comes last
 * because the signature covers everything set before it. The root is passed in as PEM text and
 * parsed on each issue, so no state is kept between calls.
 */
#include "modules/certificates/generate.hpp"

#include <ctime>

#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace wendrift::modules::certificates {

namespace {

constexpr int kKeyBits = 2048;
// Taken off the start only, so a client whose clock runs up to a day behind still accepts a new
// certificate.
constexpr std::chrono::hours kBackdate{24};

KeyPtr newRSAKey() {
  KeyPtr key(EVP_RSA_gen(kKeyBits));
  if (!key) throw opensslError("generating RSA key");
  return key;
}

// Tests for the character set of ASN.1 PrintableString. An underscore is not in it, so
// "my-app_1.test" is stored as UTF-8.
bool printable(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view(" '()+,-./:=?").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Set as typed strings, not through OpenSSL's length table: long host names
// exceed its 64-byte limit on common names.
void addName(X509_NAME* name, int nid, std::string_view value) {
  int type = printable(value) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
  // -1 and 0 append the entry as a component of its own, so the order of calls is the order of the
  // name.
  if (X509_NAME_add_entry_by_NID(name, nid, type, reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1)
    throw opensslError("building certificate name");
}

// The value is read as OpenSSL configuration syntax, so pass fixed text only. "hash" needs the
// public key of cert and "keyid" the key identifier of issuer, so both must be set beforehand.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw opensslError("building certificate extension");
  int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is freed whether or not the call succeeded.
  X509_EXTENSION_free(ext);
  if (ok != 1) throw opensslError("adding certificate extension");
}

// Built from GENERAL_NAMEs, so no character of the name is read as syntax.
void addDNSNames(X509* cert, const std::vector<std::string>& names) {
  GENERAL_NAMES* gens = sk_GENERAL_NAME_new_null();
  if (!gens) throw opensslError("building subject alternative names");
  bool ok = true;
  for (const auto& n : names) {
    GENERAL_NAME* gen = GENERAL_NAME_new();
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    if (!gen || !ia5 || ASN1_STRING_set(ia5, n.data(), static_cast<int>(n.size())) != 1) {
      // Neither object has an owner yet, so both are freed here; a null is fine for either call.
      GENERAL_NAME_free(gen);
      ASN1_IA5STRING_free(ia5);
      ok = false;
      break;
    }
    // Ownership moves from ia5 to gen and from gen to the list, so freeing the list releases them
    // all.
    GENERAL_NAME_set0_value(gen, GEN_DNS, ia5);
    sk_GENERAL_NAME_push(gens, gen);
  }
  ok = ok && X509_add1_ext_i2d(cert, NID_subject_alt_name, gens, 0, X509V3_ADD_APPEND) == 1;
  GENERAL_NAMES_free(gens);
  if (!ok) throw opensslError("adding subject alternative names");
}

// A version 3 certificate with a fresh serial, its key and validity set.
X509Ptr newCertificate(EVP_PKEY* key, std::chrono::seconds lifetime) {
  X509Ptr cert(X509_new());
  if (!cert) throw opensslError("allocating certificate");
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1) throw opensslError("setting version");
  BNPtr serial = randomSerial();
  if (!BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
    throw opensslError("setting serial number");
  // One clock reading serves both ends, which makes the span exactly the lifetime plus a day.
  std::time_t now = std::time(nullptr);
  auto secs = [](auto d) { return static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count()); };
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - secs(kBackdate)) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + secs(lifetime)))
    throw opensslError("setting validity");
  if (X509_set_pubkey(cert.get(), key) != 1) throw opensslError("setting public key");
  return cert;
}

void sign(X509* cert, EVP_PKEY* key) {
  // Success returns the signature's size, not 1, so only zero or less is a failure.
  if (X509_sign(cert, key, EVP_sha256()) <= 0) throw opensslError("signing certificate");
}

}  // namespace

// Read as an unsigned big-endian number, so it is never negative and has at most 32 hex digits.
BNPtr randomSerial() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw opensslError("reading random serial");
  BNPtr bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  if (!bn) throw opensslError("making serial");
  return bn;
}

RootCA generateRootCA() {
  KeyPtr key = newRSAKey();
  X509Ptr cert = newCertificate(key.get(), kRootLifetime);
  // Points into the certificate, so addName edits it in place and it must not be freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  addName(name, NID_countryName, "US");
  addName(name, NID_organizationName, "Wendrift");
  addName(name, NID_organizationalUnitName, "Local development certificates");
  addName(name, NID_commonName, "Wendrift");
  if (X509_set_issuer_name(cert.get(), name) != 1) throw opensslError("setting issuer");
  // A path length of 0 lets the root sign server certificates but no further authority beneath it.
  addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  sign(cert.get(), key.get());
  return {certificateToPEM(cert.get()), keyToPKCS1PEM(key.get())};
}

ServerCert generateServerCert(const std::string& name, std::string_view rootCertPEM, std::string_view rootKeyPEM,
                              std::chrono::seconds lifetime) {
  // Parsed before the key is made, so an unreadable root fails without the cost of generating one.
  ParsedRoot root = parseRootCA(rootCertPEM, rootKeyPEM);
  KeyPtr key = newRSAKey();
  X509Ptr cert = newCertificate(key.get(), lifetime);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  addName(subject, NID_countryName, "US");
  addName(subject, NID_organizationName, name);
  addName(subject, NID_commonName, name);
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(root.cert.get())) != 1)
    throw opensslError("setting issuer");
  // A wildcard stands for one label: "app.local" also covers "api.app.local" but not
  // "x.y.app.local", which needs a certificate of its own.
  addDNSNames(cert.get(), {name, "*." + name});
  addExtension(cert.get(), root.cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  addExtension(cert.get(), root.cert.get(), NID_ext_key_usage, "serverAuth");
  addExtension(cert.get(), root.cert.get(), NID_authority_key_identifier, "keyid");
  sign(cert.get(), root.key.get());
  return {certificateToPEM(cert.get()), keyToPKCS1PEM(key.get())};
}

// Throws if either text can't be parsed. It doesn't compare the two; keyMatches tells whether the
// key belongs to the certificate.
ParsedRoot parseRootCA(std::string_view certPEM, std::string_view keyPEM) {
  std::string certDER = firstPEMBlock(certPEM);
  std::string keyDER = firstPEMBlock(keyPEM);
  return {parseCertificateDER(certDER), parsePKCS1KeyDER(keyDER)};
}

}  // namespace wendrift::modules::certificates
