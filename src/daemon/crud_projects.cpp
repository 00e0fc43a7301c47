// projects.add, remove, update, set-name and set-icon.
#include "configstore/store.hpp"
#include "daemon/crud_methods.hpp"
#include "daemon/crud_params.hpp"
#include "daemon/router.hpp"

namespace wendrift::daemon {

using configstore::Project;
using configstore::Store;

namespace {

using ProjectWrite = void (Store::*)(const std::string&, std::string, std::string,
                                     std::map<std::string, configstore::Service>);

// projects.add and projects.update: the whole project by id.
modules::MethodHandler projectWriter(std::shared_ptr<Store> store, ProjectWrite write) {
  // write points to a Store member function, so add and update share their parsing and differ in
  // the store call alone. The handler holds its own share of the store, keeping it alive while the
  // handler exists.
  return syncMethod([store = std::move(store), write](const Context& ctx, const std::string& raw) {
    CrudParams p(raw);
    auto id = p.text("id");
    // An absent or null project gives a default Project, leaving the store to judge it. Both reads
    // come before the write, so a wrong type changes nothing.
    auto project = p.record<Project>("project", "Project");
    ((*store).*write)(id, std::move(project.name), std::move(project.icon), std::move(project.services));
    // Runs after the write because a store error leaves by exception: a rejected project must
    // leave no surface behind.
    rememberSurface(ctx, id);
    return modules::statusAnswer("ok");
  });
}

}  // namespace

// None of these methods calls enableProxyForLocalEndpoints, so storing a proxied local endpoint
// leaves the listener settings alone.
void registerProjectMethods(Router& r, const std::shared_ptr<const CrudDeps>& deps) {
  auto store = deps->store;

  r.registerBuiltin("projects.add", projectWriter(store, &Store::addProject));

  r.registerBuiltin("projects.remove", syncMethod([store](const Context&, const std::string& raw) {
                      store->removeProject(CrudParams(raw).text("id"));
                      return modules::statusAnswer("ok");
                    }));

  r.registerBuiltin("projects.update", projectWriter(store, &Store::updateProject));

  r.registerBuiltin("projects.set-name", syncMethod([store](const Context&, const std::string& raw) {
                      CrudParams p(raw);
                      auto id = p.text("id");
                      // An absent name reads as "", so leaving it out clears the stored one.
                      store->setProjectName(id, p.text("name"));
                      return modules::statusAnswer("ok");
                    }));

  r.registerBuiltin("projects.set-icon", syncMethod([store](const Context&, const std::string& raw) {
                      CrudParams p(raw);
                      auto id = p.text("id");
                      store->setProjectIcon(id, p.text("icon"));
                      return modules::statusAnswer("ok");
                    }));
}

}  // namespace wendrift::daemon
