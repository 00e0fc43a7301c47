#pragma once
// The ngtcp2 callback table of a Connection.

#include <ngtcp2/ngtcp2.h>

namespace wendrift::tunnel::quic {

struct Callbacks {
  static ngtcp2_callbacks table(bool server);
  // Nanoseconds on the steady clock, the time base of every ngtcp2 call.
  static ngtcp2_tstamp now();
};

}  // namespace wendrift::tunnel::quic
