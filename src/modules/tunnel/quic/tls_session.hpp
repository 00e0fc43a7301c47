#pragma once
// GnuTLS sessions set up for QUIC: TLS 1.3 only, ALPN, and (on the client)
// SNI and certificate verification against the system store plus an
// optional extra CA file.

#include <memory>
#include <string>

#include <gnutls/gnutls.h>

namespace wendrift::tunnel::quic {

inline constexpr const char* kAlpn = "tunnel";

// Owns one session and the credentials it uses.
class TlsSession {
 public:
  TlsSession(gnutls_session_t session, gnutls_certificate_credentials_t cred) : session_(session), cred_(cred) {}
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;
  gnutls_session_t get() const { return session_; }
  // The protocol the handshake settled on, empty when none.
  std::string negotiatedAlpn() const;
  // Why certificate verification failed, empty when it did not.
  std::string verificationFailure() const;
  // Checks the peer's certificate for `host` during the handshake. GnuTLS
  // keeps the pointer, so the session holds the name.
  void verifyPeerAs(std::string host);

 private:
  gnutls_session_t session_;
  gnutls_certificate_credentials_t cred_;
  std::string verifyHost_;
};

struct ClientTlsOptions {
  std::string serverName;
  bool verify = true;   // off only in development mode
  std::string caFile;   // extra trust anchors (PEM), empty for none
};

// Throws Error when the credentials or the session cannot be set up.
std::unique_ptr<TlsSession> makeClientTlsSession(const ClientTlsOptions& opts);

struct ServerTlsOptions {
  std::string certFile;
  std::string keyFile;
  std::string alpn = kAlpn;
};

std::unique_ptr<TlsSession> makeServerTlsSession(const ServerTlsOptions& opts);

}  // namespace wendrift::tunnel::quic
