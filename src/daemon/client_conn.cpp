/*
 * Queues outgoing lines for one client and writes them to its socket in batches. send() starts a
 * write chain only when none is running, and writeNext() runs again after each successful write
 * until the queue is empty, so at most one write is on the socket at a time. qmu_ guards the queue
 * and its flags, stateMu_ the request and shutdown flags. Neither lock is held when close() or
 * closeWhenFlushed() is called, because these take qmu_ themselves.
 */
#include "daemon/client_conn.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace wendrift::daemon {

namespace asio = boost::asio;

ClientConn::ClientConn(std::uint64_t id, rpctransport::Socket socket, std::size_t queueLimitBytes)
    : id_(id), socket_(std::move(socket)), queueLimit_(queueLimitBytes) {}

void ClientConn::addQuickID(const std::string& id) {
  std::lock_guard lock(idsMu_);
  quickIDs_.insert(id);
}

std::vector<std::string> ClientConn::ownedQuickIDs() const {
  std::lock_guard lock(idsMu_);
  return {quickIDs_.begin(), quickIDs_.end()};
}

void ClientConn::setSurface(const std::string& s) {
  std::lock_guard lock(surfMu_);
  surf_ = s;
}

std::string ClientConn::surface() const {
  std::lock_guard lock(surfMu_);
  return surf_;
}

bool ClientConn::send(std::shared_ptr<const std::string> line) {
  bool startWriter = false;
  bool overflow = false;
  {
    std::lock_guard lock(qmu_);
    if (closed_) return false;
    // An empty queue takes a line of any size, so a single answer above the limit still goes out.
    // Bytes being written still count: with a limit of 100, 60 in flight and 30 waiting, a line of
    // 20 is refused because 110 exceeds 100.
    if (!queue_.empty() && queuedBytes_ + line->size() > queueLimit_) {
      overflow = overflowed_ = true;
    } else {
      queuedBytes_ += line->size();
      queue_.push_back(std::move(line));
      if (!writing_) writing_ = startWriter = true;
    }
  }
  if (overflow) {
    // Drop the client rather than buffer without bound.
    close();
    return false;
  }
  // From the connection's own reader (an answer) the write starts right
  // here, with no hand-off to another thread; from elsewhere it is queued.
  if (startWriter) asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->writeNext(); });
  return true;
}

bool ClientConn::overflowed() const {
  std::lock_guard lock(qmu_);
  return overflowed_;
}

void ClientConn::writeNext() {
  std::vector<std::shared_ptr<const std::string>> batch;
  bool closeNow = false;
  {
    std::lock_guard lock(qmu_);
    if (closed_) {
      writing_ = false;
      return;
    }
    if (queue_.empty()) {
      writing_ = false;
      closeNow = closeAfterFlush_;
    }
    while (!queue_.empty() && batch.size() < 64) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
  }
  if (closeNow) close();
  if (batch.empty()) return;
  std::vector<asio::const_buffer> bufs;
  bufs.reserve(batch.size());
  std::size_t total = 0;
  for (auto& b : batch) {
    bufs.emplace_back(asio::buffer(*b));
    total += b->size();
  }
  // The buffers only point into the strings, so the handler holds the batch to keep them alive
  // until the write ends.
  asio::async_write(socket_, bufs,
                    [self = shared_from_this(), batch = std::move(batch), total](boost::system::error_code ec, std::size_t) {
                      {
                        std::lock_guard lock(self->qmu_);
                        self->queuedBytes_ -= std::min(total, self->queuedBytes_);
                      }
                      if (ec) {
                        self->close();
                        std::lock_guard lock(self->qmu_);
                        self->writing_ = false;
                        return;
                      }
                      self->writeNext();
                    });
}

void ClientConn::close() {
  {
    std::lock_guard lock(qmu_);
    closed_ = true;
    queue_.clear();
  }
  // Posted because close() may be called from any thread, while the socket is worked on from its
  // executor. The error code absorbs a second close.
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->socket_.shutdown(asio::socket_base::shutdown_both, ec);
    self->socket_.close(ec);
  });
}

void ClientConn::closeWhenFlushed() {
  {
    std::lock_guard lock(qmu_);
    // While writing_ is set, writeNext() does the closing once it finds the queue empty.
    if (writing_ && !closed_) {
      closeAfterFlush_ = true;
      return;
    }
  }
  close();
}

void ClientConn::requestClose() {
  {
    std::lock_guard lock(stateMu_);
    closeRequested_ = true;
    if (busy_) return;
  }
  closeWhenFlushed();
}

bool ClientConn::beginRequest() {
  std::lock_guard lock(stateMu_);
  // Tested under the lock requestClose() uses, so a shutdown either sees this request as busy and
  // leaves the close to endRequest(), or comes first and the request is refused.
  if (closeRequested_) return false;
  busy_ = true;
  return true;
}

void ClientConn::endRequest() {
  {
    std::lock_guard lock(stateMu_);
    busy_ = false;
    if (!closeRequested_) return;
  }
  closeWhenFlushed();
}

bool ClientConn::closed() const {
  std::lock_guard lock(qmu_);
  return closed_;
}

std::shared_ptr<ClientConn> connFromContext(const Context& ctx) {
  return std::dynamic_pointer_cast<ClientConn>(ctx.connection());
}

}  // namespace wendrift::daemon
