/*
 * Serves one window of a bound session's history file in Base64, either as a HistoryWindow or as
 * finished JSON text. Both entry points start in place_window, which checks the binding, confines
 * the path, fixes the generation and offsets from one file status and opens the file. They then
 * size their output for the window's length and let encode_window fill it in place. A history that
 * does not exist yet goes through missing_history instead and comes out as an empty window without
 * a descriptor.
 */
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
#include "base/json.h"
#include "base/log.h"
#include "base/scoped_fd.h"
#include "wire/frame_buffers.h"

namespace qm::agent_session {

namespace {

constexpr const char* kLabel = "historyPath";

Result<HistoryWindow> fail(std::string text) { return Result<HistoryWindow>::failure(std::move(text)); }

bool stat_path(const std::string& path, struct stat& st) {
  // A path with an embedded NUL is refused first: c_str() would end at the NUL, and stat would
  // look at a shorter path than the one given.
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
  // A bare name such as "chat.jsonl" has an empty parent, and "/" has no relative part; neither
  // names a file inside a folder that could be checked.
  if (parent.empty() || !path.has_relative_path()) return fail(std::string(kLabel) + " has no parent directory");
  char buffer[PATH_MAX];
  // realpath needs its whole argument to exist, so it is given the folder and not the file. The
  // containment check then compares the resolved folder, with its links followed.
  if (!::realpath(parent.c_str(), buffer)) {
    return fail(std::string(kLabel) + " parent could not be resolved: " + os_error_text(errno));
  }
  if (!check_inside_history_root(buffer, *root, kLabel, &error)) return fail(error);
  return HistoryWindow{"missing", 0, 0, 0, ""};
}

// Slices read at a time: a multiple of 3, so that their Base64 texts join
// into the Base64 of the whole, and small enough to stay in the cache
// between the read and the encoding.
constexpr size_t kReadSlice = 3 * 16384;

// The Base64 of exactly `count` bytes from `start`, written at `out`, or the
// failure text.
std::optional<std::string> encode_window(int fd, uint64_t start, uint64_t count, char* out) {
  char slice[kReadSlice];
  uint64_t done = 0;
  while (done < count) {
    // Every slice but the last is full: a count of 100000 is read as 49152, 49152 and 1696 bytes.
    // Only the last one can end in padding.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadSlice, count - done));
    size_t got = 0;
    while (got < want) {
      // A short read only moves `got` on. The slice must be full before it is encoded, or padding
      // could land in the middle of the text.
      const ssize_t n = ::pread(fd, slice + got, want - got, static_cast<off_t>(start + done + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error_text(errno);
      }
      // The file ended before the window did, so it is now shorter than the size the offsets were
      // worked out from. Returning fewer bytes would contradict next_offset.
      if (n == 0) return std::string("provider history shrank while it was read");
      got += static_cast<size_t>(n);
    }
    encode_base64_to(std::string_view(slice, want), out);
    out += base64_encoded_size(want);
    done += want;
  }
  return std::nullopt;
}

// The window's numbers, and the file it is read from (none for a history
// not written yet).
struct PlacedWindow {
  HistoryWindow window;
  ScopedFd fd;
};

Result<PlacedWindow> place_window(AgentRegistry& registry, const std::string& client_id,
                                  const HistoryWindowRequest& request, const HistoryReadHook& before_read) {
  auto failed = [](std::string text) { return Result<PlacedWindow>::failure(std::move(text)); };
  std::string error;
  const SessionBinding* binding = find_terminal_binding(registry, client_id, request.terminal_id, &error);
  if (!binding) return failed(error);
  if (!check_binding_generation(*binding, request.launch_id, request.provider_session_id, &error)) return failed(error);

  struct stat st{};
  if (!stat_path(binding->history_path, st)) {
    auto missing = missing_history(*binding);
    if (!missing) return Error{missing.error()};
    return PlacedWindow{std::move(*missing), ScopedFd()};
  }
  auto canonical = canonical_regular_file(binding->history_path, kLabel, &error);
  if (!canonical) return failed(error);
  if (binding->history_root_path || binding->default_history_root) {
    auto root = confining_root(*binding, &error);
    if (!root) return failed(error);
    if (!check_inside_history_root(*canonical, *root, kLabel, &error)) return failed(error);
  }
  // The root check alone is not enough: a path that now resolves to a different file, even one
  // inside the root, is no longer the registered history.
  if (!same_path(*canonical, binding->history_path)) return failed("provider history path changed after registration");

  // The generation, the size and both offsets below come from this one status, so they describe
  // the same moment.
  if (!stat_path(*canonical, st)) return failed(os_error_text(errno));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  HistoryWindow window;
  // Device, inode, size and modification second, as in "2049:77:5000:1000". Appending changes the
  // size, and a replacement normally changes the inode.
  window.generation = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(size) + ":" +
                      std::to_string(static_cast<int64_t>(st.st_mtim.tv_sec));
  window.file_size = size;
  // An offset past the end is pulled back to the size, which gives an empty window rather than an
  // error and keeps the subtraction below from wrapping around.
  window.start_offset = std::min(request.offset.value_or(0), size);
  const uint64_t limit = std::clamp<uint64_t>(request.max_bytes.value_or(kDefaultHistoryWindow), 1, kMaxHistoryWindow);
  // With size 5000, offset 4000 and the default limit this is 4000 + min(1048576, 1000) = 5000. A
  // requested limit of 0 was raised to 1 above.
  window.next_offset = window.start_offset + std::min(limit, size - window.start_offset);

  if (before_read) before_read(*canonical);
  ScopedFd fd(open_provider_history(*canonical, &error));
  if (fd.get() < 0) return failed(error);
  // The window must come from the file the generation describes.
  struct stat opened{};
  if (::fstat(fd.get(), &opened) != 0) return failed(os_error_text(errno));
  // The size is not compared: growth leaves the chosen range in place, and a loss of bytes inside
  // it shows up in encode_window as an early end of file.
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    return failed("provider history was replaced while it was read");
  }
  return PlacedWindow{std::move(window), std::move(fd)};
}

uint64_t window_length(const HistoryWindow& window) { return window.next_offset - window.start_offset; }

}  // namespace

Result<HistoryWindow> read_provider_history(AgentRegistry& registry, const std::string& client_id,
                                            const HistoryWindowRequest& request, const HistoryReadHook& before_read) {
  auto placed = place_window(registry, client_id, request, before_read);
  if (!placed) return Error{placed.error()};
  HistoryWindow& window = placed->window;
  const uint64_t count = window_length(window);
  window.data.resize(base64_encoded_size(count));
  if (count > 0) {
    if (auto error = encode_window(placed->fd.get(), window.start_offset, count, window.data.data())) {
      return fail(*error);
    }
  }
  // `window` is a reference into `placed`, so without the move the whole Base64 text would be
  // copied.
  return std::move(window);
}

Result<std::string> read_provider_history_answer(AgentRegistry& registry, const std::string& client_id,
                                                 const HistoryWindowRequest& request, size_t spare_room,
                                                 const HistoryReadHook& before_read) {
  auto placed = place_window(registry, client_id, request, before_read);
  if (!placed) return Error{placed.error()};
  const HistoryWindow& window = placed->window;
  const uint64_t count = window_length(window);
  // Members in name order; only the generation is text from elsewhere.
  std::string tail = "\",\"fileSize\":" + std::to_string(window.file_size) +
                     ",\"generation\":" + dump_json(Json(window.generation)) +
                     ",\"nextOffset\":" + std::to_string(window.next_offset) +
                     ",\"startOffset\":" + std::to_string(window.start_offset) + "}";
  constexpr std::string_view kHead = "{\"data\":\"";
  const size_t encoded = base64_encoded_size(count);
  std::string answer = take_frame_buffer(kHead.size() + encoded + tail.size() + spare_room);
  answer.append(kHead);
  answer.resize(kHead.size() + encoded);
  if (count > 0) {
    if (auto error = encode_window(placed->fd.get(), window.start_offset, count, answer.data() + kHead.size())) {
      // No caller will receive the half-filled buffer, so it is handed back here.
      recycle_frame_buffer(std::move(answer));
      return Result<std::string>::failure(*error);
    }
  }
  answer += tail;
  return answer;
}

}  // namespace qm::agent_session
