#pragma once
// Loopback ports for tests that must name a port before anything binds it.

namespace wendrift::testing {

// A loopback port nothing listens on at the moment of the call.
int unusedLoopbackPort();

}  // namespace wendrift::testing
