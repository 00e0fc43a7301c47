#include <string>
#include <vector>

#include <gnutls/gnutls.h>

#include "cli/dispatch.hpp"

// GnuTLS starts itself (and p11-kit) when it loads unless told not to; QUIC
// starts it on first use instead, so a process that dials no edge pays nothing.
extern "C" {
GNUTLS_SKIP_GLOBAL_INIT
}

int main(int argc, char** argv) { return wendrift::cli::run(std::vector<std::string>(argv + 1, argv + argc)); }
