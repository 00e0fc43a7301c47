/*
 * Works out which user stands behind sudo from SUDO_UID and SUDO_GID, and gives that user a file
 * or a whole tree. Both ownership functions ask sudoIds first and do nothing when it answers -1.
 * Failures on single entries are dropped, so a walk carries on past them.
 */
#include "sudo/sudo.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace wendrift::sudo {

namespace {

// from_chars accepts no leading plus, so one is stripped first. The whole text must be used up:
// "+1000" gives 1000, "1000x" fails.
bool parseId(const char* s, long& out) {
  if (!s || !*s) return false;
  std::string_view v(s);
  if (v[0] == '+') v.remove_prefix(1);
  auto r = std::from_chars(v.data(), v.data() + v.size(), out);
  return r.ec == std::errc() && r.ptr == v.data() + v.size();
}

void lchownRetry(const std::string& path, long uid, long gid) {
  while (::lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0 && errno == EINTR) {
  }
}

void walk(const std::string& path, long uid, long gid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  lchownRetry(path, uid, gid);
  if (!S_ISDIR(st.st_mode)) return;
  DIR* d = ::opendir(path.c_str());
  if (!d) return;
  // Names are collected and the directory closed before recursing, so a deep tree does not pile up
  // open handles.
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (auto& n : names) walk(path + "/" + n, uid, gid);
}

}  // namespace

std::pair<long, long> sudoIds() {
  if (::getuid() != 0) return {-1, -1};
  long uid, gid;
  if (!parseId(std::getenv("SUDO_UID"), uid) || !parseId(std::getenv("SUDO_GID"), gid)) return {-1, -1};
  return {uid, gid};
}

void fixOwnership(const std::string& path) {
  auto [uid, gid] = sudoIds();
  if (uid < 0) return;
  lchownRetry(path, uid, gid);
}

void fixTreeOwnership(const std::string& root) {
  auto [uid, gid] = sudoIds();
  if (uid < 0) return;
  walk(root, uid, gid);
}

}  // namespace wendrift::sudo
