/*
 * Converts between PEM text, DER bytes and OpenSSL's certificate and key objects, and reads names,
 * dates, serials and fingerprints back out. PEM input passes through firstPEMBlock to the DER
 * parsers, which refuse bytes left over after the object. PEM output is written to a memory BIO
 * and copied into a string. OpenSSL's per-thread error queue is shared by all of this:
 * opensslError turns its newest entry into a message and empties it, and the yes-or-no checks
 * empty it too.
 */
#include "modules/certificates/x509.hpp"

#include <ctime>

#include <openssl/asn1.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <fmt/format.h>

namespace wendrift::modules::certificates {

namespace {

struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr memoryBio() {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) throw opensslError("allocating buffer");
  return bio;
}

// The BIO keeps ownership of data, so the bytes are copied while it is still alive.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// A missing or unreadable time becomes the default time_point, the clock's epoch. timegm reads the
// fields as UTC, where mktime would apply the local time zone.
SystemTime toSystemTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// RSAPrivateKey is SEQUENCE { version INTEGER, modulus INTEGER, ... };
// PKCS #8 has an AlgorithmIdentifier SEQUENCE second.
bool hasPKCS1Shape(std::string_view der) {
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  long left = static_cast<long>(der.size());
  long len = 0;
  int tag = 0, cls = 0;
  // ASN1_get_object sets bit 0x80 on a malformed header. Otherwise it moves p past the header and
  // puts the content length in len.
  if (ASN1_get_object(&p, &len, &tag, &cls, left) & 0x80 || tag != V_ASN1_SEQUENCE) return false;
  // From here left counts the bytes inside the outer SEQUENCE, measured from start.
  left = len;
  const unsigned char* start = p;
  if (ASN1_get_object(&p, &len, &tag, &cls, left) & 0x80 || tag != V_ASN1_INTEGER) return false;
  // Skips the version's content, after which left drops by header and content together. A version
  // encoded as 02 01 00 takes 3 bytes, leaving p on the second element's tag.
  p += len;
  left -= static_cast<long>(p - start);
  if (left <= 0) return false;
  return !(ASN1_get_object(&p, &len, &tag, &cls, left) & 0x80) && tag == V_ASN1_INTEGER && cls == V_ASN1_UNIVERSAL;
}

}  // namespace

Error opensslError(std::string_view what) {
  unsigned long code = ERR_peek_last_error();
  std::string reason;
  if (code != 0) {
    const char* r = ERR_reason_error_string(code);
    // A code without a registered text still shows up, as its number.
    reason = r ? r : fmt::format("error {:#x}", code);
  }
  // Entries left behind could be taken for the reason of a later failure on the same thread.
  ERR_clear_error();
  if (reason.empty()) return Error(std::string(what));
  return Error(fmt::format("{}: {}", what, reason));
}

std::string firstPEMBlock(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw opensslError("allocating buffer");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // The three buffers are handed over only on success, so the failure path has nothing to free.
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    throw Error(kErrInvalidPEM);
  }
  // The block type in name is not examined: a key block gets through here and fails later in the
  // certificate parser.
  std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return der;
}

X509Ptr parseCertificateDER(std::string_view der) {
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) throw opensslError("x509: parsing certificate");
  // d2i_X509 moves p past what it consumed, so any other position than the end means extra bytes.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
    throw Error("x509: trailing data");
  return cert;
}

KeyPtr parsePKCS1KeyDER(std::string_view der) {
  // OpenSSL's decoders also take PKCS #8 here, so the form is checked first.
  if (!hasPKCS1Shape(der)) throw Error("x509: not a PKCS #1 RSA private key");
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* dctx =
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (!dctx) throw opensslError("x509: parsing PKCS #1 key");
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t left = der.size();
  int ok = OSSL_DECODER_from_data(dctx, &p, &left);
  OSSL_DECODER_CTX_free(dctx);
  // Ownership is taken before the checks, so a key decoded ahead of trailing data is freed when
  // they throw.
  KeyPtr owned(key);
  if (ok != 1 || !owned) throw opensslError("x509: parsing PKCS #1 key");
  if (left != 0) throw Error("x509: trailing data after PKCS #1 key");
  return owned;
}

std::string certificateToPEM(X509* cert) {
  auto bio = memoryBio();
  if (PEM_write_bio_X509(bio.get(), cert) != 1) throw opensslError("encoding certificate");
  return bioText(bio.get());
}

std::string keyToPKCS1PEM(EVP_PKEY* key) {
  auto bio = memoryBio();
  // The traditional form of an RSA key is PKCS #1; PEM_write_bio_PrivateKey would give PKCS #8,
  // which parsePKCS1KeyDER refuses.
  if (PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw opensslError("encoding private key");
  return bioText(bio.get());
}

SystemTime notBefore(const X509* cert) { return toSystemTime(X509_get0_notBefore(cert)); }
SystemTime notAfter(const X509* cert) { return toSystemTime(X509_get0_notAfter(cert)); }

std::string serialHex(const X509* cert) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  if (!serial) return "<nil>";
  BNPtr bn(ASN1_INTEGER_to_BN(serial, nullptr));
  if (!bn) return "<nil>";
  char* hex = BN_bn2hex(bn.get());
  if (!hex) return "<nil>";
  std::string s(hex);
  OPENSSL_free(hex);
  // The sign is set aside so that the zeros behind it can be stripped. BN_bn2hex writes whole
  // bytes in upper case, so 0A3F becomes a3f.
  bool negative = !s.empty() && s[0] == '-';
  if (negative) s.erase(0, 1);
  auto first = s.find_first_not_of('0');
  s = first == std::string::npos ? "0" : s.substr(first);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return negative ? "-" + s : s;
}

std::string fingerprintSHA256(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, EVP_sha256(), md, &n) != 1) throw opensslError("hashing certificate");
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // The separator goes before each byte except the first, so 32 bytes give 64 digits and 31
    // colons.
    if (i) out += ':';
    out += fmt::format("{:02X}", md[i]);
  }
  return out;
}

std::vector<std::string> nameEntries(const X509_NAME* name, int nid) {
  std::vector<std::string> out;
  // The search resumes after the index it is given, so -1 starts at the first entry and a negative
  // result ends the loop.
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0; i = X509_NAME_get_index_by_NID(name, nid, i)) {
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, data);
    // A value that cannot be converted to UTF-8 is left out, so the result may be shorter than the
    // number of entries.
    if (len < 0) continue;
    out.emplace_back(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
  }
  return out;
}

bool keyMatches(X509* cert, EVP_PKEY* key) {
  bool ok = X509_check_private_key(cert, key) == 1;
  // A mismatch is an ordinary answer here, yet OpenSSL queues an error for it.
  ERR_clear_error();
  return ok;
}

// Checks the signature alone, not names, dates or authority flags. pub is borrowed from issuer and
// must not be freed; an unusable key gives false.
bool signedBy(X509* cert, X509* issuer) {
  EVP_PKEY* pub = X509_get0_pubkey(issuer);
  bool ok = pub && X509_verify(cert, pub) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace wendrift::modules::certificates
