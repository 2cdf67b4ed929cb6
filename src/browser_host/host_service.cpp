/*
 * Starts the browser host and answers its socket. Start-up goes in a fixed order: the home folder,
 * the socket's folder, the lock, the socket, then the two state files; the first failure ends it
 * with a text. After that one request is read from each connection, handed to the dispatcher with
 * the shared BrowserHostState, and its outcome sent back as one reply before the stream closes.
 * Lifecycle guards mark keys in that same state, so that two operations on one key cannot overlap.
 */
#include "browser_host/host_service.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/scoped_fd.h"
#include "base/socket_io.h"
#include "browser_host/dispatch.h"
#include "browser_host/frames.h"
#include "browser_host/session_open.h"
#include "browser_host/sessions.h"
#include "browser_host/viewer/page_viewers.h"
#include "browser_remote/paths.h"
#include "wire/frame.h"
#include "wire/frame_buffers.h"
#include "wire/unix_socket.h"

namespace qm::browser {

namespace {

using namespace std::chrono_literals;

// The limit holds for each blocking read or send, not for the whole exchange; when it runs out the
// call fails, so a silent client does not keep its connection thread for good.
void set_io_timeouts(int fd, std::chrono::seconds limit) {
  struct timeval t {static_cast<time_t>(limit.count()), 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

bool same_path(const std::string& a, const std::string& b) { return path_components(a) == path_components(b); }

// The socket's folder must be private to us unless it is the home (or new).
std::optional<std::string> check_socket_parent(const std::string& parent, const std::string& home) {
  struct stat st {};
  // The home goes by its own rule and skips the check further down; a missing folder is created by
  // the same helper. With lstat a symbolic link counts as a link, not as the folder it points to.
  if (same_path(parent, home) || ::lstat(parent.c_str(), &st) != 0) {
    // For the home lstat was not called, so errno says nothing there and must not be looked at.
    if (!same_path(parent, home) && errno != ENOENT) return os_error_text(errno);
    return ensure_browser_state_dir(parent);
  }
  // One group or other bit is enough to refuse the folder: 0700 & 077 is 0, but 0750 & 077 is 050.
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
    return "Browser socket must be inside a private directory owned by this user";
  }
  return std::nullopt;
}

// A state file of the home: absent is empty; unparsable is moved aside (and
// the host starts with that map empty); any other read failure stops start-up.
template <typename Map, typename Parse>
std::optional<std::string> load_state_file(const std::string& path, const char* unreadable, const char* invalid,
                                           Parse parse, Map& out) {
  std::string text;
  int e = read_file(path, text);
  if (e == ENOENT) return std::nullopt;
  if (e != 0) return unreadable + os_error_text(e);
  std::string error;
  auto parsed = parse(text, &error);
  if (!parsed) {
    log_line(invalid + error);
    move_state_file_aside(path);
    return std::nullopt;
  }
  out = std::move(*parsed);
  return std::nullopt;
}

// A success whose result is JSON text already: the frame
// {"id":<id>,"result":<text>} (members ascending, as write_browser_frame
// writes them), sent in pieces so that a large text is not copied into it.
std::optional<std::string> write_result_text_frame(int fd, const Json& id, const std::string& text) {
  const std::string head = "{\"id\":" + dump_json(id) + ",\"result\":";
  // The 1 is for the closing brace. With id 7 and the text {} the head has 17 bytes, so the length
  // is 17 + 2 + 1 = 20; the four prefix bytes are not counted.
  const size_t length = head.size() + text.size() + 1;
  // Tested before the first byte goes out, so that the caller can still send an error frame
  // instead. The text must stay equal to the one serve_browser_host_client compares with.
  if (length > kMaxFrameLength) return std::string("Browser response exceeds size limit");
  char prefix[4];
  put_frame_length(prefix, static_cast<uint32_t>(length));
  const std::string_view pieces[] = {std::string_view(prefix, sizeof prefix), head, text, "}"};
  return send_all_pieces(fd, pieces);
}

std::optional<std::string> home_for_start() {
  if (env_nonempty("QUILLMORET_BROWSER_HOME") || home_dir()) return std::nullopt;
  return std::string("HOME is not set");
}

}  // namespace

BrowserLifecycleGuard::~BrowserLifecycleGuard() {
  if (!state_) return;
  std::lock_guard<std::mutex> lock(state_->lifecycle_lock);
  state_->lifecycle_keys.erase(key_);
}

std::variant<BrowserLifecycleGuard, std::string> begin_browser_lifecycle(BrowserHostState& state,
                                                                         const std::string& key) {
  std::lock_guard<std::mutex> lock(state.lifecycle_lock);
  // insert reports false for a key already present, so testing and taking the key are one step
  // under the lock.
  if (!state.lifecycle_keys.insert(key).second) {
    return std::string("Browser session lifecycle operation is already in progress");
  }
  // The temporary guard is moved into the result and destroyed while the lock is still held. Its
  // state_ is null by then; otherwise its destructor would lock the same mutex again on this
  // thread and erase the key just taken.
  return BrowserLifecycleGuard(state, key);
}

Json browser_capabilities_json() {
  Json c = Json::object();
  // kBrowserHostProtocolVersion in the header holds the same number separately, so a change has to
  // touch both.
  c["protocol_version"] = 1;
  c["browser_sessions_v1"] = true;
  c["browser_viewer_v1"] = true;
  c["engine"] = "chromium";
  c["headless"] = true;
  c["persistent_profiles"] = true;
  c["survives_client_disconnect"] = true;
  c["survives_rpc_daemon_restart"] = true;
  c["live_state_after_browser_host_restart"] = false;
  c["same_origin_frames"] = true;
  c["cross_origin_frames"] = false;
  c["popup_targets"] = false;
  c["fixed_viewport"] = true;
  c["viewport"] = Json{{"width", 1280}, {"height", 800}};
  c["profile_scope"] = "session";
  return c;
}

uint64_t unix_time_secs() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec < 0 ? 0 : static_cast<uint64_t>(now.tv_sec);
}

std::optional<std::string> ensure_browser_state_dir(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return "Browser state must be a real directory: " + path;
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      return "Browser state must be a private directory owned by this user: " + path;
    }
    return std::nullopt;
  }
  if (errno != ENOENT) return "Cannot create browser state: " + os_error_text(errno);
  std::string why;
  if (!ensure_private_dir(path, &why)) return "Cannot create browser state: " + why;
  return std::nullopt;
}

bool read_unsandboxed_fallback_policy(const std::string& home) {
  std::string text;
  // Each doubtful case answers false: no file, broken JSON, a missing member, or a value such as 1
  // or "true" that is not a boolean.
  if (read_file(join_path(home, "policy.json"), text) != 0) return false;
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return false;
  const Json* value = json_member(*parsed, "unsandboxed_fallback");
  return value && value->is_boolean() && value->get<bool>();
}

std::string browser_host_lock_path(const std::string& socket_path) {
  const std::string name = file_name(socket_path);
  const std::string folder = socket_path.substr(0, socket_path.size() - name.size());
  const size_t dot = name.rfind('.');
  // For example /run/q/host.sock gives /run/q/host.lock, and a plain host gives host.lock. A
  // leading dot does not start an extension, so .sock gives .sock.lock rather than a bare .lock.
  if (dot == std::string::npos || dot == 0) return folder + name + ".lock";
  return folder + name.substr(0, dot) + ".lock";
}

void serve_browser_host_client(const std::shared_ptr<BrowserHostState>& state, int raw_fd) {
  {
    ScopedFd fd(raw_fd);
    set_io_timeouts(fd.get(), 10s);
    auto frame = read_browser_frame(fd.get());
    // A frame that cannot be read or parsed gets no reply; the stream just closes.
    if (auto* request = std::get_if<Json>(&frame)) {
      // A request that is valid JSON but not an object is still answered: the dispatcher gets an
      // empty method name and empty params, and the reply's id is null.
      const Json* id = request->is_object() ? json_member(*request, "id") : nullptr;
      const Json* method = request->is_object() ? json_member(*request, "method") : nullptr;
      const Json* params = request->is_object() ? json_member(*request, "params") : nullptr;
      auto outcome = handle_browser_host_request(
          *state, method && method->is_string() ? method->get<std::string>() : std::string(),
          params ? *params : Json::object());
      Json reply = Json::object();
      reply["id"] = id ? *id : Json(nullptr);
      std::optional<std::string> failed;
      if (auto* text = std::get_if<BrowserResultText>(&outcome)) {
        failed = write_result_text_frame(fd.get(), reply["id"], text->text);
        // Only after the send, because the pieces sent point into this text.
        recycle_frame_buffer(std::move(text->text));
      } else {
        if (auto* result = std::get_if<Json>(&outcome)) {
          reply["result"] = std::move(*result);
        } else {
          reply["error"] = Json{{"message", std::get<std::string>(outcome)}};
        }
        failed = write_browser_frame(fd.get(), reply);
      }
      // Both writers test the size before sending anything, so this error is the first frame the
      // client sees. After a result text the reply holds no "result" and the erase does nothing.
      if (failed == std::string("Browser response exceeds size limit")) {
        reply.erase("result");
        reply["error"] =
            Json{{"message", "The response is larger than the 32 MiB frame limit; request less data."}};
        (void)write_browser_frame(fd.get(), reply);
      }
    }
  }
}


std::string run_browser_host(const std::string& socket_path) {
  if (auto failed = home_for_start()) return *failed;
  const std::string home = browser_home_dir();
  if (auto failed = ensure_browser_state_dir(home)) return *failed;

  const std::string name = file_name(socket_path);
  if (socket_path.find('/') == std::string::npos || name.empty() || name == "/") {
    return "Browser socket needs a parent directory";
  }
  const std::string parent = parent_path(socket_path);
  if (auto failed = check_socket_parent(parent, home)) return *failed;

  // Held for the life of the process; the kernel lets go of it at exit.
  ScopedFd lock(::open(browser_host_lock_path(socket_path).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                       0600));
  if (!lock.ok()) return "Cannot open browser host lock: " + os_error_text(errno);
  // LOCK_NB makes a second host fail here at once, before it touches the socket path that the
  // first one serves.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return "Browser host is already running";

  auto bound = bind_private_unix_listener(socket_path, "Cannot bind browser socket: ");
  if (auto* error = std::get_if<std::string>(&bound)) return *error;
  ScopedFd listener(std::get<int>(bound));

  auto state = std::make_shared<BrowserHostState>();
  state->socket_path = socket_path;
  state->home = home;
  if (auto failed = load_state_file(join_path(home, "sessions.json"), "Cannot read browser session registry: ",
                                    "Invalid browser session registry: ", parse_browser_registry, state->registry)) {
    return *failed;
  }
  // No Chromium outlives its host.
  for (auto& [id, record] : state->registry) {
    if (record.state == "running") record.state = "interrupted";
  }
  if (auto failed = load_state_file(join_path(home, "operations.json"), "Cannot read browser operation journal: ",
                                    "Invalid browser operation journal: ", parse_browser_journal,
                                    state->operations)) {
    return *failed;
  }
  // Creations that were pending died with the previous host.
  fail_interrupted_browser_operations(state->operations);
  if (auto failed = persist_browser_registry(*state)) return *failed;
  (void)lock.release();

  try {
    std::thread(expire_browser_viewers, std::weak_ptr<BrowserHostState>(state)).detach();
  } catch (const std::system_error& e) {
    return "Cannot start the viewer expiry thread: " + e.code().message();
  }

  // Served until the process ends, at most kMaxBrowserHostConnections at
  // once by threads that stay for the next connection.
  std::atomic<int> open{0};
  accept_bounded_connections(listener.get(), open, kMaxBrowserHostConnections,
                             [state](int fd) { serve_browser_host_client(state, fd); });
}

}  // namespace qm::browser
