/*
 * Exercises the certificate generator by reading its PEM output back through OpenSSL and comparing
 * names, dates, extensions, keys and signatures with what a TLS client needs. One root is made for
 * the whole suite and shared, because RSA key generation is slow; the tests only read it.
 * extensionsOf gathers a certificate's extensions into plain values, while verifiesFor runs a real
 * chain and host check. The remaining tests cover literal names, random serials and the errors of
 * root parsing.
 */
#include "modules/certificates/generate.hpp"

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <gtest/gtest.h>

#include <set>

#include "modules/certificates/verify_test_helpers.hpp"

namespace wendrift::modules::certificates {
namespace {

using namespace std::chrono_literals;
using testing::pemType;
using testing::verifiesFor;

// The defaults stand for a certificate without the extension, except for the two usage masks,
// which extensionsOf overwrites in every case.
struct Extensions {
  bool basicConstraintsCritical = false;
  bool isCA = false;
  long pathLen = -1;  // -1: absent
  bool hasBasicConstraints = false;
  uint32_t keyUsage = 0;
  bool keyUsageCritical = false;
  bool hasExtendedKeyUsage = false;
  uint32_t extendedKeyUsage = 0;
  std::vector<std::string> dnsNames;
  int otherNames = 0;
};

// X509_get_ext_d2i returns a decoded structure that the caller owns, so each one is freed here;
// dnsNames holds copies and outlives them.
Extensions extensionsOf(X509* cert) {
  Extensions e;
  // Each lookup that is given crit rewrites it: 1 for critical, 0 for not critical, negative when
  // the extension is absent or repeated. Hence the comparisons with 1.
  int crit = 0;
  if (auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_basic_constraints, &crit, nullptr))) {
    e.hasBasicConstraints = true;
    e.basicConstraintsCritical = crit == 1;
    e.isCA = bc->ca != 0;
    if (bc->pathlen) e.pathLen = ASN1_INTEGER_get(bc->pathlen);
    BASIC_CONSTRAINTS_free(bc);
  }
  if (auto* ku = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(cert, NID_key_usage, &crit, nullptr))) {
    e.keyUsageCritical = crit == 1;
    ASN1_BIT_STRING_free(ku);
  }
  // OpenSSL reports an absent usage extension as all bits set, not as 0, so presence of the
  // extended usage is looked up separately below.
  e.keyUsage = X509_get_key_usage(cert);
  e.hasExtendedKeyUsage = X509_get_ext_by_NID(cert, NID_ext_key_usage, -1) >= 0;
  e.extendedKeyUsage = X509_get_extended_key_usage(cert);
  if (auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr))) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
      // Entries of other kinds, such as IP addresses, are only counted, which lets a test demand
      // that there are none.
      if (g->type == GEN_DNS)
        e.dnsNames.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                                static_cast<size_t>(ASN1_STRING_length(g->d.dNSName)));
      else
        ++e.otherNames;
    }
    GENERAL_NAMES_free(names);
  }
  return e;
}

// Positive for a moment in the past and negative for one ahead, so the tests negate it to get the
// time left until expiry.
std::chrono::seconds since(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - t);
}

class GenerateTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite; the matching teardown deletes the root after the
  // last one.
  static void SetUpTestSuite() { root = new RootCA(generateRootCA()); }
  static void TearDownTestSuite() { delete root; }
  static RootCA* root;
};
RootCA* GenerateTest::root = nullptr;

TEST_F(GenerateTest, RootIsASelfSignedAuthorityThatMayIssueNoIntermediate) {
  EXPECT_EQ(pemType(root->certPEM), "CERTIFICATE");
  EXPECT_EQ(pemType(root->keyPEM), "RSA PRIVATE KEY");
  auto parsed = parseRootCA(root->certPEM, root->keyPEM);
  X509* cert = parsed.cert.get();
  EXPECT_EQ(EVP_PKEY_get_bits(parsed.key.get()), 2048);
  EXPECT_EQ(EVP_PKEY_get_base_id(parsed.key.get()), EVP_PKEY_RSA);
  EXPECT_TRUE(keyMatches(cert, parsed.key.get()));
  // The certificate's own public key verifies its signature. Together with the equal subject and
  // issuer names below, this makes it self-signed.
  EXPECT_TRUE(signedBy(cert, cert));
  EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);

  const X509_NAME* subject = X509_get_subject_name(cert);
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert)), 0);
  EXPECT_EQ(nameEntries(subject, NID_commonName), std::vector<std::string>{"Wendrift"});
  EXPECT_EQ(nameEntries(subject, NID_organizationName), std::vector<std::string>{"Wendrift"});
  EXPECT_EQ(nameEntries(subject, NID_organizationalUnitName),
            std::vector<std::string>{"Local development certificates"});
  EXPECT_EQ(nameEntries(subject, NID_countryName), std::vector<std::string>{"US"});

  // The start lies 24 hours back. The 120 seconds of slack cover the time between generation and
  // this check.
  EXPECT_NEAR(since(notBefore(cert)).count(), 24 * 3600, 120);
  // The lifetime counts from now, not from the backdated start: counting from there would be 86400
  // seconds short and fail the 120 second tolerance.
  EXPECT_NEAR(-since(notAfter(cert)).count(), std::chrono::seconds(kRootLifetime).count(), 120);

  auto e = extensionsOf(cert);
  EXPECT_TRUE(e.hasBasicConstraints);
  EXPECT_TRUE(e.basicConstraintsCritical);
  EXPECT_TRUE(e.isCA);
  // Path length 0 lets the root sign server certificates but allows no further authority beneath
  // it.
  EXPECT_EQ(e.pathLen, 0);
  EXPECT_EQ(e.keyUsage, static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_TRUE(e.keyUsageCritical);
  EXPECT_FALSE(e.hasExtendedKeyUsage);
  EXPECT_TRUE(e.dnsNames.empty());
}

TEST_F(GenerateTest, ServerCertificateCoversItsNameAndOneLabelBelowAndChainsToTheRoot) {
  ServerCert sc = generateServerCert("app.local", root->certPEM, root->keyPEM);
  EXPECT_EQ(pemType(sc.certPEM), "CERTIFICATE");
  EXPECT_EQ(pemType(sc.keyPEM), "RSA PRIVATE KEY");
  X509Ptr cert = parseCertificatePEM(sc.certPEM);
  KeyPtr key = parsePKCS1KeyPEM(sc.keyPEM);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
  EXPECT_TRUE(keyMatches(cert.get(), key.get()));

  const X509_NAME* subject = X509_get_subject_name(cert.get());
  EXPECT_EQ(nameEntries(subject, NID_commonName), std::vector<std::string>{"app.local"});
  EXPECT_EQ(nameEntries(subject, NID_organizationName), std::vector<std::string>{"app.local"});
  EXPECT_EQ(nameEntries(subject, NID_countryName), std::vector<std::string>{"US"});
  EXPECT_TRUE(nameEntries(subject, NID_organizationalUnitName).empty());
  X509Ptr rootCert = parseCertificatePEM(root->certPEM);
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(rootCert.get())), 0);
  EXPECT_NEAR(since(notBefore(cert.get())).count(), 24 * 3600, 120);
  EXPECT_NEAR(-since(notAfter(cert.get())).count(), std::chrono::seconds(kServerLifetime).count(), 120);

  auto e = extensionsOf(cert.get());
  // With no basic constraints and no certificate-signing usage, the server certificate cannot act
  // as an authority itself.
  EXPECT_FALSE(e.hasBasicConstraints);
  EXPECT_EQ(e.keyUsage, static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_TRUE(e.hasExtendedKeyUsage);
  EXPECT_EQ(e.extendedKeyUsage, static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(e.dnsNames, (std::vector<std::string>{"app.local", "*.app.local"}));
  EXPECT_EQ(e.otherNames, 0);

  struct Case {
    std::string host;
    bool ok;
  };
  // A wildcard stands for exactly one label: *.app.local covers api.app.local but not
  // a.b.app.local, and app.local itself matches only through its own entry.
  for (const auto& c : std::vector<Case>{
           {"app.local", true}, {"api.app.local", true}, {"a.b.app.local", false}, {"other.local", false}})
    EXPECT_EQ(verifiesFor(sc.certPEM, root->certPEM, c.host), c.ok) << c.host;
  // The second root bears the same subject name but another key, so the refusal shows that the
  // signature decides and not the issuer's name.
  RootCA otherRoot = generateRootCA();
  EXPECT_FALSE(verifiesFor(sc.certPEM, otherRoot.certPEM, "app.local"));
}

TEST_F(GenerateTest, NamesAreTakenLiterallyAndMayBeLongerThanSixtyFourBytes) {
  // 70 + 18 = 88 bytes, above the 64 that X.509 sets as the upper bound for a common name. The
  // name must still arrive whole in the subject.
  std::string longHost = std::string(70, 'a') + ".preview.app.local";
  ServerCert sc = generateServerCert(longHost, root->certPEM, root->keyPEM);
  X509Ptr cert = parseCertificatePEM(sc.certPEM);
  EXPECT_EQ(nameEntries(X509_get_subject_name(cert.get()), NID_commonName), std::vector<std::string>{longHost});
  EXPECT_TRUE(verifiesFor(sc.certPEM, root->certPEM, "x." + longHost));

  // A comma must not open a second name.
  ServerCert odd = generateServerCert("a.local,DNS:evil.com", root->certPEM, root->keyPEM);
  X509Ptr oddCert = parseCertificatePEM(odd.certPEM);
  // OpenSSL's text syntax for extensions separates entries at commas. Here the list must hold just
  // two entries, the literal text and the same text after "*.".
  EXPECT_EQ(extensionsOf(oddCert.get()).dnsNames,
            (std::vector<std::string>{"a.local,DNS:evil.com", "*.a.local,DNS:evil.com"}));
}

TEST_F(GenerateTest, SerialsAreRandomAndBelowTwoToThe128) {
  std::set<std::string> seen;
  // With 2^128 possible values, a repeat among 64 draws is practically impossible unless the
  // source is not random.
  for (int i = 0; i < 64; ++i) {
    BNPtr s = randomSerial();
    // At most 128 significant bits is the same as a value below 2^128.
    EXPECT_LE(BN_num_bits(s.get()), 128);
    EXPECT_FALSE(BN_is_negative(s.get()));
    // BN_bn2hex allocates the text; the set keeps its own copy, so the buffer can be freed at
    // once.
    char* hex = BN_bn2hex(s.get());
    seen.insert(hex);
    OPENSSL_free(hex);
  }
  EXPECT_EQ(seen.size(), 64u);
  X509Ptr a = parseCertificatePEM(generateServerCert("a.local", root->certPEM, root->keyPEM).certPEM);
  EXPECT_NE(serialHex(a.get()), serialHex(parseCertificatePEM(root->certPEM).get()));
}

// Two kinds of failure are told apart: input without a PEM block gives kErrInvalidPEM, while a
// block whose content does not parse gives a different Error.
TEST_F(GenerateTest, RootParsingNamesTheFault) {
  std::string pkcs8;
  {
    KeyPtr k = parsePKCS1KeyPEM(root->keyPEM);
    // The same key in PKCS #8 form: a PEM block, but not PKCS #1.
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, k.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // BIO_get_mem_data only lends the buffer, so the bytes are copied before BIO_free releases it.
    pkcs8.assign(data, static_cast<size_t>(n));
    BIO_free(bio);
  }
  struct Case {
    std::string name, cert, key;
    bool invalidPEM;
  };
  // The framing and base64 are well formed, so the failure comes from the X.509 parser and not
  // from the search for a block.
  std::string garbageBlock = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // In the last row the key is a readable PEM block. The block type is not compared, so the row
  // fails in certificate parsing and is not invalid PEM.
  for (const auto& c : std::vector<Case>{
           {"no cert block", "garbage", root->keyPEM, true},
           {"no key block", root->certPEM, "", true},
           {"cert block is not X.509", garbageBlock, root->keyPEM, false},
           {"key block is not PKCS #1", root->certPEM, pkcs8, false},
           {"key where the cert belongs", root->keyPEM, root->keyPEM, false},
       }) {
    try {
      parseRootCA(c.cert, c.key);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const Error& e) {
      EXPECT_EQ(is(e, kErrInvalidPEM), c.invalidPEM) << c.name << ": " << e.what();
      // Only the sentinel has a fixed text; the other messages can carry OpenSSL's own reason.
      if (c.invalidPEM) {
        EXPECT_STREQ(e.what(), "Invalid PEM data");
      }
    }
  }
  // Issuing under a root that does not parse must throw as well, instead of returning a
  // certificate.
  EXPECT_THROW(generateServerCert("a.local", garbageBlock, root->keyPEM), Error);
}

}  // namespace
}  // namespace wendrift::modules::certificates
