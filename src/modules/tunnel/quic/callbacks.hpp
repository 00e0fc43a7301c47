#pragma once
// The ngtcp2 callback table of a Connection.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

namespace wendrift::tunnel::quic {

struct Callbacks {
  static ngtcp2_callbacks table(bool server);
  // Takes the TLS secrets in place of ngtcp2's own function for them: it
  // installs the keys the same way and hands the 1-RTT keys to the
  // connection's PacketProtection.
  static gnutls_handshake_secret_func secretFunction();
  // Nanoseconds on the steady clock, the time base of every ngtcp2 call.
  static ngtcp2_tstamp now();
};

}  // namespace wendrift::tunnel::quic
