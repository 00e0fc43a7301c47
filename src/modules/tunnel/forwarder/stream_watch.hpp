#pragma once
// Ends an exchange's pending I/O once its data stream's context ends: the
// target connection and the stream are closed on the exchange's executor,
// which completes whatever waits on either. One hook per exchange, instead
// of a timer and a parallel wait around each step.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "base/context.hpp"
#include "modules/tunnel/transport/transport.hpp"

namespace wendrift::forwarding {
class TargetConnection;
}

namespace wendrift::tunnel::forwarder {

// Every call is made on the executor given to the constructor.
class StreamWatch {
 public:
  StreamWatch(std::shared_ptr<Stream> stream, boost::asio::any_io_executor ex);
  ~StreamWatch();
  StreamWatch(const StreamWatch&) = delete;
  StreamWatch& operator=(const StreamWatch&) = delete;

  // The target connection the end closes; null once it is handed on.
  void watchTarget(forwarding::TargetConnection* conn);
  // True once the stream's context ended and the closes were made.
  bool abandoned() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  DoneRegistration hook_;
};

}  // namespace wendrift::tunnel::forwarder
