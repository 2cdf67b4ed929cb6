/*
 * Runs the long-lived process that owns the computers and answers framed JSON requests on a
 * private Unix socket. run_computer_host takes a process lock, binds its listeners and reloads
 * saved sessions before it starts the viewer and housekeeping threads, then serves each accepted
 * connection on a thread of its own. A connection carries one request and one reply. These threads
 * share one ComputerHostState and rely on its locks, while the reload runs without them and so
 * must stay ahead of the thread starts.
 */
#include "computer_host/host_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <climits>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/scoped_fd.h"
#include "computer_host/capture.h"
#include "computer_host/command.h"
#include "computer_host/recording.h"
#include "computer_host/state_files.h"
#include "computer_host/status.h"
#include "computer_host/viewer/grants.h"
#include "computer_host/viewer/viewer_server.h"
#include "wire/frame.h"
#include "wire/rpc.h"
#include "wire/unix_socket.h"

namespace qm::computer {

namespace {

using namespace std::chrono_literals;

// Bounds the directory entries looked at, including those that turn out not to be sessions.
constexpr size_t kMaxReloadEntries = 512;
constexpr off_t kMaxSessionFileBytes = 2 * 1024 * 1024;
constexpr uint64_t kIdleStopSeconds = 3600;
// A viewer counts as watching if it fetched a frame within this many whole seconds.
constexpr uint64_t kActiveViewerSeconds = 4;
constexpr uint64_t kSetupCaptureSeconds = 3;

// A reply has either an "error" object with a "message" or a "result", so a client can tell them
// apart by key.
Json error_reply(const std::string& message) {
  Json error = Json::object();
  error["message"] = message;
  Json reply = Json::object();
  reply["error"] = std::move(error);
  return reply;
}

Json result_reply(Json result) {
  Json reply = Json::object();
  reply["result"] = std::move(result);
  return reply;
}

// The limits apply to each blocking read or write on the socket, not to the request as a whole.
// Without them a silent client would hold its thread and connection slot for good.
void set_io_timeouts(int fd, std::chrono::seconds read, std::chrono::seconds write) {
  struct timeval r {static_cast<time_t>(read.count()), 0};
  struct timeval w {static_cast<time_t>(write.count()), 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w);
}

std::optional<std::string> current_program_path() {
  char buf[PATH_MAX + 1];
  // readlink writes no ending NUL, so the string is built from the returned length. The path is
  // read once at start-up because Linux adds " (deleted)" to this link when the file is removed.
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// session.json of a saved computer: a regular file (not a link) under 2 MiB.
std::optional<Json> read_saved_session(const std::string& dir) {
  // O_NOFOLLOW refuses a link as the last path element, and O_NONBLOCK keeps the open from hanging
  // if the name is a FIFO.
  ScopedFd fd(::open(join_path(dir, "session.json").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return std::nullopt;
  struct stat st {};
  // Checks the opened descriptor rather than the path, so the file tested is the file read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size >= kMaxSessionFileBytes) {
    return std::nullopt;
  }
  // The file may have grown since fstat, so the read has its own limit and a cut-off text is
  // rejected.
  LimitedRead read = read_fd_limited(fd.release(), static_cast<size_t>(kMaxSessionFileBytes));
  if (!read.ok() || read.truncated) return std::nullopt;
  auto parsed = parse_json_strict(read.bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

// Artifact records of a saved computer that name a file directly in its
// artifacts folder under a UUID; anything else in the file is dropped.
std::vector<Json> saved_artifacts(const Json& session, const std::string& dir) {
  std::vector<Json> out;
  const Json* list = json_member(session, "artifacts");
  if (!list || !list->is_array()) return out;
  const std::string folder = join_path(dir, "artifacts");
  for (const auto& a : *list) {
    if (!a.is_object()) continue;
    const std::string id = json_string_or(a, "artifact_id");
    const std::string path = json_string_or(a, "path");
    // The parent is compared as text, so a record for artifacts/sub/a.png is dropped.
    if (!is_valid_uuid(id) || parent_path(path) != folder) continue;
    const std::string name = file_name(path);
    // "artifacts/.." has the right parent as text but names another folder.
    if (name.empty() || name == "." || name == "..") continue;
    out.push_back(a);
  }
  return out;
}

// Ends the computer's live session as host shutdown does.
void stop_for_update(Computer& c, Instant now) {
  // A computer without a backend keeps its state and its saved session.json.
  if (!c.live) return;
  c.live.reset();
  c.setup.reset();
  c.controller.reset();
  // A generation handed out before the stop no longer matches.
  c.generation += 1;
  c.error = "Quillmoret was updated. Open the computer again.";
  (void)write_computer_session_json(c, now);
}

// Takes over `fd` and does not return. The sessions are ended and saved before the reply is sent,
// so a client that reads "stopping" knows this work is done.
[[noreturn]] void shut_down_host(const ComputerHostConnection& connection, int fd) {
  for (const auto& c : connection.state->snapshot()) {
    // Waits for a verb that is running on this computer to finish.
    std::lock_guard<std::mutex> lock(c->lock);
    stop_for_update(*c, connection.state->now());
  }
  Json result = Json::object();
  result["stopping"] = true;
  (void)write_frame(fd, dump_json(result_reply(std::move(result))));
  ::close(fd);
  // Ends the process without destructors or exit handlers, since detached threads may still be
  // using the shared state. The kernel then drops the host's file lock.
  std::_Exit(0);
}

}  // namespace

// Tells whether the program file was replaced after the host started. An unknown path counts as
// unchanged, a file that can no longer be read by stat as changed.
bool computer_binary_changed(const std::optional<std::string>& program_path, const struct timespec& started_at) {
  if (!program_path) return false;
  struct stat st {};
  if (::stat(program_path->c_str(), &st) != 0) return true;
  // Nanoseconds matter only within the same second: for a start at 100 s 500 ns, a file time of
  // 100 s 900 ns is a change and 99 s 900 ns is not.
  if (st.st_mtim.tv_sec != started_at.tv_sec) return st.st_mtim.tv_sec > started_at.tv_sec;
  return st.st_mtim.tv_nsec > started_at.tv_nsec;
}

Json handle_computer_host_request(const ComputerHostConnection& connection, const Json& request) {
  const Json* method = request.is_object() ? json_member(request, "method") : nullptr;
  const std::string name = method && method->is_string() ? method->get<std::string>() : std::string();
  // Takes no computer's lock, so the host answers this even while a verb keeps a computer busy.
  if (name == "computer.hostStatus") {
    Json status = Json::object();
    status["protocol_version"] = kComputerHostProtocolVersion;
    status["pid"] = static_cast<uint64_t>(::getpid());
    status["version"] = kServerVersion;
    status["binary_changed"] = computer_binary_changed(connection.program_path, connection.started_at);
    return result_reply(std::move(status));
  }
  if (name == "computer.command") {
    const Json* params = json_member(request, "params");
    // Missing params become null, which the argv check in the parser turns into an error reply.
    auto outcome = run_computer_command(*connection.state, params ? *params : Json(nullptr));
    if (auto* error = std::get_if<std::string>(&outcome)) return error_reply(*error);
    return result_reply(std::get<Json>(std::move(outcome)));
  }
  return error_reply("Unknown computer method");
}

// Owns `raw_fd` from here and closes it on return.
void serve_computer_host_client(const ComputerHostConnection& connection, int raw_fd) {
  ScopedFd fd(raw_fd);
  set_io_timeouts(fd.get(), 10s, 10s);
  Json reply;
  FrameReadResult frame = read_frame(fd.get());
  // A failed read still gets a reply with its error text, as the client may have its reading side
  // open.
  if (auto* io = std::get_if<IoError>(&frame)) {
    reply = error_reply(io->text);
  } else if (std::holds_alternative<EndOfStream>(frame)) {
    reply = error_reply("Empty computer request");
  } else {
    std::string parse_error;
    auto request = parse_json_strict(std::get<std::string>(frame), &parse_error);
    if (!request) {
      reply = error_reply(parse_error);
    } else {
      const Json* method = request->is_object() ? json_member(*request, "method") : nullptr;
      // Handled here and not in handle_computer_host_request because the shutdown needs the socket
      // itself: it writes the reply and ends the process.
      if (method && method->is_string() && method->get<std::string>() == "computer.shutdown") {
        shut_down_host(connection, fd.release());
      }
      reply = handle_computer_host_request(connection, *request);
    }
  }
  std::string payload = dump_json(reply);
  // An oversized result is replaced by a short error, so the client still gets one readable frame.
  if (payload.size() > kMaxFrameLength) {
    payload = dump_json(error_reply("The response is larger than the 32 MiB frame limit; request less data."));
  }
  (void)write_frame(fd.get(), payload);
}

// Fills the map without its lock, which holds because no other thread has been started yet. Saved
// computers come back without a backend, as records whose evidence can be viewed.
void reload_saved_computers(ComputerHostState& state) {
  const std::string sessions = join_path(state.home, "sessions");
  DIR* dir = ::opendir(sessions.c_str());
  if (!dir) return;
  const Instant now = state.now();
  size_t looked = 0;
  while (looked < kMaxReloadEntries) {
    // readdir returns null both at the end and on an error; errno, cleared first, tells which. An
    // error counts as a looked-at entry, so repeated errors cannot loop forever.
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno == 0) break;
      ++looked;
      continue;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    ++looked;
    if (!is_valid_uuid(name)) continue;
    const std::string folder = join_path(sessions, name);
    struct stat st {};
    // lstat makes a link to a folder fail the test.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto session = read_saved_session(folder);
    if (!session) continue;
    const Json* worktree = json_member(*session, "worktree_path");
    if (!worktree || !worktree->is_string()) continue;

    auto c = std::make_shared<Computer>();
    // The id comes from the folder name, already checked as a UUID, not from the file's content.
    c->computer_id = name;
    c->state_dir = folder;
    const Json* saved_name = json_member(*session, "name");
    c->name = saved_name && saved_name->is_string() ? saved_name->get<std::string>() : "Computer";
    c->worktree_path = worktree->get<std::string>();
    // Agent actors start with "agent:", so this owner matches none of them when a computer is
    // chosen without --id.
    c->owner = "archived";
    const Json* backend = json_member(*session, "backend");
    c->backend = backend && backend->is_string() ? backend->get<std::string>() : "vnc";
    auto generation = json_u64(*session, "generation");
    // A saved 7 becomes 8, so a generation from before the restart is stale. The maximum is kept
    // rather than wrapped to 0, and a file without a number gives 1.
    c->generation = generation && *generation < UINT64_MAX ? *generation + 1 : (generation ? *generation : 1);
    c->artifacts = saved_artifacts(*session, folder);
    c->error = "The computer host restarted. Live state was lost; saved evidence is available.";
    c->input_mode = "background";
    c->paused = true;
    c->last_activity = now;
    state.computers[name] = std::move(c);
  }
  ::closedir(dir);
}

// One pass stops idle computers and takes the frames that setup, viewers and recordings need.
void run_housekeeping_pass(ComputerHostState& state) {
  const Instant now = state.now();
  // Collected first and the grants lock released, because the lock order puts a computer's lock
  // before viewer_grants_lock.
  std::set<std::string> watched;
  {
    std::lock_guard<std::mutex> guard(state.viewer_grants_lock);
    prune_viewer_grants(state, now);
    for (const auto& [token, grant] : state.viewer_grants) {
      if (grant.last_frame_at && whole_seconds_between(*grant.last_frame_at, now) <= kActiveViewerSeconds) {
        watched.insert(grant.computer_id);
      }
    }
  }
  for (const auto& c : state.snapshot()) {
    // A computer busy with a verb is skipped until the next pass instead of holding up the others.
    std::unique_lock<std::mutex> lock(c->lock, std::try_to_lock);
    if (!lock.owns_lock()) continue;
    if (!c->live) continue;
    const bool viewed = watched.count(c->computer_id) > 0;
    // Strictly more than an hour without a command; a watching viewer or a running recording keeps
    // the session open.
    if (whole_seconds_between(c->last_activity, now) > kIdleStopSeconds && !viewed && !c->recording) {
      c->live.reset();
      c->setup.reset();
      c->generation += 1;
      (void)write_computer_session_json(*c, now);
      continue;
    }
    bool capture = false;
    if (c->setup) {
      auto last = state.setup_captures.find(c->computer_id);
      // During setup an unwatched computer is captured about every three seconds rather than on
      // each pass.
      if (last == state.setup_captures.end() || whole_seconds_between(last->second, now) >= kSetupCaptureSeconds) {
        capture = true;
        // Noted before the capture, so a failing one is not retried sooner.
        state.setup_captures[c->computer_id] = now;
      }
    }
    if (!c->recording && viewed) capture = true;
    // A recording needs a frame on each pass, watched or not.
    if (!capture && !c->recording) continue;
    (void)take_computer_screenshot(*c);
    // Checked after the capture, so the last frame is taken before the recording is closed. A
    // failure has no caller to go to and is kept as the computer's error.
    if (c->recording && recording_past_limits(*c->recording, now)) {
      auto finished = stop_computer_recording(*c, now);
      if (auto* failed = std::get_if<std::string>(&finished)) c->error = *failed;
    }
  }
}

void run_computer_housekeeping(std::shared_ptr<ComputerHostState> state) {
  set_current_thread_name("computer-housekeeping");
  for (;;) {
    // The pause comes on top of the pass itself, so slow captures lengthen the interval.
    std::this_thread::sleep_for(500ms);
    run_housekeeping_pass(*state);
  }
}

std::variant<int, std::string> bind_loopback_listener() {
  ScopedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return os_error_text(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which run_computer_host reads back with getsockname.
  // The loopback address keeps other machines from connecting.
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return os_error_text(errno);
  if (::listen(fd.get(), 128) != 0) return os_error_text(errno);
  return fd.release();
}

// Returns only when start-up fails, with the error text; otherwise it accepts connections until
// the process ends.
std::string run_computer_host(const std::string& socket_path) {
  const std::string home = computer_home_dir();
  if (auto failed = ensure_private_state_dir(home)) return *failed;
  const std::string parent = parent_path(socket_path);
  if (socket_path.empty() || socket_path == "/" || parent.empty() || file_name(socket_path).empty()) {
    return "Computer socket needs parent";
  }
  if (auto failed = ensure_private_state_dir(parent)) return *failed;

  // Held (never closed) for the life of the process.
  ScopedFd lock(::open(join_path(parent, "lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.ok()) return os_error_text(errno);
  // Taken before the socket path is touched, so a second host gives up without disturbing the
  // running one. LOCK_NB makes it fail at once instead of waiting.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return "Computer host already running";
    return os_error_text(errno);
  }

  auto bound = bind_private_unix_listener(socket_path);
  if (auto* error = std::get_if<std::string>(&bound)) return *error;
  ScopedFd listener(std::get<int>(bound));

  auto viewer = bind_loopback_listener();
  if (auto* error = std::get_if<std::string>(&viewer)) return *error;
  ScopedFd viewer_listener(std::get<int>(viewer));
  sockaddr_in viewer_addr{};
  socklen_t viewer_len = sizeof viewer_addr;
  if (::getsockname(viewer_listener.get(), reinterpret_cast<sockaddr*>(&viewer_addr), &viewer_len) != 0) {
    return os_error_text(errno);
  }

  // The start time uses the wall clock because it is compared with a file's modification time.
  ComputerHostConnection base;
  ::clock_gettime(CLOCK_REALTIME, &base.started_at);
  base.program_path = current_program_path();
  base.state = std::make_shared<ComputerHostState>();
  base.state->home = home;
  reload_saved_computers(*base.state);
  base.state->viewer_port = ntohs(viewer_addr.sin_port);
  base.state->screen_sharing_port = 5900;
  // `base` is copied into each connection thread; the shared pointer makes the copies count on the
  // same number.
  base.connections = std::make_shared<std::atomic<int>>(0);

  // The thread is given the bare descriptor, so it must be released here or it would be closed
  // when this function's objects go.
  std::thread(computer_viewer_accept, base.state, viewer_listener.release()).detach();
  std::thread(run_computer_housekeeping, base.state).detach();
  (void)lock.release();

  for (;;) {
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An error such as running out of descriptors may persist, and the pause keeps the loop from
      // spinning; an interrupted call is retried at once.
      if (errno != EINTR) std::this_thread::sleep_for(50ms);
      continue;
    }
    // fetch_add returns the count before the addition, so a value equal to the limit means the
    // slots are taken; the addition is then undone.
    if (base.connections->fetch_add(1) >= kMaxHostConnections) {
      base.connections->fetch_sub(1);
      ::close(fd);
      continue;
    }
    // Starting a thread can throw when the system has none to spare. The slot and the socket are
    // given back here, as no thread exists to do it.
    try {
      std::thread([base, fd] {
        set_current_thread_name("computer-conn");
        serve_computer_host_client(base, fd);
        base.connections->fetch_sub(1);
      }).detach();
    } catch (const std::system_error&) {
      base.connections->fetch_sub(1);
      ::close(fd);
    }
  }
}

}  // namespace qm::computer
