/*
 * Builds a colon-separated PATH from the process's own entries, then per-user folders under HOME,
 * then fixed system folders. The order matters: the first occurrence of an entry wins, so folders
 * already in PATH keep their precedence.
 */
#include "main/login_shell.h"

#include <cstdlib>
#include <string_view>
#include <vector>

#include "main/json.h"

namespace qm {

namespace {

void add_unique(std::vector<std::string>& list, std::string_view entry) {
  if (entry.empty()) return;
  for (const auto& existing : list) {
    if (existing == entry) return;
  }
  list.emplace_back(entry);
}

void add_path_entries(std::vector<std::string>& list, std::string_view path_value) {
  size_t start = 0;
  // The test is <= so that the piece after a last colon is visited too. add_unique drops empty
  // pieces, so "/a::/b" adds /a and /b.
  while (start <= path_value.size()) {
    size_t colon = path_value.find(':', start);
    if (colon == std::string_view::npos) colon = path_value.size();
    add_unique(list, path_value.substr(start, colon - start));
    start = colon + 1;
  }
}

std::string join_with_colons(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& entry : list) {
    if (!out.empty()) out += ':';
    out += entry;
  }
  return out;
}

}  // namespace

std::string extend_login_path() {
  std::vector<std::string> list;
  if (const char* path = std::getenv("PATH")) {
    std::string_view value(path);
    // A PATH that is not valid text is not ours to pass on piecemeal.
    if (to_valid_utf8(value) == value) add_path_entries(list, value);
  }
  const char* home = std::getenv("HOME");
  // An empty HOME would otherwise yield root-level entries such as /.local/bin.
  if (home != nullptr && *home != '\0') {
    const std::string h(home);
    for (const char* suffix : {"/.local/bin", "/bin", "/.opencode/bin", "/.npm-global/bin", "/.bun/bin",
                               "/.cargo/bin", "/.volta/bin", "/.local/share/pnpm"}) {
      add_unique(list, h + suffix);
    }
  }
  for (const char* fixed : {"/opt/homebrew/bin", "/usr/local/bin", "/opt/homebrew/sbin", "/usr/local/sbin",
                            "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    add_unique(list, fixed);
  }
  return join_with_colons(list);
}

}  // namespace qm
