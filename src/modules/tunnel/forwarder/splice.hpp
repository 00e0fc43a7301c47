#pragma once
// Copies bytes both ways between a data stream and a target connection.

#include <cstdint>
#include <memory>
#include <string>

#include "modules/tunnel/forwarder/target_pool.hpp"
#include "modules/tunnel/transport/transport.hpp"

namespace wendrift::tunnel::forwarder {

struct SpliceCounts {
  std::int64_t toTarget = 0;
  std::int64_t toVisitor = 0;
};

struct SpliceOptions {
  // When one side ends its direction cleanly, end the same direction on the
  // other side and keep copying the reverse one; otherwise the first end
  // closes both.
  bool halfClose = false;
  // Bytes already read from either side, sent before anything else.
  std::string toTargetFirst;
  std::string toVisitorFirst;
};

// Returns once both directions have ended; both ends are closed then.
Task<SpliceCounts> splice(std::shared_ptr<Stream> stream, TargetConnection& target, SpliceOptions opts);

}  // namespace wendrift::tunnel::forwarder
