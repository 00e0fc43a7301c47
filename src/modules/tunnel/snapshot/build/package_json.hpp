#pragma once
// What a site build reads of a JavaScript project: package.json's scripts
// and dependencies, the package manager chosen by lock file, and the hint
// for server-rendering frameworks that build nothing static.

#include <map>
#include <string>

namespace wendrift::tunnel::snapshot {

struct PackageJson {
  std::map<std::string, std::string> scripts, dependencies, devDependencies;
  bool hasDep(const std::string& name) const { return dependencies.count(name) || devDependencies.count(name); }
};

// folder/package.json, or the read or parse error (fields of another shape
// than a map of strings do not parse).
PackageJson readPackageJson(const std::string& folder);
PackageJson parsePackageJson(const std::string& text);
bool hasBuildScript(const std::string& folder);

// bun, pnpm, yarn or npm, by the first lock file that exists.
std::string detectPackageManager(const std::string& folder);

// Why a framework's build gave nothing to publish; empty when none applies.
std::string serverFrameworkHint(const PackageJson& pkg);

}  // namespace wendrift::tunnel::snapshot
