/*
 * Holds the rules for what a session binding may refer to and how it is shown as JSON. Paths are
 * first made canonical and then compared component by component, because the comparison itself
 * resolves neither links nor "..". A history file may be missing as long as its parent folder
 * exists inside the root, whereas other checked files must exist. Failures are reported as text
 * through `error`.
 */
#include "agent_session/session_binding.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "agent_session/canonical_directory.h"
#include "base/log.h"
#include "base/text.h"

namespace qm::agent_session {

namespace fs = std::filesystem;

namespace {

// Returns false so that bool checks can return the call directly; functions with other result
// types ignore the value. A null `error` drops the text.
bool fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

// The components of a path, without empty ones and "." ones.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& part : fs::path(path)) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

}  // namespace

// Stopping at the maximum avoids a wrap to 0, which would make a newer state look older.
uint64_t next_revision(uint64_t revision) {
  return revision == std::numeric_limits<uint64_t>::max() ? revision : revision + 1;
}

SessionBinding clone_session_binding(const SessionBinding& binding) { return binding; }

namespace {

// One writer for both JSON kinds: the ordered record and the sorted object
// that goes into a response.
template <typename J>
J binding_json(const SessionBindingSnapshot& snapshot) {
  // The owner, the default history root and the restart plan are left out of the output. An unset
  // optional field is written as null, so the set of keys does not vary.
  const SessionBinding& b = snapshot.binding;
  auto opt = [](const std::optional<std::string>& v) { return v ? J(to_valid_utf8(*v)) : J(nullptr); };
  J out = J::object();
  out["executionContextId"] = to_valid_utf8(b.execution_context_id);
  out["terminalId"] = b.terminal_id;
  out["launchId"] = b.launch_id;
  out["provider"] = b.provider;
  out["providerSessionId"] = to_valid_utf8(b.provider_session_id);
  out["cwd"] = to_valid_utf8(b.cwd);
  out["historyPath"] = to_valid_utf8(b.history_path);
  out["historyRootPath"] = opt(b.history_root_path);
  out["sessionLogPath"] = opt(b.session_log_path);
  out["resumeCommandPrefix"] = opt(b.resume_command_prefix);
  out["lifecycle"] = snapshot.lifecycle;
  out["frontend"] = snapshot.frontend;
  out["terminalProcessId"] = b.terminal_process_id;
  out["terminalProcessGroupId"] = b.terminal_process_group_id;
  out["terminalProcessName"] = to_valid_utf8(b.terminal_process_name);
  out["terminalProcessStartMarker"] = to_valid_utf8(b.terminal_process_start_marker);
  out["revision"] = snapshot.revision;
  return out;
}

}  // namespace

OrderedJson session_binding_to_json(const SessionBindingSnapshot& snapshot) {
  return binding_json<OrderedJson>(snapshot);
}

Json session_binding_snapshot_json(const SessionBindingSnapshot& snapshot) { return binding_json<Json>(snapshot); }

bool validate_provider_session_id(const std::string& value, std::string* error) {
  // The limit counts bytes: 512 pass and 513 fail. Ids of nothing but white space and ids with an
  // embedded NUL are refused too.
  if (value.size() > 512 || trim_ascii(value).empty() || value.find('\0') != std::string::npos) {
    return fail(error, "providerSessionId is invalid");
  }
  return true;
}

std::optional<std::string> canonical_regular_file(const std::string& path, const std::string& name,
                                                  std::string* error) {
  // C calls stop at the first NUL, so without this test a shorter path than the one given would be
  // checked.
  if (path.find('\0') != std::string::npos) {
    fail(error, name + " could not be resolved: " + os_error_text(EINVAL));
    return std::nullopt;
  }
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) {
    fail(error, name + " could not be resolved: " + os_error_text(errno));
    return std::nullopt;
  }
  struct stat st{};
  // realpath has already followed the links, so this examines the final target; folders and
  // devices are refused.
  if (::stat(buffer, &st) != 0 || !S_ISREG(st.st_mode)) {
    fail(error, name + " is not a regular file");
    return std::nullopt;
  }
  return std::string(buffer);
}

// Comparing whole components keeps "/a/bc" out of "/a/b", which a plain prefix test would let in.
// Both paths should be canonical already, as a ".." is not resolved here.
bool path_is_inside(const std::string& path, const std::string& root) {
  const auto p = components(path);
  const auto r = components(root);
  if (r.size() > p.size()) return false;
  for (size_t i = 0; i < r.size(); ++i) {
    if (p[i] != r[i]) return false;
  }
  return true;
}

bool same_path(const std::string& a, const std::string& b) { return components(a) == components(b); }

bool check_inside_history_root(const std::string& path, const std::string& root, const std::string& name,
                               std::string* error) {
  if (path_is_inside(path, root)) return true;
  return fail(error, name + " is outside its provider history root");
}

std::optional<std::string> resolve_history_path(const std::string& path, const std::optional<std::string>& root,
                                                const std::string& name, std::string* error) {
  std::string regular_error;
  if (auto canonical = canonical_regular_file(path, name, &regular_error)) return canonical;
  struct stat st{};
  // lstat does not follow a final link, so a dangling link counts as existing and is refused
  // instead of being treated as a file still to be written.
  const bool exists = path.find('\0') == std::string::npos && ::lstat(path.c_str(), &st) == 0;
  if (exists) {
    fail(error, regular_error);
    return std::nullopt;
  }
  if (!root) {
    fail(error, name + " does not exist and no historyRootPath was provided");
    return std::nullopt;
  }
  const fs::path candidate = fs::path(path).is_absolute() ? fs::path(path) : fs::path(*root) / path;
  const fs::path parent = candidate.parent_path();
  // Catches paths such as "/", whose parent is itself and which have no relative part.
  if (parent.empty() || !candidate.has_relative_path()) {
    fail(error, name + " has no parent directory");
    return std::nullopt;
  }
  char buffer[PATH_MAX];
  if (!::realpath(parent.c_str(), buffer)) {
    fail(error, name + " parent could not be resolved: " + os_error_text(errno));
    return std::nullopt;
  }
  const std::string canonical_parent(buffer);
  // Checked after realpath, so a linked folder that leads out of the root is refused.
  if (!check_inside_history_root(canonical_parent, *root, name, error)) return std::nullopt;
  const fs::path file_name = candidate.filename();
  // A trailing slash gives an empty file name, and "." or ".." would name a folder rather than a
  // file in the parent.
  if (file_name.empty() || file_name == "." || file_name == "..") {
    fail(error, name + " has no file name");
    return std::nullopt;
  }
  return (fs::path(canonical_parent) / file_name).string();
}

int open_provider_history(const std::string& path, std::string* error) {
  // O_NOFOLLOW concerns the last component only; links in parent folders are still followed. The
  // caller owns the descriptor and has to close it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) fail(error, "provider history could not be opened: " + os_error_text(errno));
  return fd;
}

}  // namespace qm::agent_session
