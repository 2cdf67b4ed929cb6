/*
 * Talks to the computer host over a Unix socket and makes sure a fitting host is there before a
 * command goes to it. route_computer_command probes the socket, asks a running host for its
 * status, shuts down one that should_replace rejects, waits until the socket stops accepting,
 * starts a new host with start_host and then forwards the params. Each request goes through
 * call_computer_host on a connection of its own, so no connection state carries over from one to
 * the next. In the results a std::string is a failure's text and a Json is the host's answer.
 */
#include "computer_remote/host_client.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/scoped_fd.h"
#include "base/text.h"
#include "computer_host/state_files.h"
#include "wire/frame.h"
#include "wire/rpc.h"
#include "wire/unix_socket.h"

namespace qm::computer {

namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

constexpr auto kPollInterval = 50ms;
constexpr auto kStopWait = 5s;
constexpr auto kStartWait = 10s;

// The limit holds for each blocking send or receive on the socket, not for a whole exchange. A
// value of zero would switch the limit off.
std::optional<std::string> set_timeout(int fd, int option, std::chrono::seconds value) {
  struct timeval tv {static_cast<time_t>(value.count()), 0};
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return os_error_text(errno);
  return std::nullopt;
}

// Looks at the first word alone: an argv of ["install", "x"] counts, ["x", "install"] does not.
// Params of any other shape are no install and just get the shorter read timeout.
bool is_install_command(const std::string& method, const Json& params) {
  if (method != "computer.command" || !params.is_object()) return false;
  const Json* argv = json_member(params, "argv");
  return argv && argv->is_array() && !argv->empty() && (*argv)[0].is_string() &&
         (*argv)[0].get<std::string>() == "install";
}

// The order of the checks matters. A missing or unreadable version, or a protocol other than 1,
// means replace even if the host is newer. After that an older host goes and a newer one stays:
// with an own version of 1.4.0, 1.3.9 is replaced and 1.5.0 is kept. binary_changed decides only
// between equal versions.
bool should_replace(const Json& status) {
  const Json* version = status.is_object() ? json_member(status, "version") : nullptr;
  if (!version || !version->is_string()) return true;
  auto running = parse_version_triplet(version->get<std::string>());
  if (!running) return true;
  auto protocol = json_u64(status, "protocol_version");
  if (!protocol || *protocol != 1) return true;
  // Dereferenced without a check, so kServerVersion must begin with three dotted decimal numbers.
  const VersionTriplet own = *parse_version_triplet(kServerVersion);
  if (*running < own) return true;
  if (*running > own) return false;
  const Json* changed = json_member(status, "binary_changed");
  return changed && changed->is_boolean() && changed->get<bool>();
}

// Signals the reported pid only while it is still a running copy of this program.
void terminate_reported_host(const Json& status) {
  auto pid = json_u64(status, "pid");
  // Pid 0 would signal the caller's own process group and 1 is the init process. The upper bound
  // keeps the cast to pid_t from turning the number into another one.
  if (!pid || *pid < 2 || *pid > static_cast<uint64_t>(INT_MAX) || *pid == static_cast<uint64_t>(::getpid())) {
    return;
  }
  char own[PATH_MAX + 1];
  char theirs[PATH_MAX + 1];
  ssize_t a = ::readlink("/proc/self/exe", own, PATH_MAX);
  ssize_t b = ::readlink(("/proc/" + std::to_string(*pid) + "/exe").c_str(), theirs, PATH_MAX);
  // readlink writes no terminating zero, so the paths are compared by the lengths it returned. A
  // process that has gone, or whose link cannot be read, is left alone.
  if (a <= 0 || b <= 0 || std::string_view(own, a) != std::string_view(theirs, b)) return;
  ::kill(static_cast<pid_t>(*pid), SIGTERM);
}

std::optional<std::string> start_host(const std::string& socket) {
  const std::string home = computer_home_dir();
  if (auto failed = ensure_private_state_dir(home)) return failed;
  const std::string log_path = join_path(home, "host.log");
  ScopedFd log(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!log.ok()) return os_error_text(errno);
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return os_error_text(errno);
  std::string program(buf, static_cast<size_t>(n));
  struct stat st {};
  // If the running binary was removed or replaced on disk, Linux adds " (deleted)" to the link
  // text and stat fails on it. The /proc link itself still leads to the running image, so the
  // spawn can use that.
  if (::stat(program.c_str(), &st) != 0) program = "/proc/self/exe";

  SpawnSpec spec;
  spec.program = program;
  spec.argv = {program, "computer-host", "--socket", socket};
  spec.env = environment_with({});
  spec.stderr_fd = log.get();
  spec.detached = true;
  int e = 0;
  auto pid = spawn_process(spec, &e);
  if (!pid) return os_error_text(e);

  const auto deadline = steady_clock::now() + kStartWait;
  // Readiness is judged by the socket alone; the loop does not look at whether the child still
  // runs. The probe comes before the deadline check, so a host that comes up during the last sleep
  // still counts as started.
  for (;;) {
    if (socket_accepts_connections(socket)) {
      reap_child_in_background(*pid);
      return std::nullopt;
    }
    if (steady_clock::now() > deadline) {
      reap_child_in_background(*pid);
      return "Computer host did not start; inspect " + log_path;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace

std::optional<VersionTriplet> parse_version_triplet(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::string_view rest = trim_ascii(text);
  while (true) {
    size_t dot = rest.find('.');
    pieces.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  size_t next = 0;
  uint64_t parts[3];
  for (auto& part : parts) {
    NumberToken token = parse_next_number_token(pieces, next);
    if (token.kind != NumberToken::Kind::kNumber) return std::nullopt;
    part = token.value;
  }
  return VersionTriplet{parts[0], parts[1], parts[2]};
}

// `next` moves past a piece even when that piece is no number, so repeated calls advance until
// they return kNone.
NumberToken parse_next_number_token(std::vector<std::string_view>& pieces, size_t& next) {
  if (next >= pieces.size()) return {NumberToken::Kind::kNone, 0};
  std::string_view piece = pieces[next++];
  uint64_t value = 0;
  if (piece.empty() || piece[0] < '0' || piece[0] > '9') return {NumberToken::Kind::kNotNumber, 0};
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // The whole piece must be used up and fit 64 bits: "12" gives 12, while "12a" and a number above
  // 18446744073709551615 are kNotNumber.
  if (ec != std::errc() || end != piece.data() + piece.size()) return {NumberToken::Kind::kNotNumber, 0};
  return {NumberToken::Kind::kNumber, value};
}

std::variant<Json, std::string> call_computer_host(const std::string& socket_path, const std::string& method,
                                                   const Json& params) {
  int e = 0;
  ScopedFd fd(connect_unix_socket(socket_path, &e));
  if (!fd.ok()) return os_error_text(e);
  const auto read_timeout = is_install_command(method, params) ? std::chrono::seconds(900) : std::chrono::seconds(240);
  // Both timeouts must be in place before the first write, or a host that accepts but never
  // answers would block the caller without end.
  if (auto failed = set_timeout(fd.get(), SO_RCVTIMEO, read_timeout)) return *failed;
  if (auto failed = set_timeout(fd.get(), SO_SNDTIMEO, std::chrono::seconds(10))) return *failed;
  Json request = Json::object();
  request["method"] = method;
  request["params"] = params;
  IoError io;
  if (!write_frame(fd.get(), dump_json(request), &io)) return io.text;
  FrameReadResult frame = read_frame(fd.get());
  if (auto* err = std::get_if<IoError>(&frame)) return err->text;
  if (std::holds_alternative<EndOfStream>(frame)) return std::string("Computer host disconnected");
  std::string parse_error;
  auto reply = parse_json_strict(std::get<std::string>(frame), &parse_error);
  if (!reply) return parse_error;
  if (reply->is_object()) {
    // An error object counts only if it has a text message; otherwise the reply is still searched
    // for a result. A reply with neither gives a JSON null, which callers see as success.
    if (const Json* error = json_member(*reply, "error"); error && error->is_object()) {
      if (const Json* message = json_member(*error, "message"); message && message->is_string()) {
        return message->get<std::string>();
      }
    }
    if (const Json* result = json_member(*reply, "result")) return *result;
  }
  return Json(nullptr);
}

std::variant<Json, std::string> route_computer_command(const Json& params) {
  const std::string socket = computer_host_socket_path();
  bool running = socket_accepts_connections(socket);
  if (running) {
    auto status = call_computer_host(socket, "computer.hostStatus", Json::object());
    // A host that accepts the connection but fails the status request is not replaced; its error
    // goes straight to the caller.
    if (auto* error = std::get_if<std::string>(&status)) return *error;
    const Json& s = std::get<Json>(status);
    if (should_replace(s)) {
      auto stopped = call_computer_host(socket, "computer.shutdown", Json::object());
      // The signal is only the fallback for a shutdown request that failed. It relies on the pid
      // from the status fetched before that request.
      if (std::holds_alternative<std::string>(stopped)) terminate_reported_host(s);
      const auto deadline = steady_clock::now() + kStopWait;
      // The old host must have stopped accepting before a new one starts, because start_host takes
      // any listener on this socket as proof that its own start worked.
      while (socket_accepts_connections(socket)) {
        if (steady_clock::now() > deadline) {
          return std::string("An older computer host did not stop; quit it and try again");
        }
        std::this_thread::sleep_for(kPollInterval);
      }
      running = false;
    }
  }
  if (!running) {
    if (auto failed = start_host(socket)) return *failed;
  }
  return call_computer_host(socket, "computer.command", params);
}

}  // namespace qm::computer
