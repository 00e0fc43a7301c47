/*
 * Looks through an app's folder for a site that can be served and judges whether built output is
 * up to date. One tree walk serves two searches: outputIsFresh stops at the first source newer
 * than the output, while discoverOutputDir visits everything and keeps the best index.html.
 * Freshness rests on modification times alone. Files and folders that cannot be read are passed
 * over and do not raise errors.
 */
#include "modules/tunnel/snapshot/build/site_files.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>

#include "base/files.hpp"

namespace wendrift::tunnel::snapshot {

namespace {

Time mtimeOf(const struct stat& st) {
  return Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// A folder that cannot be listed is treated like an empty one, which lets a walk go on past it.
std::vector<std::string> namesOrNone(const std::string& dir) {
  try {
    return sortedDirNames(dir);
  } catch (const std::exception&) {
    return {};
  }
}

// Depth-first in name order, unreadable entries passed over. onFolder says
// whether to enter a folder; onFile returns true to end the walk.
struct TreeWalk {
  std::function<bool(const std::string& full, const std::string& rel, const std::string& name)> enter;
  std::function<bool(const std::string& full, const std::string& rel, const std::string& name,
                     const struct stat& st)>
      onFile;

  // A true from onFile travels up through every level and ends the whole walk. rel has no leading
  // slash: first "dist", then "dist/index.html".
  bool run(const std::string& full, const std::string& rel) const {
    for (const auto& name : namesOrNone(full)) {
      std::string childFull = full + "/" + name;
      std::string childRel = rel.empty() ? name : rel + "/" + name;
      // lstat does not follow links, so a link to a folder goes to onFile and is not entered. This
      // keeps a link that points upward from looping the walk.
      struct stat st {};
      if (::lstat(childFull.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (enter(childFull, childRel, name) && run(childFull, childRel)) return true;
      } else if (onFile(childFull, childRel, name, st)) {
        return true;
      }
    }
    return false;
  }
};

constexpr std::array<const char*, 5> kOutputRanking = {"dist", "build", "out", ".output", "public"};
constexpr std::array<const char*, 3> kEnteredHidden = {".output", ".vitepress", ".vuepress"};

// The position is the rank and lower is better: "dist" gives 0, "public" 4, and a name outside the
// list 5.
std::size_t rankOf(const std::string& folderName) {
  auto it = std::find(kOutputRanking.begin(), kOutputRanking.end(), folderName);
  return static_cast<std::size_t>(it - kOutputRanking.begin());
}

}  // namespace

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> outputCandidates(const std::string& folder) {
  std::vector<std::string> out;
  // The order is the preference, since callers take the first candidate that suits them.
  for (const char* name : {"dist", "build", "out"}) {
    std::string dir = folder + "/" + name;
    if (isRegularFile(dir + "/index.html")) out.push_back(dir);
  }
  return out;
}

bool isUnbuiltSourceIndex(const std::string& indexPath) {
  // Matches a script tag whose src ends in a TypeScript or JSX extension: src="/src/main.tsx"
  // does, src="/assets/index.js" does not.
  static const RE2 kSourceScript(R"re((?i)<script[^>]*\bsrc\s*=\s*["'][^"']*\.(tsx|ts|jsx|mts)["'])re");
  int fd = ::open(indexPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string head;
  // Reading stops at 1 MiB (1048576 bytes), so a script tag after that point is not seen.
  constexpr std::size_t kMax = 1 << 20;
  char buf[65536];
  while (head.size() < kMax) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMax - head.size()));
    // A read interrupted by a signal is repeated; other read errors give false, as does a file
    // that cannot be opened.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return RE2::PartialMatch(head, kSourceScript);
}

std::optional<std::string> servableManualFolder(const std::string& folder) {
  auto candidates = outputCandidates(folder);
  std::string own = folder + "/index.html";
  bool ownCounts = isRegularFile(own) && !isUnbuiltSourceIndex(own);
  // With a package.json present, built output wins even over a usable index.html in the folder
  // itself. Without one, the folder's own page wins unless it is missing or loads source scripts.
  if (!candidates.empty() && (!ownCounts || isRegularFile(folder + "/package.json"))) return candidates.front();
  if (ownCounts) return folder;
  return std::nullopt;
}

std::string absolutePath(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return "";
  // Works on the text alone, without resolving links: "/a/./b/" becomes "/a/b". The size check
  // keeps "/" from turning into an empty string.
  std::string s = abs.lexically_normal().string();
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// leaveOut is compared as text with full paths under absRoot, so it must have the form
// absolutePath gives. Hidden names and node_modules are left out as well.
bool anySourceNewerThan(const std::string& root, const std::string& leaveOut, Time t) {
  std::string absRoot = absolutePath(root);
  if (absRoot.empty()) return false;
  // When the output is the root itself, no sources are left to compare and the answer is false.
  if (!leaveOut.empty() && absRoot == leaveOut) return false;
  TreeWalk walk{
      [&](const std::string& full, const std::string&, const std::string& name) {
        return name[0] != '.' && name != "node_modules" && !(!leaveOut.empty() && full == leaveOut);
      },
      [&](const std::string&, const std::string&, const std::string& name, const struct stat& st) {
        return name[0] != '.' && mtimeOf(st) > t;
      }};
  return walk.run(absRoot, "");
}

bool outputIsFresh(const std::string& appRoot, const std::string& output) {
  struct stat st {};
  std::string index = output + "/index.html";
  if (::stat(index.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string absOut = absolutePath(output);
  if (absOut.empty()) return false;
  // The comparison is strict: with index.html at time 100, a source at 100 leaves it fresh and one
  // at 101 does not. Other output folders in the app count as sources here.
  return !anySourceNewerThan(appRoot, absOut, mtimeOf(st));
}

std::string discoverOutputDir(const std::string& appRoot, Time start) {
  struct Best {
    std::string folder;
    std::size_t depth, rank;
    Time mtime;
  };
  std::optional<Best> best;
  TreeWalk walk{
      [](const std::string&, const std::string& rel, const std::string& name) {
        // Two slashes in rel stop the descent: "a/b" is entered and "a/b/c" is not, so the deepest
        // page considered is "a/b/index.html".
        if (name == "node_modules" || std::count(rel.begin(), rel.end(), '/') >= 2) return false;
        return name[0] != '.' ||
               std::find(kEnteredHidden.begin(), kEnteredHidden.end(), name) != kEnteredHidden.end();
      },
      [&](const std::string& full, const std::string& rel, const std::string& name, const struct stat& st) {
        // Pages older than start were not written by this build. Returning false keeps the walk
        // going, because a better match may come later.
        if (name != "index.html" || mtimeOf(st) < start) return false;
        // Cuts the name and its slash: "/app/dist/index.html" has 20 characters, and 20 - 10 - 1
        // leaves "/app/dist".
        std::string folder = full.substr(0, full.size() - name.size() - 1);
        Best c{folder, static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/')),
               rankOf(std::filesystem::path(folder).filename().string()), mtimeOf(st)};
        // The shallower page wins, then the better folder name, then the newer file. So
        // dist/index.html beats dist/docs/index.html on depth and public/index.html on rank, even
        // if public is newer. On a full tie the first one in name order stays.
        if (!best || c.depth < best->depth || (c.depth == best->depth && c.rank < best->rank) ||
            (c.depth == best->depth && c.rank == best->rank && c.mtime > best->mtime))
          best = c;
        return false;
      }};
  walk.run(appRoot, "");
  return best ? best->folder : "";
}

}  // namespace wendrift::tunnel::snapshot
