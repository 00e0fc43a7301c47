/*
 * Reads the parts of a package.json that a build needs and draws conclusions from them and from
 * the project folder. readPackageJson loads the text and parsePackageJson checks it; both throw on
 * bad input, while hasBuildScript turns such failures into false. The package manager and the
 * framework hint are picked by walking a fixed order, so moving an entry changes the answer for
 * projects that match several.
 */
#include "modules/tunnel/snapshot/build/package_json.hpp"

#include <sys/stat.h>

#include <boost/json.hpp>
#include <utility>

#include "base/error.hpp"
#include "base/files.hpp"

namespace wendrift::tunnel::snapshot {

namespace {

namespace json = boost::json;

// A missing key and an explicit null both give an empty map. A single value that is not a string
// rejects the whole field, and with it the file.
std::map<std::string, std::string> stringMap(const json::object& o, std::string_view key) {
  std::map<std::string, std::string> out;
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return out;
  const auto* m = it->value().if_object();
  if (!m) throw errorf("package.json: {} is not an object", key);
  for (const auto& [k, v] : *m) {
    const auto* s = v.if_string();
    if (!s) throw errorf("package.json: {}.{} is not a string", key, std::string_view(k));
    out.emplace(std::string(k), std::string(*s));
  }
  return out;
}

// Follows links and accepts folders too. Any stat failure, such as a denied permission, counts as
// absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Fields other than these three are not looked at, so their shape cannot make the parse fail.
PackageJson parsePackageJson(const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) throw errorf("package.json: {}", ec.message());
  const auto* o = v.if_object();
  if (!o) throw Error("package.json: not an object");
  PackageJson pkg;
  pkg.scripts = stringMap(*o, "scripts");
  pkg.dependencies = stringMap(*o, "dependencies");
  pkg.devDependencies = stringMap(*o, "devDependencies");
  return pkg;
}

PackageJson readPackageJson(const std::string& folder) {
  std::string path = folder + "/package.json";
  auto text = readFileIfExists(path);
  if (!text) throw errorf("open {}: no such file or directory", path);
  return parsePackageJson(*text);
}

bool hasBuildScript(const std::string& folder) {
  try {
    return readPackageJson(folder).scripts.count("build") > 0;
  } catch (const std::exception&) {
    return false;
  }
}

std::string detectPackageManager(const std::string& folder) {
  static const std::pair<const char*, const char*> kLockFiles[] = {
      {"bun.lockb", "bun"}, {"bun.lock", "bun"}, {"pnpm-lock.yaml", "pnpm"}, {"yarn.lock", "yarn"}};
  // The first match wins: a folder holding both bun.lock and yarn.lock gives bun.
  for (const auto& [file, manager] : kLockFiles)
    if (exists(folder + "/" + file)) return manager;
  return "npm";
}

std::string serverFrameworkHint(const PackageJson& pkg) {
  // hasDep also looks in devDependencies, and the first match decides: an app with both nuxt and
  // astro gets the Nuxt text.
  if (pkg.hasDep("nuxt"))
    return "This Nuxt app built to a server bundle. Snapshot needs a static site. Run `nuxi generate` (or set "
           "`ssr: false`), then try again.";
  if (pkg.hasDep("@sveltejs/kit"))
    return "This SvelteKit app produced no static output. Snapshot needs the `@sveltejs/adapter-static` adapter.";
  if (pkg.hasDep("@remix-run/dev") || pkg.hasDep("@react-router/dev"))
    return "This Remix or React Router app built to a server bundle. Snapshot needs SPA mode (`ssr: false`).";
  if (pkg.hasDep("@builder.io/qwik"))
    return "This Qwik app produced no static output. Snapshot needs the static adapter (`npm run qwik add "
           "static`).";
  if (pkg.hasDep("astro"))
    return "This Astro app produced no static output. Snapshot needs Astro's default static output, not a server "
           "or hybrid adapter.";
  return "";
}

}  // namespace wendrift::tunnel::snapshot
