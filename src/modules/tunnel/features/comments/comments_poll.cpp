/*
 * Fetches comment totals per URL and turns the differences between successive answers into client
 * notifications and usage events. A poll claims the busy flag, checks that there is a key and
 * something to watch, fetches the body under a time limit, frees the flag and then decodes and
 * compares. The flag, the last body, its totals and the URLs already counted share one mutex,
 * which is held neither during the request nor while notifying.
 */
#include "modules/tunnel/features/comments/comments_poll.hpp"

#include <boost/asio/strand.hpp>
#include <boost/json.hpp>

#include "base/async.hpp"
#include "base/error.hpp"
#include "base/spawn.hpp"
#include "base/json.hpp"
#include "base/params.hpp"
#include "base/strings.hpp"
#include "configstore/store.hpp"
#include "modules/tunnel/backend/backend_client.hpp"
#include "modules/tunnel/features/common/method_params.hpp"

namespace wendrift::tunnel::features {

namespace bj = boost::json;

namespace {

// Lower-cased tunnel_url -> total_count of every row of "urls".
std::map<std::string, std::int64_t> decodeTotals(const std::string& body) {
  boost::system::error_code ec;
  auto v = bj::parse(body, ec);
  if (ec) throw Error(ec.message());
  if (!v.is_object()) throw Error(fmt::format("cannot decode {} as an object", params::kindName(v)));
  std::map<std::string, std::int64_t> totals;
  auto* urls = v.as_object().if_contains("urls");
  // An answer without a list is a valid empty one, not an error, so applying it empties the
  // remembered totals.
  if (!urls || urls->is_null()) return totals;
  if (!urls->is_array()) throw Error(fmt::format("cannot decode {} into field urls", params::kindName(*urls)));
  for (const auto& row : urls->as_array()) {
    if (row.is_null()) continue;
    if (!row.is_object()) throw Error(fmt::format("cannot decode {} as a url row", params::kindName(row)));
    auto url = params::optionalString(row.as_object(), "tunnel_url").value_or("");
    auto total = params::optionalInt(row.as_object(), "total_count").value_or(0);
    // Rows that differ only in the case of the URL share one entry and the later row wins:
    // "A.test" with 2, then "a.test" with 0, leaves 0.
    totals[toLower(url)] = total;
  }
  return totals;
}

}  // namespace

CommentsPoll::CommentsPoll(std::shared_ptr<FeatureHost> host) : host_(std::move(host)) {}

bool CommentsPoll::acquire() {
  std::lock_guard lk(mu_);
  if (busy_) return false;
  busy_ = true;
  return true;
}

void CommentsPoll::release() {
  std::lock_guard lk(mu_);
  busy_ = false;
}

bool CommentsPoll::polling() const {
  std::lock_guard lk(mu_);
  return busy_;
}

bool CommentsPoll::hasRememberedComments() const {
  std::lock_guard lk(mu_);
  return lastTotals_ && !lastTotals_->empty();
}

bool CommentsPoll::hasSnapshotEndpoints() const {
  for (const auto& [id, project] : host_->store().getProjects())
    for (const auto& [sid, service] : project->project.services)
      for (const auto& e : service.endpoints)
        if (e.type() == configstore::kTypeTunnelWendrift && !e.url.empty() && e.snapshot && e.snapshot->enabled)
          return true;
  return false;
}

Task<void> CommentsPoll::pollCommentsStatus(Context ctx) {
  if (!acquire()) co_return;
  std::optional<std::string> body;
  try {
    std::string key = host_->credential();
    if (!key.empty() && (hasSnapshotEndpoints() || hasRememberedComments())) {
      ScopedTimeout limit(ctx, kFeatureCallTimeout);
      body = co_await host_->backend().commentsStatus(limit.ctx(), key);
    }
  } catch (const std::exception& e) {
    host_->log().debug("comments poll: status check failed", {{"error", e.what()}});
  }
  // Reached after a failed request too, because the catch above swallows the error. Leaving
  // earlier would keep the flag set and drop every later poll.
  release();
  if (body) applyCommentsStatus(*body);
}

void CommentsPoll::applyCommentsStatus(const std::string& body) {
  std::map<std::string, std::int64_t> totals;
  try {
    totals = decodeTotals(body);
  } catch (const std::exception& e) {
    host_->log().debug("comments poll: bad status payload", {{"error", e.what()}});
    return;
  }
  bool changed = false;
  int firstComments = 0;
  {
    std::lock_guard lk(mu_);
    // Raw bytes are compared, so new spacing or row order counts as a change even when the totals
    // are equal.
    changed = !lastTotals_ || body != lastStatus_;
    // Without earlier totals there is no telling new comments from old ones, so the first answer
    // only sets the baseline. After that, b going 0, 3, 0, 1 counts once: the rise to 3 puts it in
    // captured_, and the rise to 1 finds it there.
    if (lastTotals_) {
      for (const auto& [url, total] : totals) {
        if (total == 0) continue;
        auto before = lastTotals_->find(url);
        if (before != lastTotals_->end() && before->second != 0) continue;
        if (captured_.insert(url).second) ++firstComments;
      }
    }
    lastTotals_ = std::move(totals);
    lastStatus_ = body;
  }
  if (changed) host_->notify(std::string(kCommentsChanged), json::raw(body));
  for (int i = 0; i < firstComments; ++i)
    host_->capture(modules::CaptureEvent{std::string(kFirstCommentEvent), "event", {}});
}

void CommentsPoll::refreshCommentsStatus() {
  // shared_from_this keeps the object alive until the spawned poll ends, and needs it to be owned
  // by a shared_ptr already.
  async::spawn(boost::asio::make_strand(host_->executor()), "comments refresh",
               runRefresh(shared_from_this(), host_->moduleContext()), host_->log());
}

Task<void> CommentsPoll::runRefresh(std::shared_ptr<CommentsPoll> self, Context ctx) {
  co_await self->pollCommentsStatus(std::move(ctx));
}

}  // namespace wendrift::tunnel::features
