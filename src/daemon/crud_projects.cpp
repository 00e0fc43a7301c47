// projects.add, remove, update, set-name and set-icon.
#include "configstore/store.hpp"
#include "daemon/crud_methods.hpp"
#include "daemon/crud_params.hpp"
#include "daemon/router.hpp"

namespace wendrift::daemon {

using configstore::Project;

void registerProjectMethods(Router& r, const std::shared_ptr<const CrudDeps>& deps) {
  auto store = deps->store;

  r.registerBuiltin("projects.add", syncMethod([store](const Context& ctx, const std::string& raw) {
                      CrudParams p(raw);
                      auto id = p.text("id");
                      auto project = p.record<Project>("project", "Project");
                      store->addProject(id, std::move(project.name), std::move(project.icon),
                                        std::move(project.services));
                      rememberSurface(ctx, id);
                      return statusOK();
                    }));

  r.registerBuiltin("projects.remove", syncMethod([store](const Context&, const std::string& raw) {
                      store->removeProject(CrudParams(raw).text("id"));
                      return statusOK();
                    }));

  r.registerBuiltin("projects.update", syncMethod([store](const Context& ctx, const std::string& raw) {
                      CrudParams p(raw);
                      auto id = p.text("id");
                      auto project = p.record<Project>("project", "Project");
                      store->updateProject(id, std::move(project.name), std::move(project.icon),
                                           std::move(project.services));
                      rememberSurface(ctx, id);
                      return statusOK();
                    }));

  r.registerBuiltin("projects.set-name", syncMethod([store](const Context&, const std::string& raw) {
                      CrudParams p(raw);
                      auto id = p.text("id");
                      store->setProjectName(id, p.text("name"));
                      return statusOK();
                    }));

  r.registerBuiltin("projects.set-icon", syncMethod([store](const Context&, const std::string& raw) {
                      CrudParams p(raw);
                      auto id = p.text("id");
                      store->setProjectIcon(id, p.text("icon"));
                      return statusOK();
                    }));
}

}  // namespace wendrift::daemon
