/*
 * Publishes a local folder as a site on a public URL of its own. publishFolder checks the request,
 * marks the folder and project as in flight and answers at once, while runFolderPublish carries on
 * in a spawned coroutine. There publishSteps packs the site, adds a service, waits for its URL,
 * parks the endpoint and uploads. A step that fails before the URL is there takes back what the
 * run made, while a later one leaves it and shows the error on the endpoint. Both coroutines share
 * the resultSent flag, which limits a run to one result event.
 */
#include "modules/tunnel/features/snapshots/folder_publish.hpp"

#include <boost/asio/strand.hpp>
#include <boost/json.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/spawn.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "configstore/store.hpp"
#include "modules/tunnel/features/common/method_params.hpp"
#include "modules/tunnel/features/common/subdomain_part.hpp"
#include "modules/tunnel/snapshot/build/package_json.hpp"
#include "modules/tunnel/snapshot/build/site_files.hpp"
#include "surface/surface.hpp"

namespace wendrift::tunnel::features {

namespace bj = boost::json;

namespace {

// Request fields that were left out arrive as empty strings, so empty means "not given"
// throughout.
struct FolderParams {
  std::string folder;
  std::string projectId;
  std::string name;
  std::string setupId;
};

// The last element of a path, as Go's filepath.Base gives it.
std::string lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // A path of slashes only has been cut down to one by now. Without this case the general rule
  // below would return an empty string, as nothing follows the slash. For "/srv/Site/" the loop
  // drops the last slash and the rule gives "Site".
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return "";
  auto last = s.find_last_not_of(ws);
  // Both positions are inclusive, hence the + 1: in "  My Site " the first is 2 and the last is 8,
  // which gives the 7 characters "My Site".
  return std::string(s.substr(first, last - first + 1));
}

// base, or the first of base-2, base-3, ... that taken says is free.
template <class Taken>
std::string firstFree(const std::string& base, Taken taken) {
  if (!taken(base)) return base;
  // The plain base counts as number one, so numbering starts at 2: with "site" and "site-2" taken
  // the result is "site-3". The loop ends because taken looks into a finite set.
  for (int n = 2;; ++n) {
    std::string id = base + "-" + std::to_string(n);
    if (!taken(id)) return id;
  }
}

// Named after the project, unlike every service it has.
std::string newServiceId(const configstore::Project& project) {
  // Uses the display name, not the project id. A name with no usable characters, such as "!!!",
  // leaves nothing and falls back to "web".
  std::string base = sanitizeSubdomainPart(project.name);
  if (base.empty()) base = "web";
  return firstFree(base, [&](const std::string& s) { return project.services.count(s) > 0; });
}

}  // namespace

FolderPublish::FolderPublish(std::shared_ptr<SnapshotCore> core) : core_(std::move(core)) {}

// The display name keeps what the user typed apart from outer blanks, while the id is a sanitised
// and numbered form of it. With no name and the folder "/", the display name is "/" and the id
// "site".
std::string FolderPublish::createFolderPublishProject(const std::string& name, const std::string& folder) {
  auto& store = core_->host().store();
  std::string display = trimSpace(name);
  if (display.empty()) display = lastElement(folder);
  std::string base = sanitizeSubdomainPart(display);
  if (base.empty()) base = "site";
  auto projects = store.getProjects();
  std::string id = firstFree(base, [&](const std::string& s) { return projects.count(s) > 0; });
  store.addProject(id, display, "", {});
  return id;
}

// Nothing in this body awaits, so once started it runs through to its answer without suspending.
// Refusals are thrown as errors here; failures after the spawn reach the client only as a result
// event.
Task<RpcResult> FolderPublish::publishFolder(Context caller, std::string params) {
  auto p = decodeParams(params, [](const bj::object& o) {
    return FolderParams{params::optionalString(o, "folder").value_or(""),
                        params::optionalString(o, "project_id").value_or(""),
                        params::optionalString(o, "name").value_or(""),
                        params::optionalString(o, "setup_id").value_or("")};
  });
  if (p.folder.empty()) throw Error("folder is required");
  if (!hasPrefix(p.folder, "/")) throw Error("Folder must be an absolute path");
  auto& host = core_->host();
  // Without a key the upload could only fail after a URL was reserved.
  host.rpcCredential();
  // A project made while only quick projects are started would stay unseen.
  host.startAllProjects();
  auto& store = host.store();
  // Called only because it throws for an unknown project; that has to happen before the folder is
  // marked as in flight, as nothing would release the mark.
  if (!p.projectId.empty()) store.getProject(p.projectId);

  std::string path = pathKey(p.folder);
  auto& inflight = core_->inflight();
  // tryAdd returns the key that is already held, if any, and that key decides which message is
  // given. Without a project id only the folder can be marked yet; the key of the new project
  // follows once its id exists.
  std::optional<std::string> held =
      p.projectId.empty() ? inflight.tryAdd({path}) : inflight.tryAdd({path, projectKey(p.projectId)});
  if (held && *held == path) throw Error("A publish of this folder is already in progress.");
  if (held) throw Error("A folder publish is already in progress for this project.");

  bool created = false;
  if (p.projectId.empty()) {
    try {
      p.projectId = createFolderPublishProject(p.name, p.folder);
    } catch (const std::exception&) {
      // runFolderPublish normally releases the folder, but it is never started on this path.
      // Without this the folder would stay refused as in progress.
      inflight.remove(path);
      throw;
    }
    created = true;
    // From now on a second publish into the new project is refused until this run ends.
    inflight.tryAdd({projectKey(p.projectId)});
  }
  // The created flag decides later whether undo may delete the project, so it must be true only
  // for a project made by this very call.
  Run run{p.projectId, p.folder, p.setupId, created};
  // shared_from_this hands the run its own reference, so the object outlives the request; it
  // requires that FolderPublish is owned by a shared_ptr.
  async::spawn(boost::asio::make_strand(host.executor()), "folder publish",
               runFolderPublish(shared_from_this(), host.callContext(caller), run), host.log());
  bj::object answer{{"status", "started"},
                    {"building", snapshot::hasBuildScript(p.folder)},
                    {"project_id", p.projectId}};
  co_return bj::value(json::sorted(std::move(answer)));
}

void FolderPublish::emit(FolderResult result, bool& resultSent) const {
  if (resultSent) return;
  core_->publishResult(result);
  // Set only after publishResult has returned: if that throws, the closing emit in
  // runFolderPublish can still send a result.
  resultSent = true;
}

// Returns the failure as text instead of throwing, so publishSteps can chain it with its other
// failures. Index 0 is the single endpoint the run created.
std::optional<std::string> FolderPublish::saveSettings(const FolderResult& at,
                                                       const configstore::SnapshotConfig& settings) const {
  try {
    core_->setEndpointSnapshot(at.projectId, at.serviceId, 0, at.url, settings);
  } catch (const std::exception& e) {
    return std::string("Saving snapshot config: ") + e.what();
  }
  return std::nullopt;
}

void FolderPublish::failLate(FolderResult at, std::string text, bool& resultSent) const {
  // The endpoint's state is written before the event goes out, so a client that reacts to the
  // event already finds the error. It also has to come before text is moved from.
  core_->setSnapshotState(at.projectId, at.serviceId, at.url, errorState("", text));
  at.error = std::move(text);
  emit(std::move(at), resultSent);
}

void FolderPublish::undo(const Run& run) const {
  // A project the caller named is not this run's to delete.
  if (!run.createdProject) return;
  // Removal is best effort. An exception from here would replace the failure that is being
  // reported, or escape from runFolderPublish.
  try {
    core_->host().store().removeProject(run.projectId);
  } catch (const std::exception&) {
  }
}

// Static with self passed by value, so the coroutine itself keeps the object alive. Whatever
// publishSteps throws is caught here, which guarantees that the keys below are released.
Task<void> FolderPublish::runFolderPublish(std::shared_ptr<FolderPublish> self, Context ctx, Run run) {
  auto resultSent = std::make_shared<bool>(false);
  std::optional<std::string> crash;
  try {
    co_await self->publishSteps(ctx, run, resultSent);
  } catch (const std::exception& e) {
    crash = e.what();
  } catch (...) {
    crash = "unknown failure";
  }
  // A result sent by publishSteps goes out before this point, so a listener may see it while the
  // folder still counts as in flight for a moment.
  auto& inflight = self->core_->inflight();
  inflight.remove(projectKey(run.projectId));
  inflight.remove(pathKey(run.folder));
  FolderResult r;
  r.setupId = run.setupId;
  if (crash) {
    self->core_->host().log().error("folder publish panicked", {{"error", *crash}, {"setup_id", run.setupId}});
    self->undo(run);
    r.error = "Publishing crashed unexpectedly. Try again.";
  } else {
    r.error = "Publishing didn't finish. Try again.";
  }
  // Does nothing when publishSteps has already sent its result; otherwise it ensures that the
  // client is not left waiting.
  self->emit(r, *resultSent);
}

Task<FolderPublish::Prepared> FolderPublish::prepareFolderPublish(Context ctx, std::string folder) {
  Prepared out;
  std::string publishFolder;
  // With a build script the site is the output of the build, otherwise it is the folder itself or
  // whatever servableManualFolder picks from it. Only a build sets built and appRoot, which end up
  // in the saved settings.
  if (snapshot::hasBuildScript(folder)) {
    Context buildCtx = ctx;
    const SnapshotCore* core = core_.get();  // kept alive by this task
    std::string chosen = folder;
    // The lambda holds copies of the context and folder, so it does not refer to this coroutine's
    // locals.
    auto work =
        core_->blocking([core, buildCtx, chosen] { return core->builder().buildManualFolder(buildCtx, chosen); });
    publishFolder = co_await std::move(work);
    out.built = true;
    out.appRoot = folder;
  } else {
    auto servable = snapshot::servableManualFolder(folder);
    if (!servable) throw Error(std::string(kNoBuiltSite));
    publishFolder = *servable;
  }
  auto packing = core_->pack(publishFolder);
  out.site = co_await std::move(packing);
  co_return out;
}

// Polls the store until the endpoint is connected and has a URL. With a limit of 100 ms and a poll
// of 10 ms it looks about ten times; the limit is tested after each look, so there is at least one
// even with a limit of zero.
Task<std::string> FolderPublish::waitForTunnelConnected(Context ctx, std::string projectId, std::string serviceId,
                                                        std::chrono::steady_clock::duration limit) {
  auto& store = core_->host().store();
  // A steady clock, so a change of the system time neither shortens nor prolongs the wait.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto state = store.getEndpointState(projectId, serviceId, 0);
    if (state.status == models::status::kError)
      throw Error(state.error.empty() ? "Couldn't reserve a public URL. Try again." : state.error);
    // Connected alone is not enough: the URL may not have been written yet, or the service may be
    // unreadable. Both count as "not yet" and the loop goes on until the deadline.
    if (state.status == models::status::kConnected) {
      std::string url;
      try {
        auto service = store.getService(projectId, serviceId);
        if (!service->endpoints.empty()) url = service->endpoints.front().url;
      } catch (const std::exception&) {
      }
      if (!url.empty()) co_return url;
    }
    if (std::chrono::steady_clock::now() > deadline)
      throw Error("Couldn't reserve a public URL. Check your connection and try again.");
    co_await async::sleep(ctx, core_->options().connectPoll);
  }
}

Task<void> FolderPublish::publishSteps(Context ctx, Run run, std::shared_ptr<bool> resultSent) {
  auto& store = core_->host().store();
  const auto& log = core_->host().log();
  FolderResult early;
  early.setupId = run.setupId;

  Prepared prepared;
  // Carries the first failure through the steps. Each later step runs only while this is empty, so
  // the cleanup can be done in one place per phase.
  std::optional<std::string> failure;
  // Building and packing come first, so a folder without a site fails before any service exists or
  // a URL is requested.
  try {
    auto preparing = prepareFolderPublish(ctx, run.folder);
    prepared = co_await std::move(preparing);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  std::shared_ptr<const configstore::LoadedProject> project;
  if (!failure) {
    try {
      // Read only now because a build can take a while: the new service id must be free among the
      // services the project has at this point.
      project = store.getProject(run.projectId);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  std::string serviceId;
  if (!failure) {
    serviceId = newServiceId(project->project);
    surface::remember(run.projectId, surface::fromContext(ctx));
    // A state an earlier service of these ids left must not pass for this one's.
    store.setEndpointState(run.projectId, serviceId, 0, models::EndpointState{});
    store.setEndpointSnapshotState(run.projectId, serviceId, 0, std::nullopt);
    configstore::Endpoint endpoint;
    endpoint.provider = "wendrift";
    endpoint.enabled = true;
    try {
      // Comes after the two resets above. Once the service exists its endpoint can receive a new
      // state, and a later reset could wipe that out.
      store.addService(run.projectId, serviceId, project->project.name, std::string(kPlaceholderTarget),
                       {std::move(endpoint)});
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (failure) {
    undo(run);
    early.error = *failure;
    emit(early, *resultSent);
    co_return;
  }

  std::string url;
  try {
    auto waiting = waitForTunnelConnected(ctx, run.projectId, serviceId, core_->options().connectLimit);
    url = co_await std::move(waiting);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    // Removing a project made by this run takes the service with it. In a project the caller named
    // only the new service goes.
    if (run.createdProject) {
      undo(run);
    } else {
      try {
        store.removeService(run.projectId, serviceId);
      } catch (const std::exception& e) {
        // A failed teardown is only logged, so that the client still gets the original failure.
        log.debug("folder publish: teardown failed", {{"service", serviceId}, {"error", e.what()}});
      }
    }
    early.error = *failure;
    emit(early, *resultSent);
    co_return;
  }

  // From here on what was made stays, and failures show on the endpoint.
  FolderResult late = early;
  late.projectId = run.projectId;
  late.serviceId = serviceId;
  late.url = url;
  try {
    // Disabled before the target changes. In the other order the endpoint would for a moment be
    // enabled while pointing at a port where something local may be listening.
    store.setEndpointEnabled(run.projectId, serviceId, 0, false);
    store.setServiceTarget(run.projectId, serviceId, std::string(kParkedTarget));
  } catch (const std::exception& e) {
    failure = std::string("Couldn't park the tunnel: ") + e.what();
  }
  // The last field, publishedAt, is empty on purpose. Saved before the upload starts, it marks a
  // publish that has not finished, and this mark is still there if the process stops midway.
  configstore::SnapshotConfig settings{true, prepared.built, prepared.appRoot, prepared.site.folder, ""};
  if (!failure) failure = saveSettings(late, settings);
  if (failure) {
    failLate(late, *failure, *resultSent);
    co_return;
  }
  core_->setSnapshotState(run.projectId, serviceId, url, publishingState(kStageUploading));
  core_->publishProgress(run.setupId, kStageUploading);

  std::string captured;
  // Refers into prepared.site and stays valid after the upload call, which moves out only the
  // archive.
  const auto& totals = prepared.site.totals;
  try {
    std::string key = core_->host().rpcCredential();
    auto upload = core_->uploadSnapshot(ctx, key, url, std::move(prepared.site.archive),
                                        static_cast<std::int64_t>(totals.totalBytes), totals.fileCount);
    captured = co_await std::move(upload);
  } catch (const std::exception& e) {
    failure = snapshotErrMsg(e);
  }
  // Prefers the time the upload returned and falls back to the local clock. After a failed upload
  // this value is computed but not saved, so the settings on disk keep their empty publishedAt.
  settings.publishedAt = captured.empty() ? formatRFC3339(now()) : captured;
  if (!failure) failure = saveSettings(late, settings);
  if (failure) {
    failLate(late, *failure, *resultSent);
    co_return;
  }
  core_->setSnapshotState(run.projectId, serviceId, url, std::nullopt);
  late.ok = true;
  late.fileCount = totals.fileCount;
  late.sizeBytes = static_cast<std::int64_t>(totals.totalBytes);
  emit(late, *resultSent);
}

}  // namespace wendrift::tunnel::features
