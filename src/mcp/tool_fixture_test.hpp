#pragma once
// What the agent tool tests share: a scripted daemon behind a bridge, the
// tool's text or failure, and a config.show answer built from endpoints.

#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "mcp/bridge.hpp"
#include "mcp/fake_caller_test.hpp"
#include "mcp/tools.hpp"

namespace wendrift::mcp::testing {

struct EndpointSpec {
  std::string project, service, target;
  std::string endpoint;  // the endpoint object as config.show writes it
};

// config.show's answer with the endpoints grouped by project and service.
inline std::string configWith(const std::vector<EndpointSpec>& eps) {
  boost::json::object projects;
  for (auto& e : eps) {
    auto& project = projects[e.project];
    if (!project.is_object()) project = boost::json::object{{"project", boost::json::object{{"services", boost::json::object{}}}}};
    auto& services = project.at("project").at("services").as_object();
    auto& service = services[e.service];
    if (!service.is_object()) service = boost::json::object{{"target", e.target}, {"endpoints", boost::json::array{}}};
    if (!e.endpoint.empty()) service.at("endpoints").as_array().push_back(boost::json::parse(e.endpoint));
  }
  return json::write(boost::json::object{{"daemon", boost::json::object{}}, {"projects", projects}});
}

// The failure text of f, or "<no failure>".
inline std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no failure>";
}

class ToolTest : public ::testing::Test {
 protected:
  ToolTest() : caller(std::make_shared<FakeCaller>()), bridge(caller) {}

  // The tool's text, or "error: " and its failure.
  std::string run(const std::string& tool, const std::string& args, bool redact = true) {
    try {
      return findTool(tool)->handler(bridge, args, redact);
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  }

  std::shared_ptr<FakeCaller> caller;
  Bridge bridge;
};

}  // namespace wendrift::mcp::testing
