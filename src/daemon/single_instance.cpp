#include "daemon/single_instance.hpp"

#include <unistd.h>

#include "rpctransport/rpctransport.hpp"

namespace wendrift::daemon {

using namespace std::chrono_literals;

async::Task<bool> probe(const std::string& address) {
  try {
    auto sock = co_await rpctransport::dial(address, 500ms);
    boost::system::error_code ec;
    sock.close(ec);
    co_return true;
  } catch (const std::exception&) {
    co_return false;
  }
}

async::Task<void> acquireLock(const std::string& address, const std::string& socketPath) {
  bool running = co_await probe(address);
  if (running) throw Error(kErrDaemonRunning);
  ::unlink(socketPath.c_str());
}

}  // namespace wendrift::daemon
