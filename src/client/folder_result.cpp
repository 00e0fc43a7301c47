/*
 * Turns the params of a folder result notification into a FolderResult and back, and lets a caller
 * block until the result for one setup id arrives. The subscribed handler parses a notification,
 * stores the first match in a shared State and wakes waitFor, which reads that State under the
 * same mutex.
 */
#include "client/folder_result.hpp"

#include <boost/json.hpp>

#include "base/json.hpp"
#include "base/params.hpp"

namespace wendrift::client {

namespace bj = boost::json;

std::optional<FolderResult> parseFolderResult(const std::string& params) {
  try {
    auto o = params::decodeObject(params);
    FolderResult r;
    r.setupID = params::optionalString(o, "setup_id").value_or("");
    r.ok = params::optionalBool(o, "ok").value_or(false);
    r.error = params::optionalString(o, "error").value_or("");
    r.url = params::optionalString(o, "url").value_or("");
    r.fileCount = params::optionalInt(o, "file_count").value_or(0);
    r.sizeBytes = params::optionalInt(o, "size_bytes").value_or(0);
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string writeFolderResult(const FolderResult& r) {
  bj::object o;
  o["setup_id"] = r.setupID;
  o["ok"] = r.ok;
  o["error"] = r.error;
  o["url"] = r.url;
  o["file_count"] = r.fileCount;
  o["size_bytes"] = r.sizeBytes;
  return json::write(o);
}

FolderResultWait::FolderResultWait(const Subscribe& subscribe, std::string setupID)
    : state_(std::make_shared<State>()) {
  state_->setupID = std::move(setupID);
  // The handler holds only a weak pointer, so a call that comes after the wait object is gone
  // finds no State and returns.
  std::weak_ptr<State> weak = state_;
  unsubscribe_ = subscribe(kFolderResult, [weak](const std::string& params) {
    auto st = weak.lock();
    if (!st) return;
    auto r = parseFolderResult(params);
    // The id can be compared without the lock because it is written only before subscribing.
    if (!r || r->setupID != st->setupID) return;
    std::lock_guard lock(st->mu);
    if (st->result) return;
    st->result = std::move(*r);
    st->cv.notify_all();
  });
}

FolderResultWait::~FolderResultWait() {
  if (unsubscribe_) unsubscribe_();
}

std::optional<FolderResult> FolderResultWait::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  // The predicate is tested before sleeping, so a result stored earlier returns at once.
  state_->cv.wait_for(lock, timeout, [&] { return state_->result.has_value(); });
  return state_->result;
}

}  // namespace wendrift::client
