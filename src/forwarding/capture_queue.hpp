#pragma once
// Finished exchanges on their way to the inspector. The data path only
// queues them; one task at a time pushes what has gathered, in order, so
// the capture store's lock and its body files never hold up a connection.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "models/captured.hpp"

namespace wendrift::inspector {
class InspectorModule;
}

namespace wendrift::forwarding {

struct CapturedExchange {
  models::CapturedRequest request;
  std::string requestBody;
  models::CapturedResponse response;
  std::string responseBody;
};

class CaptureQueue : public std::enable_shared_from_this<CaptureQueue> {
 public:
  explicit CaptureQueue(std::shared_ptr<inspector::InspectorModule> inspector) : insp_(std::move(inspector)) {}

  // Queues x; when no push is under way, one starts on ex.
  void push(const boost::asio::any_io_executor& ex, CapturedExchange x);

 private:
  void drain();

  std::shared_ptr<inspector::InspectorModule> insp_;
  std::mutex mu_;
  std::vector<CapturedExchange> queued_;
  bool draining_ = false;
};

}  // namespace wendrift::forwarding
