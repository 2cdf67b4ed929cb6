#include "main/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <string>

#include "main/client_registry.h"
#include "wire/frame.h"
#include "wire/frame_buffers.h"
#include "wire/frame_stretch_file.h"
#include "cloud_bridge/shared/presentations.h"
#include "base/job_queue.h"
#include "base/json_fast.h"
#include "base/log.h"
#include "main/notifications.h"
#include "main/outbound_queue.h"
#include "dispatch/router.h"
#include "dispatch/server_state.h"

namespace qm {

namespace {

constexpr size_t kBackgroundWorkers = 4;
constexpr size_t kBackgroundQueueCapacity = 256;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr size_t kSanitizerStackFactor = 4;
#else
constexpr size_t kSanitizerStackFactor = 1;
#endif
// Six threads per connection: small stacks keep an idle connection cheap.
// The writer only frames and logs; workers run handlers (git, file reads).
constexpr size_t kWriterStackBytes = 256 * 1024 * kSanitizerStackFactor;
constexpr size_t kWorkerStackBytes = 1024 * 1024 * kSanitizerStackFactor;

void* run_thread_body(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

// A joinable thread with a chosen stack size; starting reports the errno
// instead of throwing, so a failed start ends one connection, not the process.
class SmallThread {
 public:
  SmallThread() = default;
  SmallThread(const SmallThread&) = delete;
  SmallThread& operator=(const SmallThread&) = delete;
  ~SmallThread() { join(); }

  int start(size_t stack_bytes, std::function<void()> body) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_bytes);
    auto* heap_body = new std::function<void()>(std::move(body));
    const int rc = pthread_create(&thread_, &attr, &run_thread_body, heap_body);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      delete heap_body;
      return rc;
    }
    running_ = true;
    return 0;
  }

  void join() {
    if (!running_) return;
    pthread_join(thread_, nullptr);
    running_ = false;
  }

 private:
  pthread_t thread_{};
  bool running_ = false;
};

int start_thread(const ConnectionServices& services, std::string_view role, SmallThread& thread,
                 size_t stack_bytes, std::function<void()> body) {
  if (services.test_hooks && services.test_hooks->fail_thread_start) {
    if (int injected = services.test_hooks->fail_thread_start(role)) return injected;
  }
  return thread.start(stack_bytes, std::move(body));
}

struct BackgroundJob {
  RpcRequest request;
  size_t connected_client_count = 0;
};

// The workers' shared queue, bounded.
using BackgroundJobQueue = JobQueue<BackgroundJob>;

void set_socket_timeout(int fd, int option, time_t seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

std::string exception_kind(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "out of memory";
  if (const auto* json_error = dynamic_cast<const Json::exception*>(&e)) {
    return "JSON error " + std::to_string(json_error->id);
  }
  if (const auto* system = dynamic_cast<const std::system_error*>(&e)) {
    return "system error " + std::to_string(system->code().value());
  }
  if (dynamic_cast<const std::out_of_range*>(&e)) return "out of range";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "invalid argument";
  return "unexpected exception";
}

bool worker_method(const ConnectionServices& services, const RpcRequest& request) {
  if (!request.id) return false;  // only terminal/write runs without an id, inline
  if (runs_on_background_worker(request.method)) return true;
  return services.test_hooks && services.test_hooks->runs_on_worker &&
         services.test_hooks->runs_on_worker(request.method);
}

std::optional<RpcResponse> dispatch(const ConnectionServices& services, const RpcRequest& request,
                                    const ClientContext& client, size_t connected_client_count) {
  try {
    if (services.test_hooks && services.test_hooks->dispatch) {
      std::optional<RpcResponse> response;
      if (services.test_hooks->dispatch(request, client, &response)) return response;
    }
    return dispatch_rpc_timed(request, *services.state, *services.tokens, client, connected_client_count);
  } catch (const std::exception& e) {
    // A handler's exception must not take the whole daemon down with it. Its
    // text may quote the request, so only its kind is logged.
    log_line("Request handler failed: " + request.method + ": " + exception_kind(e));
    if (!request.id) return std::nullopt;
    return make_error_response(*request.id, rpc_code::kInternalError, "Internal error");
  }
}

void run_background_worker(BackgroundJobQueue& jobs, const std::shared_ptr<OutboundQueue>& queue,
                           const ConnectionServices& services, const ClientContext& client) {
  while (std::optional<BackgroundJob> job = jobs.take()) {
    std::optional<RpcResponse> response = dispatch(services, job->request, client, job->connected_client_count);
    recycle_frame_buffer(std::move(job->request.frame));
    if (!response) continue;
    EnqueueError error;
    if (!enqueue_rpc_response(*queue, std::move(*response), job->request.method, &error)) {
      log_line("Failed to enqueue daemon background response: " + error.text);
      queue->close();
      return;
    }
  }
}

// The arrival of an app's control connection is the moment to retry what the
// artifact outbox holds for it.
void wake_outbox_for_control_client(ServerState& state, const std::string& client_id) {
  artifact_outbox::note_outbox_client_connected(*state.artifact_outbox_state, client_id);
}

// read_frame over a small buffer: a client that pipelines requests costs one
// read per batch rather than two per frame. Same results and texts as
// read_frame.
class BufferedFrameReader {
 public:
  // `stretch_folder`: where a stretch of a large frame is copied while it
  // arrives (empty: nowhere).
  BufferedFrameReader(int fd, std::string stretch_folder) : fd_(fd), stretch_folder_(std::move(stretch_folder)) {}

  FrameReadResult next() {
    int err = 0;
    if (!fill(4, &err)) {
      if (err != 0) return io_error_from_errno(err);
      if (available() == 0) return EndOfStream{};
      return IoError{IoError::Kind::kUnexpectedEof, 0, "EOF while reading frame length"};
    }
    const auto* h = reinterpret_cast<const unsigned char*>(buffer_.get() + start_);
    const uint32_t len = (uint32_t(h[0]) << 24) | (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) | uint32_t(h[3]);
    if (len == 0 || len > kMaxFrameLength) {
      return IoError{IoError::Kind::kInvalidData, 0, "Invalid frame length: " + std::to_string(len)};
    }
    start_ += 4;
    const size_t buffered = std::min<size_t>(available(), len);
    // A large frame goes into a buffer an earlier one left, whose pages are
    // there already; the bytes it holds are overwritten, not cleared first.
    std::string payload = take_kept_frame_room(len);
    if (payload.size() < buffered) payload.resize(buffered);
    std::memcpy(payload.data(), buffer_.get() + start_, buffered);
    start_ += buffered;
    size_t got = buffered;
    parsed_.reset();
    stretch_.reset();
    if (len >= kPooledFrameBufferMinimum && payload.capacity() >= len) {
      // A large frame in a buffer that holds it whole is read as JSON while
      // it arrives: each piece is read while the next one comes, so the
      // request is read when its last byte is in.
      if (payload.size() > len) payload.resize(len);
      std::optional<IoError> failed;
      bool looked = stretch_folder_.empty();
      parsed_ = read_json_fast_arriving(payload.data(), len, got, [&](size_t) {
        if (!failed && got < len) failed = read_frame_piece(fd_, len, payload, got);
        if (!failed && !looked) looked = look_for_stretch(payload, got, len);
        if (stretch_) stretch_->arrived(got);
        return got;
      });
      if (failed) {
        parsed_.reset();
        stretch_.reset();
        return *failed;
      }
    }
    // The rest of a large frame goes straight into place, the buffer growing
    // with what arrives rather than with what was announced.
    if (auto error = read_frame_payload(fd_, len, payload, got)) {
      stretch_.reset();
      return *error;
    }
    if (stretch_) {
      // The buffer stays in place (it held the whole frame from the start).
      stretch_->arrived(got);
      stretch_->finish();
    }
    return payload;
  }

  // The request read as JSON while the frame next() gave arrived, if it was;
  // else the frame's text is still to be read.
  std::optional<Json> take_parsed() { return std::exchange(parsed_, std::nullopt); }
  // The checkpoint of a presentation.put frame that next() gave, copied to
  // a file while it arrived, if it was.
  std::shared_ptr<FrameStretchFile> take_stretch() { return std::move(stretch_); }

 private:
  static constexpr size_t kCapacity = 16 * 1024;
  static constexpr size_t kStretchHeldBack = 16 * 1024;

  size_t available() const { return end_ - start_; }

  // Starts the copy of a checkpoint once the frame's first `got` bytes
  // show where it begins. True once nothing more is to be looked for.
  bool look_for_stretch(const std::string& payload, size_t got, size_t len) {
    size_t at = 0;
    switch (cloud_bridge::find_arriving_checkpoint(std::string_view(payload.data(), got), &at)) {
      case cloud_bridge::ArrivingCheckpoint::kNotYet:
        return false;
      case cloud_bridge::ArrivingCheckpoint::kNone:
        return true;
      case cloud_bridge::ArrivingCheckpoint::kFound:
        // The last bytes (the request's other members, then the end of the
        // checkpoint) are left to the handler that knows where it ends. No
        // more is copied than a checkpoint may hold: a longer one is refused.
        stretch_ = FrameStretchFile::start(
            stretch_folder_, payload.data(), at,
            std::min(len - std::min<size_t>(len, kStretchHeldBack), at + cloud_bridge::kCheckpointLimit),
            cloud_bridge::kCheckpointFileMode);
        return true;
    }
    return true;
  }

  // False at end of stream (err 0) or on a read error (err set).
  bool fill(size_t wanted, int* err) {
    // Left uninitialised so an idle connection keeps only the pages it used.
    if (!buffer_) buffer_.reset(new char[kCapacity]);
    if (available() >= wanted) return true;
    std::memmove(buffer_.get(), buffer_.get() + start_, available());
    end_ -= start_;
    start_ = 0;
    while (end_ < wanted) {
      const ssize_t n = read_some(buffer_.get() + end_, kCapacity - end_);
      if (n < 0) {
        if (errno == EINTR) continue;
        *err = errno;
        return false;
      }
      if (n == 0) return false;
      end_ += static_cast<size_t>(n);
    }
    return true;
  }

  // A read that waits in poll() for input rather than in read itself: a
  // reader blocked in read is woken each time the client takes some of what
  // the writer sent (the socket's room and its input share one wait queue),
  // which a flood of notifications turns into a wake-up per batch.
  ssize_t read_some(char* into, size_t size) {
    pollfd input{fd_, POLLIN, 0};
    while (::poll(&input, 1, -1) < 0) {
      if (errno != EINTR) return -1;
    }
    return ::read(fd_, into, size);
  }

  const int fd_;
  const std::string stretch_folder_;
  std::optional<Json> parsed_;
  std::shared_ptr<FrameStretchFile> stretch_;
  std::unique_ptr<char[]> buffer_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// Reads and serves requests until the stream ends or the connection must end.
void serve_requests(int fd, const ConnectionServices& services, const ClientContext& client,
                    OutboundQueue& queue, BackgroundJobQueue& jobs) {
  BufferedFrameReader reader(fd, services.state->cloud_bridge_state ? services.state->cloud_bridge_state->bridge_dir
                                                                    : std::string());
  for (;;) {
    FrameReadResult frame = reader.next();
    if (std::holds_alternative<EndOfStream>(frame)) return;
    if (auto* error = std::get_if<IoError>(&frame)) {
      log_line("Daemon client frame read error: " + error->text);
      return;
    }
    std::string parse_error;
    std::string& text = std::get<std::string>(frame);
    std::optional<Json> parsed = reader.take_parsed();
    std::shared_ptr<FrameStretchFile> stretch = reader.take_stretch();
    std::optional<RpcRequest> request =
        parsed ? rpc_request_from_json(std::move(*parsed), &parse_error) : parse_rpc_request(text, &parse_error);
    if (!request) {
      log_line("Failed to parse daemon request: " + parse_error);
      recycle_frame_buffer(std::move(text));
      continue;
    }
    // A large frame's text stays with its request, then goes back to the
    // kept buffers.
    if (text.size() >= kPooledFrameBufferMinimum) {
      request->frame = std::move(text);
      request->stretch_file = std::move(stretch);
    }
    const size_t connected = services.clients->connected_client_count();
    if (worker_method(services, *request)) {
      switch (jobs.offer(BackgroundJob{std::move(*request), connected})) {
        case BackgroundJobQueue::Offer::kAccepted:
          continue;
        case BackgroundJobQueue::Offer::kFull:
          log_line("Daemon background request queue is unavailable: sending on a full channel");
          return;
        case BackgroundJobQueue::Offer::kClosed:
          log_line("Daemon background request queue is unavailable: sending on a closed channel");
          return;
      }
    }
    std::optional<RpcResponse> response = dispatch(services, *request, client, connected);
    recycle_frame_buffer(std::move(request->frame));
    if (!response) continue;
    EnqueueError error;
    if (!enqueue_rpc_response(queue, std::move(*response), request->method, &error)) {
      log_line("Failed to enqueue daemon response: " + error.text);
      return;
    }
  }
}

struct ConnectionEndNotice {
  const ConnectionServices& services;
  ~ConnectionEndNotice() {
    if (services.test_hooks && services.test_hooks->on_connection_end) services.test_hooks->on_connection_end();
  }
};

}  // namespace

void serve_daemon_client(int fd, const ConnectionServices& services) {
  ConnectionEndNotice end_notice{services};
  const uint64_t sink_number = next_sink_number();
  set_socket_timeout(fd, SO_RCVTIMEO, 5);
  set_socket_timeout(fd, SO_SNDTIMEO, 2);

  const int write_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (write_fd < 0) {
    log_line("Failed to clone client stream: " + os_error_text(errno));
    ::close(fd);
    return;
  }
  auto handshake = read_transport_hello(fd, *services.tokens, services.state->started_at);
  if (auto* refusal = std::get_if<std::string>(&handshake)) {
    log_line("Daemon client handshake failed: " + *refusal);
    ::shutdown(fd, SHUT_RDWR);
    ::close(write_fd);
    ::close(fd);
    return;
  }
  const ClientContext client = std::move(std::get<AcceptedHello>(handshake).client);
  const std::string ack = std::move(std::get<AcceptedHello>(handshake).ack);
  set_socket_timeout(fd, SO_RCVTIMEO, 0);  // an idle client may stay as long as it likes

  const int queue_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (queue_fd < 0) {
    log_line("Failed to start client sink writer: " + os_error_text(errno));
    ::shutdown(fd, SHUT_RDWR);
    ::close(write_fd);
    ::close(fd);
    return;
  }
  auto queue = std::make_shared<OutboundQueue>(queue_fd);

  // The client counts itself connected once it has the ack, so it is made
  // reachable first: what is sent to every client from then on waits in its
  // queue, and the writer, started after the ack, sends it behind the ack.
  // The outbox hears of a returning app before the app can be seen as
  // connected: a delivery pass in between would hand it its held items at
  // once instead of after the reconnect delay.
  if (client.role == ChannelRole::kControl) wake_outbox_for_control_client(*services.state, client.client_id);
  // Logged before it is seen as registered, so that the log of a
  // connection a client sees begins with this line.
  log_line("client connected: " + client.client_id + " role=" + std::string(channel_role_log_name(client.role)) +
           " (sink #" + std::to_string(sink_number) + ")");
  services.clients->insert(sink_number, ClientSink{client.client_id, queue, client.role});
  auto unregister = [&] {
    std::shared_ptr<OutboundQueue> removed = services.clients->remove(sink_number);
    (removed ? removed : queue)->close();
  };
  std::string ack_refusal;
  if (!send_transport_ack(write_fd, ack, &ack_refusal)) {
    log_line("Daemon client handshake failed: " + ack_refusal);
    unregister();
    log_line("client disconnected: " + client.client_id + " (sink #" + std::to_string(sink_number) + ")");
    ::close(write_fd);
    ::close(fd);
    return;
  }

  BackgroundJobQueue jobs(kBackgroundQueueCapacity);
  // Declared after what they use; every path closes `jobs` and the queue
  // before these are joined.
  SmallThread writer;
  std::array<SmallThread, kBackgroundWorkers> workers;
  const int writer_error = start_thread(services, "writer", writer, kWriterStackBytes, [=] {
    set_current_thread_name("quillmoret-sink-writer-" + std::to_string(sink_number));
    run_sink_writer(client.client_id, queue, sink_number, write_fd);
  });
  if (writer_error != 0) {
    log_line("Failed to start client sink writer: " + os_error_text(writer_error));
    unregister();
    ::close(write_fd);
    ::close(fd);
    return;
  }

  for (size_t i = 0; i < kBackgroundWorkers; ++i) {
    const std::string name = "quillmoret-daemon-background-" + std::to_string(i);
    const int rc = start_thread(services, "worker-" + std::to_string(i), workers[i], kWorkerStackBytes,
                                [&jobs, &queue, &services, &client, name] {
                                  set_current_thread_name(name);
                                  run_background_worker(jobs, queue, services, client);
                                });
    if (rc != 0) {
      log_line("Failed to start daemon background worker: " + os_error_text(rc));
      jobs.close();
      unregister();
      for (auto& w : workers) w.join();
      writer.join();
      ::close(fd);
      return;
    }
  }

  serve_requests(fd, services, client, *queue, jobs);

  jobs.close();
  // The fan-out may have dropped this sink already; then its queue is ours.
  unregister();
  log_line("client disconnected: " + client.client_id + " (sink #" + std::to_string(sink_number) + ")");
  for (auto& w : workers) w.join();
  writer.join();
  ::close(fd);
}

bool spawn_client_connection(int fd, const ConnectionServices& services) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* body = new std::function<void()>([fd, services] { serve_daemon_client(fd, services); });
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &run_thread_body, body);
  pthread_attr_destroy(&attr);
  if (rc == 0) return true;
  delete body;
  log_line("Failed to start daemon client thread: " + os_error_text(rc));
  ::close(fd);
  return false;
}

std::shared_ptr<ClientRegistry> new_client_registry() { return std::make_shared<ClientRegistry>(); }

}  // namespace qm
