/*
 * Starts the device bridge as a child process, learns its port and token from the first line it
 * prints, and keeps at most one running per slot. start_device_bridge holds the slot's lock,
 * reuses a live child, and otherwise stages the files and calls launch_device_bridge, which spawns
 * the child and waits for the line that a helper thread reads. A DeviceBridgeHandle owns the
 * child: destroying it terminates a process not yet reaped, so failed launches clean up by
 * returning. The last two functions check for leftover leases and start the bridge to resume them.
 */
#include "device/device_bridge.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "device/node_runtime.h"
#include "device/staging.h"

namespace qm::device {

namespace {

// The readiness line is short; a bridge that writes more without a newline
// is not a bridge.
constexpr size_t kReadyLineLimit = 64 * 1024;

Result<DeviceBridgeHandle> launch_failure(std::string message) {
  return Result<DeviceBridgeHandle>::failure(std::move(message));
}

bool is_lower_hex_token(const Json* token) {
  if (!token || !token->is_string()) return false;
  const auto& text = token->get_ref<const std::string&>();
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The pointer leads into `record` and is valid only while that lives unchanged, so the callers
// copy the string at once.
const std::string* nonempty_string(const Json& record, std::string_view key) {
  const Json* value = json_member(record, key);
  if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) return nullptr;
  return &value->get_ref<const std::string&>();
}

// The readiness record's values, or the reason it is refused.
Result<DeviceBridgeValues> read_ready_record(const std::string& line) {
  std::string error;
  auto parsed = parse_json_strict(line, &error);
  if (!parsed) return Result<DeviceBridgeValues>::failure("Device bridge returned invalid readiness: " + error);
  const Json& record = *parsed;
  DeviceBridgeValues values;
  const Json* port = json_member(record, "port");
  // The range is checked on the 64-bit value, before the cast to 16 bits, where 65537 would
  // silently become 1.
  if (!port || !port->is_number_unsigned() || port->get<uint64_t>() < 1 || port->get<uint64_t>() > 65535) {
    return Result<DeviceBridgeValues>::failure("Device bridge returned no port");
  }
  values.port = static_cast<uint16_t>(port->get<uint64_t>());
  // The token goes into a request header: only the bridge's own form passes.
  const Json* token = json_member(record, "token");
  if (!is_lower_hex_token(token)) return Result<DeviceBridgeValues>::failure("Device bridge returned no token");
  values.token = token->get<std::string>();
  const std::string* agent_cli = nonempty_string(record, "agentCli");
  if (!agent_cli) return Result<DeviceBridgeValues>::failure("Device bridge returned no automation CLI");
  values.agent_cli = *agent_cli;
  const std::string* node = nonempty_string(record, "node");
  if (!node) return Result<DeviceBridgeValues>::failure("Device bridge returned no Node runtime");
  values.node = *node;
  return values;
}

// The folder of the chosen Node comes first so that programs the bridge looks up by name are found
// next to it. A bare name such as "node" has no folder and gets /usr/bin instead. The inherited
// PATH comes before the fixed fallbacks.
std::string bridge_path_variable(const std::string& node) {
  std::string folder = node.find('/') == std::string::npos ? "/usr/bin" : parent_path(node);
  const char* path = std::getenv("PATH");
  return folder + ":" + (path ? path : "") + ":/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin";
}

}  // namespace

DeviceBridgeHandle::~DeviceBridgeHandle() {
  // Once a child is reaped its pid may be given to an unrelated process, so it must not be
  // terminated by number any more.
  if (pid_ > 0 && !reaped_) terminate_child(pid_);
}

DeviceBridgeHandle::DeviceBridgeHandle(DeviceBridgeHandle&& other) noexcept
    : values_(std::move(other.values_)), pid_(other.pid_), reaped_(other.reaped_) {
  // Leaves the source without a child; otherwise its destructor would terminate the process the
  // new handle now owns.
  other.pid_ = -1;
}

// Also reaps the child when it has ended, which is why the outcome is remembered: a second waitpid
// on the same pid would fail. WNOHANG makes waitpid return 0 at once while the child still runs.
Result<bool> DeviceBridgeHandle::exited() {
  if (reaped_ || pid_ <= 0) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Result<bool>::failure(os_error_text(errno));
  if (r == 0) return false;
  reaped_ = true;
  return true;
}

// Takes over `fd`, closes it on every path and sets the promise exactly once. If the input ends or
// reaches the limit without a newline, the text so far is handed on as it is, and the caller's
// checks decide whether it is usable.
void read_bridge_ready_line(int fd, std::promise<Result<std::string>> line) {
  std::string text;
  int error = 0;
  while (text.size() < kReadyLineLimit && text.find('\n') == std::string::npos) {
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (error != 0) {
    line.set_value(Result<std::string>::failure(os_error_text(error)));
    return;
  }
  // One read may bring more than the first line; whatever follows the newline is dropped.
  if (auto end = text.find('\n'); end != std::string::npos) text.resize(end + 1);
  line.set_value(std::move(text));
}

Result<DeviceBridgeHandle> launch_device_bridge(const BridgeLaunch& launch) {
  const std::string log_path = join_path(launch.state_dir, "device-bridge.log");
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (log_fd < 0) return launch_failure("Cannot open device log: " + os_error_text(errno));
  int ready_pipe[2];
  if (::pipe2(ready_pipe, O_CLOEXEC) != 0) {
    // close may change errno, so the cause is saved first.
    int err = errno;
    ::close(log_fd);
    return launch_failure("Cannot start device bridge: " + os_error_text(err));
  }
  SpawnSpec spec;
  spec.program = launch.node;
  spec.argv = {launch.node, launch.script, "serve", "--state", launch.state_dir, "--parent-pid",
               std::to_string(::getpid())};
  spec.env = environment_with({{"PATH", bridge_path_variable(launch.node)}});
  spec.stdout_fd = ready_pipe[1];
  spec.stderr_fd = log_fd;
  spec.only_standard_fds = true;
  int spawn_error = 0;
  // The parent has to close its copy of the write end afterwards, or the reader would never see
  // the end of input when the child exits without printing a line.
  auto pid = spawn_process(spec, &spawn_error);
  ::close(ready_pipe[1]);
  ::close(log_fd);
  if (!pid) {
    ::close(ready_pipe[0]);
    return launch_failure("Cannot start device bridge: " + os_error_text(spawn_error));
  }
  // From here on the child is ours and unreaped until the handle takes it.
  DeviceBridgeHandle child({}, *pid);

  std::promise<Result<std::string>> sender;
  std::future<Result<std::string>> receiver = sender.get_future();
  try {
    // The thread is detached so that a timeout can return while it is still blocked in read. It
    // owns the read end once it has started; only if it cannot be created is the descriptor closed
    // here.
    std::thread(read_bridge_ready_line, ready_pipe[0], std::move(sender)).detach();
  } catch (const std::system_error& e) {
    ::close(ready_pipe[0]);
    return launch_failure(std::string("Device bridge startup failed: ") + e.what());
  }
  // Returning here destroys `child`, which terminates the bridge. The reader may then still set
  // its promise, which is harmless without a receiver.
  if (receiver.wait_for(launch.ready_wait) != std::future_status::ready) {
    return launch_failure("Device bridge startup timed out.");
  }
  Result<std::string> line = receiver.get();
  if (!line) return launch_failure("Device bridge startup failed: " + line.error().message);
  std::string_view trimmed = trim_ascii(*line);
  if (trimmed.empty()) return launch_failure("Device bridge exited before becoming ready.");
  auto values = read_ready_record(std::string(trimmed));
  if (!values) return launch_failure(values.error().message);
  // `child` gives up the pid as the new handle takes it, so the bridge has one owner and survives
  // this return.
  return DeviceBridgeHandle(std::move(*values), child.release());
}

Result<DeviceBridgeValues> start_device_bridge(DeviceBridgeSlot& slot) {
  // Held through the whole launch, so callers arriving at the same time wait and then share the
  // one bridge instead of starting a second.
  std::lock_guard<std::mutex> guard(slot.lock);
  if (slot.handle) {
    auto ended = slot.handle->exited();
    // If the state of the child cannot be determined, nothing is launched, as a second bridge
    // might then run beside the first.
    if (!ended) return Result<DeviceBridgeValues>::failure(ended.error().message);
    if (!*ended) return slot.handle->values();
  }
  auto node = find_node_runtime();
  if (!node) return Result<DeviceBridgeValues>::failure(node.error().message);
  auto dir = device_bridge_dir();
  if (!dir) return Result<DeviceBridgeValues>::failure(dir.error().message);
  auto script = stage_device_bridge_files(*dir);
  if (!script) return Result<DeviceBridgeValues>::failure(script.error().message);
  // On failure the slot keeps its old handle. If that one has ended, exited() answers true again
  // from its flag, so the next call simply retries.
  auto started = launch_device_bridge({*node, *script, *dir});
  if (!started) return Result<DeviceBridgeValues>::failure(started.error().message);
  // The handle replaced here belongs to a bridge that has exited and was reaped.
  slot.handle.reset();
  slot.handle.emplace(std::move(*started));
  return slot.handle->values();
}

// A missing or unreadable file, or one of another shape, counts as nothing pending. One entry in
// either list is enough: empty "sessions" with one "booted" device gives true.
bool device_releases_pending() {
  auto dir = device_bridge_dir();
  if (!dir) return false;
  std::string text;
  if (read_file(join_path(*dir, "device-leases.json"), text) != 0) return false;
  auto record = parse_json_strict(text);
  if (!record || !record->is_object()) return false;
  for (const char* key : {"sessions", "booted"}) {
    const Json* list = json_member(*record, key);
    if (list && list->is_array() && !list->empty()) return true;
  }
  return false;
}

// Does not check for pending releases itself. With a live bridge in the slot nothing is launched,
// and a failure is only logged because there is no caller waiting for a result.
void resume_device_releases(const std::shared_ptr<DeviceBridgeSlot>& slot) {
  auto started = start_device_bridge(*slot);
  if (!started) log_line("device bridge could not resume pending releases: " + started.error().message);
}

}  // namespace qm::device
