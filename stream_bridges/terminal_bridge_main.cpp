// quillmoret-terminal-bridge: joins the terminal on standard input and
// output to a session server's Unix socket (BRIDGE_SOCKET_PATH), introducing
// itself with BRIDGE_SESSION_ID. Ends with the server's exit status, or with
// a status naming why the session ended.
#include <errno.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/terminal_mode.h"
#include "platform/unix_socket_address.h"
#include "stream_bridges/bridge_frame.h"
#include "stream_bridges/terminal_bridge.h"

namespace {

using namespace qm::stream_bridges;
namespace platform = qm::platform;

constexpr size_t kInputChunk = 4096;
constexpr auto kResizeDebounce = std::chrono::milliseconds(50);

// Raw mode is undone on every way out of the program.
platform::RawTerminalMode* g_terminal_mode = nullptr;

// "bridge.socket.write": held for a whole frame's write loop so frames from
// the hello, the stdin reader and the resize thread never interleave.
std::mutex g_socket_write;

struct ExitState {
  std::mutex lock;
  std::condition_variable signalled;
  bool finished = false;
  int32_t status = 0;
};
ExitState g_exit;

void write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

[[noreturn]] void exit_bridge(int status) {
  if (g_terminal_mode) g_terminal_mode->restore();
  ::_exit(status);
}

[[noreturn]] void die(std::string_view message, int code) {
  std::string line = "quillmoret-terminal-bridge: ";
  line.append(message);
  line.push_back('\n');
  write_all(STDERR_FILENO, line);  // one write: the line is short
  exit_bridge(code);
}

std::string envOrDie(const char* name, int code) {
  const char* value = std::getenv(name);
  if (!value || !*value) die(std::string("missing required env var ") + name, code);
  return value;
}

bool sendFrame(int socket_fd, BridgeFrameType type, std::string_view payload) {
  const std::string frame = BridgeFrame::encode(type, payload);
  std::lock_guard<std::mutex> guard(g_socket_write);
  size_t written = 0;
  while (written < frame.size()) {
    const ssize_t n = ::write(socket_fd, frame.data() + written, frame.size() - written);
    if (n >= 0) {
      written += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

void finishBridgeWithStatus(int32_t status) {
  std::lock_guard<std::mutex> guard(g_exit.lock);
  g_exit.status = status;
  g_exit.finished = true;
  g_exit.signalled.notify_all();
}

void startStdinPump(int socket_fd, void (*onExit)()) {
  std::thread([socket_fd, onExit] {
    char buffer[kInputChunk];
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!sendFrame(socket_fd, BridgeFrameType::input, std::string_view(buffer, static_cast<size_t>(n)))) break;
    }
    onExit();
  }).detach();
}

// Writes all of `bytes` to standard output; false on a write error.
bool write_output(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

void startSocketPump(int socket_fd, void (*onExit)(int32_t)) {
  std::thread([socket_fd, onExit] {
    const ReadExactFn read_exact = [socket_fd](size_t count, std::string& out) {
      auto bytes = readExact(socket_fd, count);
      if (!bytes) return false;
      out = std::move(*bytes);
      return true;
    };
    int32_t status = 0;
    for (;;) {
      ServerFrame frame = read_server_frame(read_exact);
      if (frame.kind == ServerFrame::Kind::output) {
        if (write_output(frame.payload)) continue;
        status = 0;
      } else if (frame.kind == ServerFrame::Kind::exit) {
        status = frame.status;
      } else if (frame.kind == ServerFrame::Kind::protocol_error) {
        status = 4;
      } else {
        status = 0;
      }
      break;
    }
    onExit(status);
  }).detach();
}

void send_resize(int socket_fd) {
  const auto size = platform::read_window_size(STDIN_FILENO);
  if (!size) return;
  std::string payload;
  appendWinsize(*size, payload);
  sendFrame(socket_fd, BridgeFrameType::resize, payload);
}

// "bridge.sigwinch": takes SIGWINCH (blocked in every thread) and sends one
// resize frame 50 ms after the last of a burst of window changes, with the
// size read at that moment.
void debounceResizeFrame(int socket_fd, sigset_t signals) {
  using Clock = std::chrono::steady_clock;
  bool pending = false;
  Clock::time_point due;
  for (;;) {
    if (!pending) {
      int signal_number = 0;
      if (sigwait(&signals, &signal_number) == 0) {
        pending = true;
        due = Clock::now() + kResizeDebounce;
      }
      continue;
    }
    const auto left = due - Clock::now();
    if (left <= Clock::duration::zero()) {
      pending = false;
      send_resize(socket_fd);
      continue;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    if (sigtimedwait(&signals, nullptr, &wait) == SIGWINCH) due = Clock::now() + kResizeDebounce;
  }
}

[[noreturn]] void runBridge() {
  // SIGWINCH is taken only by the resize thread: block it before any thread
  // exists so every thread inherits the mask. An inherited SIG_IGN would
  // discard the signal before sigwait could see it; its default action is
  // to be ignored too, so the default is put back.
  sigset_t winch;
  sigemptyset(&winch);
  sigaddset(&winch, SIGWINCH);
  pthread_sigmask(SIG_BLOCK, &winch, nullptr);
  struct sigaction current {};
  if (sigaction(SIGWINCH, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) ::signal(SIGWINCH, SIG_DFL);

  static platform::RawTerminalMode terminal_mode(STDIN_FILENO);
  g_terminal_mode = &terminal_mode;

  const std::string socket_path = envOrDie("BRIDGE_SOCKET_PATH", 2);
  const std::string session_id = envOrDie("BRIDGE_SESSION_ID", 2);

  ::signal(SIGPIPE, SIG_IGN);
  const int socket_fd = platform::connect_unix_stream(socket_path);
  if (socket_fd < 0) die(std::string("connect failed (") + std::strerror(errno) + ")", 3);

  const auto size = platform::read_window_size(STDIN_FILENO).value_or(kFallbackWindowSize);
  const auto hello = buildHelloPayload(session_id, size);
  if (!hello || !sendFrame(socket_fd, BridgeFrameType::hello, *hello)) die("hello frame failed", 0);

  std::thread(debounceResizeFrame, socket_fd, winch).detach();
  startStdinPump(socket_fd, [] { finishBridgeWithStatus(0); });
  startSocketPump(socket_fd, [](int32_t status) { finishBridgeWithStatus(status); });

  int32_t status;
  {
    std::unique_lock<std::mutex> guard(g_exit.lock);
    g_exit.signalled.wait(guard, [] { return g_exit.finished; });
    status = g_exit.status;
  }
  ::close(socket_fd);
  exit_bridge(status);
}

}  // namespace

int main() { runBridge(); }
