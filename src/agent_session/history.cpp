#include "agent_session/history.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "agent_session/canonical_directory.h"
#include "agent_session/session_registration.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/scoped_fd.h"

namespace qm::agent_session {

namespace {

constexpr const char* kLabel = "historyPath";

Result<HistoryWindow> fail(std::string text) { return Result<HistoryWindow>::failure(std::move(text)); }

bool stat_path(const std::string& path, struct stat& st) {
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

// The root the history must stay in: the given one, resolved again now, or
// the default root registration confined it to.
std::optional<std::string> confining_root(const SessionBinding& binding, std::string* error) {
  if (binding.history_root_path) return canonical_directory(*binding.history_root_path, "historyRootPath", error);
  return binding.default_history_root;
}

// The file is not there yet: its folder must be, inside the given root.
Result<HistoryWindow> missing_history(const SessionBinding& binding) {
  if (!binding.history_root_path) return fail("provider history path disappeared after registration");
  std::string error;
  auto root = canonical_directory(*binding.history_root_path, "historyRootPath", &error);
  if (!root) return fail(error);
  const std::filesystem::path path(binding.history_path);
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty() || !path.has_relative_path()) return fail(std::string(kLabel) + " has no parent directory");
  char buffer[PATH_MAX];
  if (!::realpath(parent.c_str(), buffer)) {
    return fail(std::string(kLabel) + " parent could not be resolved: " + os_error_text(errno));
  }
  if (!check_inside_history_root(buffer, *root, kLabel, &error)) return fail(error);
  return HistoryWindow{"missing", 0, 0, 0, ""};
}

// Exactly `count` bytes from `start`, or the failure text.
std::optional<std::string> read_exactly(int fd, uint64_t start, uint64_t count, char* out) {
  uint64_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd, out + done, count - done, static_cast<off_t>(start + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error_text(errno);
    }
    if (n == 0) return std::string("provider history shrank while it was read");
    done += static_cast<uint64_t>(n);
  }
  return std::nullopt;
}

}  // namespace

Result<HistoryWindow> read_provider_history(AgentRegistry& registry, const std::string& client_id,
                                            const HistoryWindowRequest& request, const HistoryReadHook& before_read) {
  std::string error;
  const SessionBinding* binding = find_terminal_binding(registry, client_id, request.terminal_id, &error);
  if (!binding) return fail(error);
  if (!check_binding_generation(*binding, request.launch_id, request.provider_session_id, &error)) return fail(error);

  struct stat st{};
  if (!stat_path(binding->history_path, st)) return missing_history(*binding);
  auto canonical = canonical_regular_file(binding->history_path, kLabel, &error);
  if (!canonical) return fail(error);
  if (binding->history_root_path || binding->default_history_root) {
    auto root = confining_root(*binding, &error);
    if (!root) return fail(error);
    if (!check_inside_history_root(*canonical, *root, kLabel, &error)) return fail(error);
  }
  if (!same_path(*canonical, binding->history_path)) return fail("provider history path changed after registration");

  if (!stat_path(*canonical, st)) return fail(os_error_text(errno));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  HistoryWindow window;
  window.generation = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(size) + ":" +
                      std::to_string(static_cast<int64_t>(st.st_mtim.tv_sec));
  window.file_size = size;
  window.start_offset = std::min(request.offset.value_or(0), size);
  const uint64_t limit = std::clamp<uint64_t>(request.max_bytes.value_or(kDefaultHistoryWindow), 1, kMaxHistoryWindow);
  const uint64_t count = std::min(limit, size - window.start_offset);
  window.next_offset = window.start_offset + count;

  if (before_read) before_read(*canonical);
  ScopedFd fd(open_provider_history(*canonical, &error));
  if (fd.get() < 0) return fail(error);
  // The window must come from the file the generation describes.
  struct stat opened{};
  if (::fstat(fd.get(), &opened) != 0) return fail(os_error_text(errno));
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    return fail("provider history was replaced while it was read");
  }
  std::string bytes(count, '\0');
  if (auto read_error = read_exactly(fd.get(), window.start_offset, count, bytes.data())) return fail(*read_error);
  window.data = encode_base64(bytes);
  return window;
}

}  // namespace qm::agent_session
