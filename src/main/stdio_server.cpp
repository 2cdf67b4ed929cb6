/*
 * Serves one client over standard input and output. After the handshake the sinks are installed
 * and four workers start; then the main loop reads frames, answers quick requests itself and
 * queues slow ones for the workers. Responses and notifications leave through one locked
 * SharedStdout. When the loop ends, the queue is closed and the terminals are hung up.
 */
#include "main/stdio_server.h"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "wire/frame.h"
#include "wire/handshake.h"
#include "base/job_queue.h"
#include "base/log.h"
#include "dispatch/router.h"
#include "main/notifications.h"
#include "wire/rpc.h"
#include "dispatch/server_state.h"
#include "terminal/terminal_ops.h"
#include "terminal/terminal_registry.h"
#include "watcher/file_watcher.h"

namespace qm {

namespace {

// Standard output behind one lock, so frames of the main loop, the workers
// and the notification sinks never interleave.
struct SharedStdout {
  std::mutex lock;
  int fd = STDOUT_FILENO;
};

// A response over the frame limit is replaced by an error with the same id, so that the client's
// call still gets an answer. The text is built before the lock is taken, which keeps the lock for
// the write alone.
bool write_stdio_response(SharedStdout& out, const RpcResponse& response, IoError* error) {
  std::string bytes = write_rpc_response(response);
  if (bytes.size() > kMaxFrameLength) {
    bytes = write_rpc_response(make_error_response(response.id, rpc_code::kOperationFailed, kResponseTooLargeMessage));
  }
  std::lock_guard<std::mutex> guard(out.lock);
  return write_frame(out.fd, bytes, error);
}

void write_stdio_notification(SharedStdout& out, std::string_view method, const Json& params) {
  const std::string bytes = write_rpc_message(method, params);
  // Nobody waits for a notification, so one that is too large is dropped without an error.
  if (bytes.size() > kMaxFrameLength) return;
  std::lock_guard<std::mutex> guard(out.lock);
  write_frame(out.fd, bytes);
}

// These lines go to standard error as they are, without a log timestamp.
void report(const std::string& text) { write_all(STDERR_FILENO, text + "\n"); }

// The unbounded queue of slow requests; closing it lets idle workers end.
using BackgroundQueue = JobQueue<RpcRequest>;

// Held through a shared_ptr by the main loop and each worker, so it lives as long as the last of
// them.
struct StdioServer {
  std::shared_ptr<ServerState> state;
  std::shared_ptr<SessionTokenRegistry> tokens;
  std::shared_ptr<SharedStdout> out;
  std::shared_ptr<BackgroundQueue> queue;
  ClientContext client;
};

// Ends when take() gives nothing or a response cannot be written. Requests that yield no response
// are skipped. The count of 1 is the single stdio client.
void run_stdio_background_worker(std::shared_ptr<StdioServer> server, ClientContext client) {
  while (auto request = server->queue->take()) {
    auto response = dispatch_rpc_timed(*request, *server->state, *server->tokens, client, 1);
    if (!response) continue;
    IoError error;
    if (!write_stdio_response(*server->out, *response, &error)) {
      report("Failed to write stdio git response: " + error.text);
      return;
    }
  }
}

// Notifications go straight to the one client.
void install_stdio_sinks(StdioServer& server) {
  // The sinks hold the output weakly: they do not keep it alive, and a notification that comes
  // after it is gone is dropped.
  std::weak_ptr<SharedStdout> out = server.out;
  auto emit = [out](std::string_view method, const Json& params) {
    if (auto o = out.lock()) write_stdio_notification(*o, method, params);
  };
  const NotificationSinks sinks = stdio_notification_sinks(emit, server.state);
  install_notification_sinks(*server.state, sinks);
  watcher::start_watcher(*server.state->file_watcher, sinks.fs_changed);
}

}  // namespace

std::optional<std::string> run_stdio_server() {
  auto server = std::make_shared<StdioServer>();
  server->state = new_server_state();
  server->tokens = std::shared_ptr<SessionTokenRegistry>(new_session_token_registry());
  server->out = std::make_shared<SharedStdout>();
  server->queue = std::make_shared<BackgroundQueue>();
  const auto started_at = server->state->started_at;

  write_all(STDERR_FILENO, std::string("quillmoret-dev-server v") + kServerVersion + " ready\n");

  std::variant<ClientContext, std::string> handshake;
  {
    // Held over the whole hello exchange, so no other frame can get in before the handshake is
    // done.
    std::lock_guard<std::mutex> guard(server->out->lock);
    handshake = accept_transport_hello(STDIN_FILENO, server->out->fd, *server->tokens, started_at);
  }
  if (auto* refused = std::get_if<std::string>(&handshake)) return *refused;
  // Set before the workers start, because each of them copies it.
  server->client = std::get<ClientContext>(handshake);

  install_stdio_sinks(*server);

  for (int i = 0; i < 4; ++i) {
    try {
      std::thread([server, i] {
        set_current_thread_name("quillmoret-stdio-background-" + std::to_string(i));
        run_stdio_background_worker(server, server->client);
      }).detach();
    } catch (const std::system_error& e) {
      return std::string("Failed to start stdio git worker: ") + e.what();
    }
  }

  for (;;) {
    FrameReadResult frame = read_frame(STDIN_FILENO);
    if (std::holds_alternative<EndOfStream>(frame)) break;
    if (auto* error = std::get_if<IoError>(&frame)) {
      report("Failed to read RPC frame: " + error->text);
      break;
    }
    std::string parse_error;
    auto request = parse_rpc_request(std::get<std::string>(frame), &parse_error);
    // The bad frame was read whole, so the next read starts at a frame boundary and serving can go
    // on. A failed read gives no such boundary and ends the loop.
    if (!request) {
      report("Failed to parse request: " + parse_error);
      continue;
    }
    // Only requests with an id are queued; a notification runs here, in order with the other
    // input, whatever its method.
    if (request->id && runs_on_background_worker(request->method)) {
      if (server->queue->offer(std::move(*request)) != BackgroundQueue::Offer::kAccepted) {
        report("Failed to enqueue stdio background request: queue closed");
        break;
      }
      continue;
    }
    auto response = dispatch_rpc_timed(*request, *server->state, *server->tokens, server->client, 1);
    if (!response) continue;
    IoError error;
    if (!write_stdio_response(*server->out, *response, &error)) {
      report("Failed to write response: " + error.text);
      break;
    }
  }

  // Reached from every exit of the loop, so a read or write error also ends with nullopt after its
  // report.
  server->queue->close();
  {
    auto registry = server->state->terminals->lock();
    terminal::hang_up_all_terminals(*registry);
  }
  return std::nullopt;
}

}  // namespace qm
