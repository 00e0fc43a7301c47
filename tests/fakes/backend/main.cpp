// Runs the fake backend until interrupted, printing its URL and CA file.
#include <csignal>
#include <cstdio>

#include <unistd.h>

#include "fakes/backend/fake_backend.hpp"

int main() {
  wendrift::fakes::FakeBackend backend;
  std::printf("WENDRIFT_BACKEND_URL=%s\nWENDRIFT_CA_FILE=%s\n", backend.baseURL().c_str(), backend.caFile().c_str());
  std::fflush(stdout);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
