/*
 * Handles the Snapshot calls on an endpoint: publish, remove, list and detect. Publish checks the
 * request, reserves the URL, marks the endpoint as publishing and answers "started", while a
 * spawned task builds or finds the site, packs and uploads it and saves the settings. Errors after
 * that answer reach the user through the endpoint's Snapshot state and, when a setup id was given,
 * a result event. The task's outer layer releases the URL and sends a fallback result if the inner
 * steps sent none. Stored settings feed later calls: they pick the next publish's source and
 * decide what list shows as published or stale.
 */
#include "modules/tunnel/features/snapshots/snapshot_methods.hpp"

#include <algorithm>

#include <boost/asio/strand.hpp>
#include <boost/json.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/spawn.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "configstore/store.hpp"
#include "modules/tunnel/backend/backend_client.hpp"
#include "modules/tunnel/features/common/endpoint_lookup.hpp"
#include "modules/tunnel/features/common/method_params.hpp"
#include "modules/tunnel/snapshot/build/package_json.hpp"
#include "modules/tunnel/snapshot/build/site_files.hpp"

namespace wendrift::tunnel::features {

namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

// Bounds the backend call in remove, which the caller waits for.
constexpr auto kDeleteTimeout = 15s;

// An empty folder means the stored settings choose the source, and an empty setupID means no
// folder events are sent.
struct PublishParams {
  EndpointChoice choice;
  std::string folder;
  std::string setupID;
};

// The endpoint a call names, with the position of the one holding its URL.
configstore::Endpoint chosenEndpoint(const configstore::Store& store, EndpointChoice& c) {
  // A URL takes precedence over the ids and index. The position found is written back into the
  // choice, so callers must use the choice after this call, not before it.
  if (!c.url.empty()) {
    auto found = store.findEndpointByURL(c.url);
    if (!found) throw Error(fmt::format("No Public URL matching {}", goQuote(c.url)));
    c.projectId = found->projectId;
    c.serviceId = found->serviceId;
    c.index = found->index;
  }
  return lookupEndpoint(store, c.projectId, c.serviceId, c.index);
}

bool hasEnabledBasicAuth(const configstore::Endpoint& e) {
  // One enabled entry is enough to count, and disabled entries may stay on the endpoint.
  return std::any_of(e.basicAuth.begin(), e.basicAuth.end(),
                     [](const configstore::BasicAuth& b) { return configstore::isEnabled(b.enabled); });
}

// Checks 4 to 7 and the basic-auth refusal, in their order.
void refuseUnpublishable(const std::string& projectId, const configstore::Endpoint& e) {
  if (configstore::isQuickProjectID(projectId))
    throw Error(
        "Quick tunnels are temporary, so a Snapshot on one would never serve: the URL is released when the tunnel "
        "stops. Publish a lasting Public URL instead: 'wendrift snapshot publish <folder>'.");
  if (e.type() != configstore::kTypeTunnelWendrift) throw Error("Snapshot requires a Wendrift tunnel endpoint");
  // An empty protocol counts as HTTP.
  if (!e.protocol.empty() && e.protocol != "http") throw Error("Snapshot requires an HTTP endpoint");
  if (e.url.empty()) throw Error("Endpoint has no Public URL yet. Connect it once before publishing a Snapshot.");
  if (hasEnabledBasicAuth(e))
    throw Error::coded("snapshot_basic_auth",
                       "Basic Auth is checked on this device, so it can't protect a Snapshot served from Wendrift's "
                       "servers. Protect this URL with Access instead, or disable Basic Auth.");
}

// Picks the source in order: the folder in the call, then a stored manual folder, then the managed
// app. With managed settings for "/app", a call naming "/site" publishes "/site" as manual, and a
// call naming no folder rebuilds "/app". Without a folder or settings the spec stays managed with
// an empty appRoot, which publishSteps turns into a failure asking for a folder.
SnapshotPublishSpec specFor(const PublishParams& p, const std::optional<configstore::SnapshotConfig>& settings) {
  SnapshotPublishSpec spec;
  if (!p.folder.empty()) {
    spec.manual = true;
    spec.folder = p.folder;
  } else if (settings && !settings->managed && !settings->folder.empty()) {
    spec.manual = true;
    spec.folder = settings->folder;
  } else if (settings && settings->managed) {
    spec.folder = settings->folder;
  }
  if (settings) spec.appRoot = settings->appRoot;
  spec.setupID = p.setupID;
  return spec;
}

// Both the flag and a published time are needed. Remove clears the two together, so a removed
// Snapshot no longer counts.
bool isPublished(const configstore::Endpoint& e) {
  return e.type() == configstore::kTypeTunnelWendrift && !e.url.empty() && e.snapshot && e.snapshot->enabled &&
         !e.snapshot->publishedAt.empty();
}

bj::object listRow(const std::string& projectId, const std::string& serviceId, const configstore::Endpoint& e,
                   const models::EndpointState& state, bool published, bool building) {
  bj::object row;
  row["url"] = e.url;
  row["service"] = projectId + "/" + serviceId;
  const auto& s = e.snapshot;
  if (s) {
    // Managed settings show the app's root rather than its build output, and fall back to the
    // output folder when no root is stored.
    std::string source = s->managed ? s->appRoot : s->folder;
    if (source.empty()) source = s->folder;
    row["mode"] = s->managed ? "managed" : "manual";
    if (!source.empty()) row["source"] = source;
    if (!s->publishedAt.empty()) row["published_at"] = s->publishedAt;
  }
  // A connected tunnel wins over a published Snapshot, so a published endpoint reads "live" while
  // connected and "snapshot" otherwise.
  std::string serving = state.status == models::status::kConnected ? "live" : published ? "snapshot" : "none";
  row["serving"] = serving;
  bool stale = false;
  if (published) {
    // A failing file check leaves the row at not stale, so one unreadable folder doesn't cost the
    // user the whole list.
    try {
      stale = snapshotStale(s);
    } catch (const std::exception&) {
    }
  }
  row["stale"] = stale;
  row["building"] = building;
  return row;
}

bj::array snapshotRows(const configstore::Store& store) {
  std::vector<bj::object> rows;
  for (const auto& [projectId, loaded] : store.getProjects())
    for (const auto& [serviceId, service] : loaded->project.services)
      for (std::size_t i = 0; i < service.endpoints.size(); ++i) {
        const auto& e = service.endpoints[i];
        if (e.type() != configstore::kTypeTunnelWendrift || e.url.empty()) continue;
        auto state = store.getEndpointState(projectId, serviceId, static_cast<int>(i));
        bool published = isPublished(e);
        bool building = state.snapshot && state.snapshot->status == models::status::kPublishing;
        // An endpoint on its first publication has no published time yet and is listed because it
        // is building.
        if (!published && !building) continue;
        rows.push_back(listRow(projectId, serviceId, e, state, published, building));
      }
  // Ordering by URL keeps the list independent of how projects and services are stored. The lookup
  // can't miss, since listRow sets the URL on each row.
  std::sort(rows.begin(), rows.end(), [](const bj::object& a, const bj::object& b) {
    return a.at("url").as_string() < b.at("url").as_string();
  });
  bj::array out;
  for (auto& r : rows) out.push_back(std::move(r));
  return out;
}

}  // namespace

bool snapshotStale(const std::optional<configstore::SnapshotConfig>& settings) {
  if (!settings) return false;
  auto published = parseRFC3339(settings->publishedAt);
  // Without a readable published time there is nothing to compare with, so the site counts as not
  // stale.
  if (!published) return false;
  if (settings->managed && !settings->appRoot.empty()) {
    // The build output is left out of the walk, because files written there by a build are not
    // source changes. With root "/app" and output "/app/dist", an edit in "/app/src" makes the
    // site stale and a newer file in "/app/dist" doesn't.
    std::string leaveOut = settings->folder.empty() ? "" : snapshot::absolutePath(settings->folder);
    return snapshot::anySourceNewerThan(settings->appRoot, leaveOut, *published);
  }
  // Manual settings land here, and so do managed ones without a root: the published folder itself
  // is compared.
  if (!settings->folder.empty()) return snapshot::anySourceNewerThan(settings->folder, "", *published);
  return false;
}

SnapshotMethods::SnapshotMethods(std::shared_ptr<SnapshotCore> core) : core_(std::move(core)) {}

Task<RpcResult> SnapshotMethods::publish(Context caller, std::string params) {
  auto p = decodeParams(params, [](const bj::object& o) {
    return PublishParams{decodeEndpointChoice(o), params::optionalString(o, "folder").value_or(""),
                         params::optionalString(o, "setup_id").value_or("")};
  });
  auto& store = core_->host().store();
  // Fills in p.choice from the URL, so the checks and the publication below see the resolved
  // project, service and index.
  auto endpoint = chosenEndpoint(store, p.choice);
  refuseUnpublishable(p.choice.projectId, endpoint);
  auto spec = specFor(p, endpoint.snapshot);
  if (spec.manual && !hasPrefix(spec.folder, "/")) throw Error("Snapshot folder must be an absolute path");
  // Reserving the URL comes after the checks, so a refused request holds no key. A returned key
  // means another publication has this URL, and its state must not be overwritten.
  if (core_->inflight().tryAdd({urlKey(endpoint.url)}))
    throw Error("A Snapshot publish is already in progress for this endpoint");

  Publication pub{p.choice.projectId, p.choice.serviceId, p.choice.index, endpoint.url, spec};
  // Set before the task is spawned, so a list call made right after the answer already shows the
  // endpoint as building.
  core_->setSnapshotState(pub.projectId, pub.serviceId, pub.url,
                          publishingState(spec.manual ? kStageUploading : kStageBuilding));
  auto& host = core_->host();
  // The task holds a shared pointer to this object and owns its Publication, so it can outlive the
  // call that started it.
  async::spawn(boost::asio::make_strand(host.executor()), "snapshot publish",
               runSnapshotPublish(shared_from_this(), host.callContext(caller), std::move(pub)), host.log());
  co_return bj::value(json::sorted({{"status", "started"}}));
}

void SnapshotMethods::progress(const Publication& pub, std::string_view stage) const {
  core_->setSnapshotState(pub.projectId, pub.serviceId, pub.url, publishingState(stage));
  // The state changes for any publication, while the event needs a setup id for its receiver to
  // match.
  if (!pub.spec.setupID.empty()) core_->publishProgress(pub.spec.setupID, stage);
}

void SnapshotMethods::fail(const Publication& pub, std::string_view stage, std::string text, bool& resultSent) const {
  // The text is copied into the state here and moved into the result further down, so this order
  // matters.
  core_->setSnapshotState(pub.projectId, pub.serviceId, pub.url, errorState(stage, text));
  if (pub.spec.setupID.empty()) return;
  FolderResult r;
  r.setupId = pub.spec.setupID;
  r.error = std::move(text);
  r.projectId = pub.projectId;
  r.serviceId = pub.serviceId;
  r.idx = pub.idx;
  r.url = pub.url;
  core_->publishResult(r);
  // Tells runSnapshotPublish that the outcome was reported, so it doesn't send a second result.
  resultSent = true;
}

// Static, with the owner passed by value: the coroutine's frame then keeps the object alive across
// each suspension.
Task<void> SnapshotMethods::runSnapshotPublish(std::shared_ptr<SnapshotMethods> self, Context ctx, Publication pub) {
  // Shared with publishSteps, which sets it once a result event has gone out.
  auto resultSent = std::make_shared<bool>(false);
  std::optional<std::string> crash;
  try {
    co_await self->publishSteps(ctx, pub, resultSent);
  } catch (const std::exception& e) {
    crash = e.what();
  } catch (...) {
    crash = "unknown failure";
  }
  // Reached after success, failure or an exception, since both handlers above swallow what they
  // catch. If the key stayed, later publishes and removes for this URL would be refused until a
  // restart.
  self->core_->inflight().remove(urlKey(pub.url));
  if (crash) self->core_->host().log().error("snapshot publish panicked", {{"error", *crash}, {"url", pub.url}});
  // Covers an unexpected exception and the quiet exit taken when the endpoint vanished during the
  // upload, so a setup flow isn't left waiting.
  if (!pub.spec.setupID.empty() && !*resultSent) {
    FolderResult r;
    r.setupId = pub.spec.setupID;
    r.error = "Publishing didn't finish (the Public URL may have been removed). Try again.";
    r.projectId = pub.projectId;
    r.serviceId = pub.serviceId;
    r.idx = pub.idx;
    r.url = pub.url;
    self->core_->publishResult(r);
  }
}

Task<void> SnapshotMethods::publishSteps(Context ctx, Publication pub, std::shared_ptr<bool> resultSent) {
  const auto& spec = pub.spec;
  // The publish call set the matching state but sent no event, so the first progress event is sent
  // here.
  if (!spec.setupID.empty())
    core_->publishProgress(spec.setupID, spec.manual ? kStageUploading : kStageBuilding);

  // Where the site comes from, and how the settings will remember it.
  std::string folder;
  // Saved with the settings, this decides whether a later publish without a folder builds again or
  // reuses the folder as it is.
  bool managed = false;
  std::string appRoot = spec.appRoot;
  std::optional<std::string> failure;
  std::string_view failedStage = kStageBuilding;
  // Copied, not captured from the parameters: see the coroutine rules.
  Context buildCtx = ctx;
  // A plain pointer is enough for the jobs, because this coroutine awaits them while its owner
  // holds the core.
  const SnapshotCore* core = core_.get();  // kept alive by this task
  if (!spec.manual) {
    if (spec.appRoot.empty()) {
      fail(pub, kStageBuilding, "Could not locate the app serving this endpoint. Choose a folder instead.",
           *resultSent);
      co_return;
    }
    std::string root = spec.appRoot, known = spec.folder;
    // The job captures its own copies of the root and the last known output, which is passed along
    // as a hint and may be empty.
    auto work = core_->blocking(
        [core, buildCtx, root, known] { return core->builder().ensureManagedFolder(buildCtx, root, known); });
    try {
      folder = co_await std::move(work);
    } catch (const std::exception& e) {
      // The build log, when the error carries one, follows the message after a blank line.
      std::string tail = snapshot::buildLogOf(e);
      failure = tail.empty() ? std::string(e.what()) : std::string(e.what()) + "\n\n" + tail;
    }
    managed = true;
  } else if (snapshot::hasBuildScript(spec.folder)) {
    // Publish announced a manual folder as uploading. This one has a build script, so the stage is
    // corrected before the build starts.
    progress(pub, kStageBuilding);
    std::string chosen = spec.folder;
    auto work =
        core_->blocking([core, buildCtx, chosen] { return core->builder().buildManualFolder(buildCtx, chosen); });
    try {
      folder = co_await std::move(work);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    managed = true;
    // The chosen folder becomes the app root and the build output becomes the folder. Choosing
    // "/blog" that builds into "/blog/out" saves those two as managed, so the next publish without
    // a folder rebuilds "/blog".
    appRoot = spec.folder;
  } else {
    auto servable = snapshot::servableManualFolder(spec.folder);
    if (!servable) failure = std::string(kNoBuiltSite);
    // Nothing is built on this path, so a folder without a site is reported under the uploading
    // stage.
    failedStage = kStageUploading;
    folder = servable.value_or("");
  }
  if (failure) {
    fail(pub, failedStage, *failure, *resultSent);
    co_return;
  }
  // Both build paths still show building here. A ready-made folder was announced as uploading from
  // the start.
  if (managed) progress(pub, kStageUploading);

  PackedSite site;
  std::string accountKey;
  std::string captured;
  // Packing errors keep their own text, while upload errors below go through snapshotErrMsg, which
  // shortens an unreachable backend to one sentence.
  try {
    auto packing = core_->pack(folder);
    site = co_await std::move(packing);
    accountKey = core_->host().rpcCredential();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure) {
    try {
      // Only the archive is moved out of site. Its totals stay valid and are read again for the
      // final result.
      auto upload = core_->uploadSnapshot(ctx, accountKey, pub.url, std::move(site.archive),
                                          static_cast<std::int64_t>(site.totals.totalBytes), site.totals.fileCount);
      captured = co_await std::move(upload);
    } catch (const std::exception& e) {
      failure = snapshotErrMsg(e);
    }
  }
  if (failure) {
    fail(pub, kStageUploading, *failure, *resultSent);
    co_return;
  }

  // Building and uploading can take long enough for the endpoint to move or disappear, so its
  // index is looked up again. Leaving here without a result makes runSnapshotPublish send the
  // fallback one.
  int idx = resolveEndpointIdx(core_->host().store(), pub.projectId, pub.serviceId, pub.url);
  if (idx < 0) co_return;
  // The fields are, in order, enabled, managed, app root, folder and published time. The backend's
  // captured time is preferred, with this device's clock used when it is empty.
  configstore::SnapshotConfig saved{true, managed, appRoot, folder, captured.empty() ? formatRFC3339(now()) : captured};
  try {
    // Passing the URL guards against the endpoint at this index changing after the lookup. The
    // Snapshot is already committed by now, so a failure here concerns the local settings alone.
    core_->setEndpointSnapshot(pub.projectId, pub.serviceId, idx, pub.url, saved);
  } catch (const std::exception& e) {
    fail(pub, kStageUploading, std::string("Saving snapshot config: ") + e.what(), *resultSent);
    co_return;
  }
  // Cleared after the settings are saved, so the endpoint stays listed: it is building until this
  // point and published from then on.
  core_->setSnapshotState(pub.projectId, pub.serviceId, pub.url, std::nullopt);
  if (spec.setupID.empty()) co_return;
  FolderResult r;
  r.setupId = spec.setupID;
  r.ok = true;
  r.projectId = pub.projectId;
  r.serviceId = pub.serviceId;
  r.idx = pub.idx;
  r.url = pub.url;
  r.fileCount = site.totals.fileCount;
  r.sizeBytes = static_cast<std::int64_t>(site.totals.totalBytes);
  core_->publishResult(r);
  *resultSent = true;
}

Task<RpcResult> SnapshotMethods::remove(Context caller, std::string params) {
  auto choice = decodeParams(params, [](const bj::object& o) { return decodeEndpointChoice(o); });
  auto& host = core_->host();
  auto& store = host.store();
  auto endpoint = chosenEndpoint(store, choice);
  // A running publication would save its settings at the end and undo the removal.
  if (core_->inflight().contains(urlKey(endpoint.url)))
    throw Error("A Snapshot publish is in progress for this endpoint. Try again when it finishes.");
  // Without a URL or a credential the backend call is skipped and just the local settings are
  // switched off.
  if (!endpoint.url.empty() && !host.credential().empty()) {
    std::string key = host.rpcCredential();
    std::optional<std::string> failure;
    // The backend goes first. If it fails, the local settings still say published and the removal
    // can be repeated.
    try {
      ScopedTimeout limit(host.callContext(caller), kDeleteTimeout);
      auto call = host.backend().deleteSnapshot(limit.ctx(), key, endpoint.url);
      co_await std::move(call);
    } catch (const std::exception& e) {
      failure = snapshotErrMsg(e);
    }
    if (failure) throw Error(*failure);
  }
  if (endpoint.snapshot) {
    // The folder, app root and mode are kept, so a later publish without a folder can use the same
    // source.
    auto off = *endpoint.snapshot;
    off.enabled = false;
    off.publishedAt.clear();
    core_->setEndpointSnapshot(choice.projectId, choice.serviceId, choice.index, endpoint.url, off);
  }
  // Runs even without stored settings, which clears the error left by a first publication that
  // failed.
  store.setEndpointSnapshotState(choice.projectId, choice.serviceId, choice.index, std::nullopt);
  core_->refreshComments();
  co_return bj::value(json::sorted({{"status", "ok"}}));
}

Task<RpcResult> SnapshotMethods::list(Context, std::string) {
  bj::array rows;
  try {
    const configstore::Store* store = &core_->host().store();
    // Runs on the blocking pool because the staleness check of each published row walks files on
    // disk.
    auto work = core_->blocking([store] { return snapshotRows(*store); });
    rows = co_await std::move(work);
  } catch (const std::exception& e) {
    // A failure is logged at debug level and the caller gets an empty list instead of an error.
    core_->host().log().debug("snapshot list failed", {{"error", e.what()}});
  }
  co_return bj::value(std::move(rows));
}

Task<RpcResult> SnapshotMethods::detect(Context, std::string params) {
  struct Ids {
    std::string projectId, serviceId;
  };
  auto ids = decodeParams(params, [](const bj::object& o) {
    return Ids{params::optionalString(o, "project_id").value_or(""),
               params::optionalString(o, "service_id").value_or("")};
  });
  core_->host().store().getService(ids.projectId, ids.serviceId);
  co_return bj::value(bj::object());
}

void SnapshotMethods::finalizeInterruptedPublishes() {
  auto& host = core_->host();
  auto& store = host.store();
  for (const auto& [projectId, loaded] : store.getProjects())
    for (const auto& [serviceId, service] : loaded->project.services)
      for (std::size_t i = 0; i < service.endpoints.size(); ++i) {
        const auto& e = service.endpoints[i];
        // A finished publication saves a time with the enabled flag and a removal clears both, so
        // neither matches here.
        if (e.type() != configstore::kTypeTunnelWendrift || !e.snapshot || !e.snapshot->enabled ||
            !e.snapshot->publishedAt.empty())
          continue;
        // Only the state changes, with an empty stage. The settings keep their source for the next
        // attempt, and a successful publication saves a time and clears the error.
        store.setEndpointSnapshotState(projectId, serviceId, static_cast<int>(i),
                                       errorState("", std::string(kInterruptedPublish)));
        host.log().info("finalized interrupted snapshot publish", {{"project", projectId}, {"service", serviceId}});
      }
}

}  // namespace wendrift::tunnel::features
