#pragma once
// How a backend failure shows on an endpoint: message, machine code and
// whether it blocks restarts.

#include <exception>
#include <string>

namespace wendrift::tunnel {

struct BackendErrorClass {
  std::string message;
  std::string code;  // empty when none
  bool fatal = false;
};

BackendErrorClass classifyBackendError(const std::exception& e);

}  // namespace wendrift::tunnel
