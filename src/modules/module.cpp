#include "modules/module.hpp"

#include <fmt/format.h>

#include "base/error.hpp"

namespace wendrift::modules {

std::string unknownMethodMessage(std::string_view method) { return fmt::format("Unknown method: {}", method); }

void throwUnknownMethod(std::string_view method) { throw Error(unknownMethodMessage(method)); }

void throwInvalidParams(const std::exception& cause) { throw Error::wrap("Invalid params", cause); }

}  // namespace wendrift::modules
