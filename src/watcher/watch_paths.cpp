/*
 * Compares watched paths as text: both sides are first reduced to one spelling, then matched at
 * component boundaries, without touching the file system.
 */
#include "watcher/watch_paths.h"

#include <vector>

namespace qm::watcher {

std::string normalize_watch_path(std::string_view path) {
  if (path.empty()) return {};
  const bool absolute = path.front() == '/';
  std::string out;
  if (absolute) out = "/";
  size_t i = 0;
  bool any = false;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    std::string_view part = path.substr(i, j - i);
    i = j;
    if (part.empty() || part == ".") continue;
    // An absolute path already starts with "/", so its first part adds no separator: "/a//b" gives
    // "/a/b", not "//a/b".
    if (any || (!absolute && !out.empty())) out += '/';
    out.append(part);
    any = true;
  }
  if (out.empty()) return ".";
  return out;
}

bool path_starts_with(std::string_view path, std::string_view prefix) {
  const std::string p = normalize_watch_path(path);
  const std::string q = normalize_watch_path(prefix);
  if (p.size() < q.size() || p.compare(0, q.size(), q) != 0) return false;
  if (p.size() == q.size()) return true;
  // The next character must end a component: "/a/bc" is not below "/a/b". Root needs no such test,
  // as it already ends in a slash.
  return q == "/" || p[q.size()] == '/';
}

bool same_path(std::string_view a, std::string_view b) {
  return normalize_watch_path(a) == normalize_watch_path(b);
}

std::string normalized_parent(std::string_view path) {
  const std::string p = normalize_watch_path(path);
  if (p == "/") return {};
  auto pos = p.rfind('/');
  if (pos == std::string::npos) return {};
  if (pos == 0) return "/";
  return p.substr(0, pos);
}

}  // namespace qm::watcher
