#pragma once
// A data stream as one side of a splice: an Asio stream that the splice can
// close, or end in one direction.

#include <memory>

#include "modules/tunnel/transport/transport.hpp"

namespace wendrift::tunnel::forwarder {

class VisitorStream : public AsyncStream {
 public:
  explicit VisitorStream(std::shared_ptr<Stream> s) : AsyncStream(std::move(s)) {}
  void close() { stream().close(); }
  void closeWrite() { stream().closeWrite(); }
};

}  // namespace wendrift::tunnel::forwarder
