/*
 * Finds a usable `node` by running the candidates in a list of folders and asking each for its
 * version. PATH folders come before the three fixed ones, and the first candidate that passes ends
 * the search, so later ones are not run. The version text is judged by node_major_version, which
 * keeps no state and can be called on its own.
 */
#include "device/node_runtime.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <vector>

#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"

namespace qm::device {

namespace {

constexpr unsigned kLowestMajor = 22;
// A `node` that hangs must not hold the bridge slot's lock for good.
constexpr std::chrono::milliseconds kVersionDeadline = std::chrono::seconds(10);

bool is_regular_file(const std::string& path) {
  // stat follows symbolic links, so a link that leads to a regular file counts.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool answers_recent_version(const std::string& node) {
  CaptureSpec spec;
  spec.spawn.program = node;
  spec.spawn.argv = {node, "--version"};
  spec.spawn.env = environment_with({});
  spec.out.keep = 4096;
  spec.out.overflow = CaptureSpec::Overflow::kStopReading;
  spec.err.capture = false;
  spec.timeout = test_duration_setting("QUILLMORET_TEST_NODE_VERSION_MS").value_or(kVersionDeadline);
  CaptureResult result = run_captured(spec);
  // A failed run, a child ended by a signal and a non-zero status reject only this candidate; the
  // search goes on with the next folder.
  if (!result.ok() || !WIFEXITED(result.wait_status) || WEXITSTATUS(result.wait_status) != 0) return false;
  auto major = node_major_version(result.stdout_bytes);
  return major && *major >= kLowestMajor;
}

}  // namespace

std::optional<unsigned> node_major_version(std::string_view output) {
  std::string_view text = trim_ascii(output);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  text = text.substr(0, text.find('.'));
  // Nine digits at most keep the value under 1,000,000,000, so the loop cannot overflow a 32-bit
  // unsigned. "v22.11.0" has become "22" here and gives 22; a lone "v" has become empty and gives
  // no version.
  if (text.empty() || text.size() > 9) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

Result<std::string> find_node_runtime() {
  std::vector<std::string> folders;
  if (const char* path = std::getenv("PATH")) {
    // An empty entry names no folder.
    for (std::string_view entry : split_on(path, ':')) {
      if (!entry.empty()) folders.emplace_back(entry);
    }
  }
  // Added even when PATH is unset. A folder that PATH also names is simply tried again if its
  // `node` was refused.
  for (const char* folder : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}) folders.emplace_back(folder);
  for (const auto& folder : folders) {
    const std::string node = join_path(folder, "node");
    if (is_regular_file(node) && answers_recent_version(node)) return node;
  }
  return Result<std::string>::failure("Device viewing requires Node.js 22 or newer on this host.");
}

}  // namespace qm::device
