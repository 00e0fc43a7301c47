/*
 * Builds GnuTLS sessions for QUIC clients and servers and answers questions about a handshake's
 * outcome. Both factories follow one path: a Builder starts the library, credentials are allocated
 * and loaded, start() creates the session and attaches them, and release() passes both to a
 * TlsSession. A failure on the way throws Error, and the Builder frees what exists so far.
 * Credentials must come before start(), which hands them to the session.
 */
#include "modules/tunnel/quic/tls_session.hpp"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "base/error.hpp"

namespace wendrift::tunnel::quic {

namespace {

// QUIC requires TLS 1.3 and forbids its middlebox compatibility mode. Versions and ciphers are
// cleared first and then added back, so the library's defaults cannot bring in others.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM";

// Tests for negative values because some GnuTLS calls return a positive count on success, such as
// the number of certificates loaded.
void check(int rv, const char* what) {
  if (rv < 0) throw Error(fmt::format("{}: {}", what, gnutls_strerror(rv)));
}

bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

// The daemon's executable keeps GnuTLS from starting as it loads (an idle
// daemon makes no QUIC connection); it starts here on first use, and where
// it already started this only counts one more user.
void startLibrary() {
  // Runs once even with several threads; a failed result is kept, so every later call throws too.
  static const int rv = gnutls_global_init();
  check(rv, "TLS library");
}

// Takes ownership of the credentials as soon as they exist, so every
// failure below frees them.
struct Builder {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_session_t session = nullptr;
  Builder() { startLibrary(); }
  // The session goes first because it refers to the credentials.
  ~Builder() {
    if (session) gnutls_deinit(session);
    if (cred) gnutls_certificate_free_credentials(cred);
  }
  void start(unsigned flags, bool server) {
    // QUIC does not use TLS's EndOfEarlyData message, hence the extra flag.
    check(gnutls_init(&session, flags | GNUTLS_NO_END_OF_EARLY_DATA), "TLS session");
    check(gnutls_priority_set_direct(session, kPriority, nullptr), "TLS priorities");
    int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(session)
                    : ngtcp2_crypto_gnutls_configure_client_session(session);
    if (rv != 0) throw Error("TLS session: cannot configure QUIC");
    check(gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred), "TLS credentials");
  }
  void alpn(const std::string& proto, unsigned flags) {
    gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(proto.data())),
                     static_cast<unsigned>(proto.size())};
    check(gnutls_alpn_set_protocols(session, &d, 1, flags), "TLS ALPN");
  }
  std::unique_ptr<TlsSession> release() {
    // The members are cleared after the new object exists; if creating it throws, the Builder
    // still owns both and frees them.
    auto s = std::make_unique<TlsSession>(session, cred);
    session = nullptr;
    cred = nullptr;
    return s;
  }
};

}  // namespace

TlsSession::~TlsSession() {
  gnutls_deinit(session_);
  gnutls_certificate_free_credentials(cred_);
}

std::string TlsSession::negotiatedAlpn() const {
  gnutls_datum_t d{};
  // GnuTLS keeps the memory d points to, so the name is copied out.
  if (gnutls_alpn_get_selected_protocol(session_, &d) != 0) return {};
  return std::string(reinterpret_cast<const char*>(d.data), d.size);
}

std::string TlsSession::verificationFailure() const {
  unsigned status = gnutls_session_get_verify_cert_status(session_);
  if (status == 0) return {};
  gnutls_datum_t out{};
  // On success GnuTLS allocates the text, which must be released with gnutls_free() after copying.
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) < 0)
    return "certificate verification failed";
  std::string text(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return text;
}

void TlsSession::verifyPeerAs(std::string host) {
  // Store first, then pass the pointer: it refers to the member's own characters, which stay put
  // because a TlsSession can be neither copied nor moved.
  verifyHost_ = std::move(host);
  gnutls_session_set_verify_cert(session_, verifyHost_.c_str(), 0);
}

std::unique_ptr<TlsSession> makeClientTlsSession(const ClientTlsOptions& opts) {
  Builder b;
  check(gnutls_certificate_allocate_credentials(&b.cred), "TLS credentials");
  if (opts.verify) {
    check(gnutls_certificate_set_x509_system_trust(b.cred), "Load system trust store");
    if (!opts.caFile.empty())
      check(gnutls_certificate_set_x509_trust_file(b.cred, opts.caFile.c_str(), GNUTLS_X509_FMT_PEM),
            fmt::format("Load CA file {}", opts.caFile).c_str());
  }
  b.start(GNUTLS_CLIENT, false);
  b.alpn(kAlpn, 0);
  // SNI carries host names only, never address literals.
  if (!opts.serverName.empty() && !isIpLiteral(opts.serverName))
    check(gnutls_server_name_set(b.session, GNUTLS_NAME_DNS, opts.serverName.data(), opts.serverName.size()),
          "TLS server name");
  auto session = b.release();
  // Done after release() because the host name has to live in the TlsSession, not in the Builder.
  if (opts.verify) session->verifyPeerAs(opts.serverName);
  return session;
}

std::unique_ptr<TlsSession> makeServerTlsSession(const ServerTlsOptions& opts) {
  Builder b;
  check(gnutls_certificate_allocate_credentials(&b.cred), "TLS credentials");
  check(gnutls_certificate_set_x509_key_file(b.cred, opts.certFile.c_str(), opts.keyFile.c_str(), GNUTLS_X509_FMT_PEM),
        "Load certificate");
  b.start(GNUTLS_SERVER, true);
  // With the mandatory flag the handshake fails if the client offers no matching protocol.
  b.alpn(opts.alpn, GNUTLS_ALPN_MANDATORY);
  // Clients are not asked for a certificate.
  gnutls_certificate_server_set_request(b.session, GNUTLS_CERT_IGNORE);
  return b.release();
}

}  // namespace wendrift::tunnel::quic
