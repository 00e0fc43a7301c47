/*
 * Runs one of three flows, chosen by the flags, and answers its exit status. Each flow starts from
 * the running executable's resolved path and compares it with the place where
 * ~/.wendrift/bin/wendrift ends, so the link counts as this program's own only when both reach the
 * same file. Installing makes the folders, then the link, and edits the shell files last.
 * Uninstalling drops the link if it is its own and then strips the PATH blocks, while the check
 * changes neither and prints JSON. Results go to stdout, and errors go to stderr with status 1.
 */
#include "cli/install/install_cli.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "cli/install/rc_files.hpp"
#include "cli/install/read_version.hpp"
#include "config/config.hpp"

namespace wendrift::cli::install {

namespace bj = boost::json;

namespace {

void out(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }
// Flushes stdout first, so earlier messages come before the error when both streams end in the
// same place. Returning 1 lets callers write `return fail(...)`.
int fail(const std::string& s) {
  std::fflush(stdout);
  std::fwrite(s.data(), 1, s.size(), stderr);
  return 1;
}

// Every link in the path resolved; nothing for a missing or dangling path.
std::optional<std::string> resolve(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

// Links are resolved here because the result is compared as plain text with other resolved paths.
std::string ownPath() {
  auto exe = executablePath();
  auto resolved = resolve(exe);
  if (!resolved) throw Error::fromErrno("realpath", exe, errno);
  return *resolved;
}

std::string home() {
  const char* h = std::getenv("HOME");
  // An empty HOME is refused like an unset one, as the paths built from it would otherwise start
  // at "/.wendrift".
  if (!h || !*h) throw Error("$HOME is not defined");
  return h;
}

std::string joined(const std::vector<std::string>& items) {
  std::string s;
  for (auto& i : items) s += (s.empty() ? "" : ", ") + i;
  return s;
}

// An unset SHELL becomes "", for which candidateFiles answers its fallback list.
const char* shellVar() {
  const char* s = std::getenv("SHELL");
  return s ? s : "";
}

int install() {
  std::string self, dir, link;
  try {
    self = ownPath();
  } catch (const std::exception& e) {
    return fail(fmt::format("Cannot resolve own path: {}\n", e.what()));
  }
  try {
    dir = home() + "/.wendrift/bin";
    link = dir + "/wendrift";
  } catch (const std::exception& e) {
    return fail(fmt::format("Cannot resolve home directory: {}\n", e.what()));
  }
  // mkdir makes one level at a time, so ~/.wendrift has to come before ~/.wendrift/bin. EEXIST is
  // accepted, which lets a second install succeed.
  for (std::string part : {dir.substr(0, dir.rfind('/')), dir})
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
      return fail(fmt::format("Cannot create {}: {}\n", dir, Error::fromErrno("mkdir", part, errno).what()));
  // A missing or dangling link resolves to nothing, which is unequal to self, so it is made anew.
  // When the path already ends at this executable it must stay: if the executable itself lay
  // there, unlinking it would delete the program and leave a link to itself.
  if (resolve(link) != self) {
    ::unlink(link.c_str());
    int r;
    while ((r = ::symlink(self.c_str(), link.c_str())) != 0 && errno == EINTR) {
    }
    if (r != 0)
      return fail(
          fmt::format("Cannot create symlink {}: {}\n", link, Error::fromErrno("symlink", self + " " + link, errno).what()));
  }
  auto changed = addPathBlock(home(), shellVar());
  out(fmt::format("Installed: {} -> {}\n", link, self));
  if (!changed.empty()) {
    out(fmt::format("Updated PATH in: {}\nOpen a new terminal to pick up the change.\n", joined(changed)));
  } else {
    out(fmt::format("PATH already configured or no shell rc files found.\nIf 'wendrift' isn't found, add this to your "
                    "shell rc:\n  export PATH=\"{}:$PATH\"\n",
                    dir));
  }
  return 0;
}

int uninstall() {
  std::string self, link, h;
  try {
    self = ownPath();
  } catch (const std::exception& e) {
    return fail(fmt::format("Cannot resolve own path: {}\n", e.what()));
  }
  try {
    h = home();
    link = h + "/.wendrift/bin/wendrift";
  } catch (const std::exception& e) {
    return fail(fmt::format("Cannot resolve home directory: {}\n", e.what()));
  }
  bool removed = false;
  // The link is removed only when it leads to this executable. If it leads to another one it
  // stays, with a notice, yet the PATH blocks are still stripped and the status is still 0.
  if (auto target = resolve(link)) {
    if (*target == self) {
      if (::unlink(link.c_str()) != 0)
        return fail(fmt::format("Cannot remove {}: {}\n", link, Error::fromErrno("remove", link, errno).what()));
      removed = true;
    } else {
      std::fflush(stdout);
      std::fputs(fmt::format("Symlink {} points at {}, not this binary; leaving it.\n", link, *target).c_str(), stderr);
    }
  }
  auto cleaned = stripPathBlocks(h);
  if (removed) out(fmt::format("Removed: {}\n", link));
  if (!cleaned.empty())
    out(fmt::format("Cleaned PATH block from: {}\nOpen a new terminal for the change to take effect.\n", joined(cleaned)));
  if (!removed && cleaned.empty()) out("Nothing to uninstall.\n");
  return 0;
}

// The first executable file named wendrift in the folders of PATH.
std::optional<std::string> lookPath() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  for (;;) {
    auto colon = rest.find(':');
    std::string folder(rest.substr(0, colon));
    // An empty entry stands for the current folder: "/usr/bin::/opt" is searched as "/usr/bin",
    // "." and "/opt".
    if (folder.empty()) folder = ".";
    std::string candidate = folder + "/wendrift";
    struct stat st{};
    // stat follows links, so a link to a program counts. The regular file test is needed because
    // folders usually pass the X_OK test too.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// The link in ~/.wendrift/bin is judged first, and the hit on PATH is judged only when the link
// gave no target. on_path comes from the PATH search alone, so "source" can be "self" while
// "on_path" is false.
int check() {
  std::string self;
  try {
    // If this fails, self stays empty and equals no path found later, so the source can only be
    // "other" or "none".
    self = ownPath();
  } catch (const std::exception&) {
  }
  bool installed = false, onPath = false;
  std::string path, version = config::buildClientVersion(), source = "none";
  auto judge = [&](const std::string& resolved) {
    path = resolved;
    if (resolved == self) {
      installed = true;
      source = "self";
    } else {
      source = "other";
      if (auto v = readVersion(resolved)) version = *v;
    }
  };
  try {
    if (auto target = resolve(home() + "/.wendrift/bin/wendrift")) judge(*target);
  } catch (const std::exception&) {
  }
  if (auto found = lookPath()) {
    onPath = true;
    if (source == "none") judge(resolve(*found).value_or(*found));
  }
  bj::object report;
  report["installed"] = installed;
  report["path"] = path;
  report["version"] = version;
  report["on_path"] = onPath;
  report["source"] = source;
  out(*json::indent(json::write(report), "", "  ") + "\n");
  return 0;
}

}  // namespace

int installCli(const std::vector<std::string>& args) {
  bool wantCheck = false, wantUninstall = false;
  // The whole list is read before a flow starts, so an unknown flag fails with nothing changed.
  for (auto& a : args) {
    if (a == "--check")
      wantCheck = true;
    else if (a == "--uninstall")
      wantUninstall = true;
    else
      return fail(fmt::format("Unknown flag: {}\n", a));
  }
  if (wantCheck && wantUninstall) return fail("--check and --uninstall are mutually exclusive\n");
  int rc = wantCheck ? check() : wantUninstall ? uninstall() : install();
  std::fflush(stdout);
  return rc;
}

}  // namespace wendrift::cli::install
