// quillmoret-ssh-websocket-proxy <configuration file>: carries an SSH byte
// stream between standard input/output and a WebSocket to a cloud sandbox.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "platform/websocket_task.h"
#include "stream_bridges/tunnel_configuration.h"

namespace {

using qm::platform::PlatformError;
using qm::platform::WebSocketTask;
using qm::stream_bridges::TunnelConfiguration;

constexpr size_t kReadChunk = 32768;
constexpr size_t kMaxMessage = 16u * 1024 * 1024;
constexpr uint16_t kNormalClosure = 1000;

WebSocketTask* g_socket = nullptr;

// Reads of standard input and writes to standard output each have one
// thread (the two pumps), so no further queue is needed.
namespace TunnelIO {

[[noreturn]] void fail(const std::optional<PlatformError>& error) {
  std::string line = "Cloud SSH tunnel disconnected or authentication failed";
  if (error) line += " (" + error->domain + " " + std::to_string(error->code) + ")";
  line += ".\n";
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());  // one write
  (void)ignored;
  ::_exit(1);
}

// Up to 32768 bytes; an empty result is the end of input.
std::variant<std::string, PlatformError> read() {
  std::string buffer(kReadChunk, '\0');
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n >= 0) {
      buffer.resize(static_cast<size_t>(n));
      return buffer;
    }
    if (errno != EINTR) return PlatformError{qm::platform::kPosixErrorDomain, errno};
  }
}

std::optional<PlatformError> write(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      return PlatformError{qm::platform::kPosixErrorDomain, errno};
    }
  }
  return std::nullopt;
}

}  // namespace TunnelIO

std::optional<std::string> read_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
      if (text.size() > kMaxMessage) break;  // no configuration is this large
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ::close(fd);
    if (n < 0) return std::nullopt;
    return text;
  }
  ::close(fd);
  return std::nullopt;
}

void pumpStdinToWebSocket() {
  for (;;) {
    auto chunk = TunnelIO::read();
    if (auto* error = std::get_if<PlatformError>(&chunk)) TunnelIO::fail(*error);
    const std::string& bytes = std::get<std::string>(chunk);
    if (bytes.empty()) {
      g_socket->cancel(kNormalClosure);
      ::_exit(0);
    }
    if (auto error = g_socket->send(bytes, /*binary=*/true)) {
      // The peer closed normally: the session is over, not failed.
      if (g_socket->close_code() == kNormalClosure) ::_exit(0);
      TunnelIO::fail(error);
    }
  }
}

void pumpWebSocketToStdout() {
  for (;;) {
    auto received = g_socket->receive();
    std::optional<PlatformError> error;
    if (auto* message = std::get_if<qm::platform::WebSocketMessage>(&received)) {
      error = TunnelIO::write(message->data);
      if (!error) continue;
    } else {
      error = std::get<PlatformError>(received);
    }
    if (g_socket->close_code() == kNormalClosure) ::_exit(0);
    TunnelIO::fail(error);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc != 2) TunnelIO::fail(std::nullopt);
  const auto text = read_file(argv[1]);
  if (!text) TunnelIO::fail(std::nullopt);
  const auto configuration = TunnelConfiguration::decode(*text);
  if (!configuration) TunnelIO::fail(std::nullopt);
  const auto request = configuration->request();
  if (!request) TunnelIO::fail(std::nullopt);

  auto socket = WebSocketTask::create(*request, kMaxMessage);
  if (!socket) TunnelIO::fail(std::nullopt);
  g_socket = socket.get();
  g_socket->resume();

  std::thread(pumpStdinToWebSocket).detach();
  std::thread(pumpWebSocketToStdout).detach();
  for (;;) ::pause();  // the process ends only through one of the pumps
}
