/*
 * Answers small questions about the host from the environment, the file system and the clock; the
 * functions share no state, and each call looks afresh.
 */
#include "computer_host/host_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"

namespace qm::computer {

std::optional<std::string> find_executable(const std::string& name) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (true) {
      size_t colon = rest.find(':');
      // Without a colon left, npos makes substr take the whole rest, so "/a:/b" gives "/a", then
      // "/b", and the loop ends.
      dirs.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  dirs.emplace_back("/opt/homebrew/bin");
  dirs.emplace_back("/usr/local/bin");
  for (const auto& dir : dirs) {
    // An empty entry, as in "/a::/b", is skipped and so never stands for the current folder.
    if (dir.empty()) continue;
    std::string candidate = join_path(dir, name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return std::nullopt;
}

bool read_computer_sandbox_flag(const std::string& backend) {
  if (const char* v = std::getenv("QUILLMORET_COMPUTER_SANDBOX")) {
    std::string t(trim_ascii(v));
    for (char& c : t) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (t == "1" || t == "true" || t == "yes") return true;
    if (t == "0" || t == "false" || t == "no") return false;
  }
  // Reached when the variable is unset or holds another word, such as "on".
  return backend == "desktop";
}

std::string host_display_name() {
  char buf[257] = {};
  if (::gethostname(buf, 256) != 0) return "the execution Mac";
  // gethostname may leave a cut name without its terminator.
  buf[256] = '\0';
  return to_valid_utf8(std::string(buf, ::strnlen(buf, 256)));
}

uint64_t unix_time_secs() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

}  // namespace qm::computer
