/*
 * Drives a daemon from a test: a temporary home, a child process started in it, and a JSON-RPC
 * client on its Unix socket. Bytes read from the socket collect in one buffer, are cut into frames
 * by a four-byte big-endian length, and are then parsed. Waiting for one message sets the other
 * parsed messages aside in a shared list, which later waits search before they read the socket, so
 * arrival order need not match the order a test asks in. The hello exchange has to come first on a
 * connection. Deadlines run on the steady clock, and failures mostly come back as false or
 * nullopt.
 */
#include "support/test_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "wire/frame.h"

namespace qm::test {

using Clock = std::chrono::steady_clock;

TestClient::~TestClient() { close(); }

TestClient::TestClient(TestClient&& o) noexcept
    : read_fd_(o.read_fd_), write_fd_(o.write_fd_), next_id_(o.next_id_),
      pending_(std::move(o.pending_)), buffer_(std::move(o.buffer_)) {
  o.read_fd_ = o.write_fd_ = -1;
}

void TestClient::close() {
  if (read_fd_ >= 0) ::close(read_fd_);
  // A socket serves as both descriptors. Closing the number twice could hit a descriptor another
  // thread had just been given.
  if (write_fd_ >= 0 && write_fd_ != read_fd_) ::close(write_fd_);
  read_fd_ = write_fd_ = -1;
}

bool TestClient::connect(const std::string& socket_path) {
  close();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its final NUL, which the memcpy below copies too: with Linux's
  // 108-byte sun_path, 107 characters is the longest accepted.
  if (socket_path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return false;
  }
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  read_fd_ = write_fd_ = fd;
  return true;
}

std::optional<Json> TestClient::hello(const std::string& client_id, std::optional<ChannelRole> role) {
  if (!send_raw(write_transport_hello(client_id, role))) return std::nullopt;
  // Takes whichever frame comes next as the answer, without matching an id, so nothing else may be
  // outstanding on the connection.
  auto frame = next_frame(Clock::now() + std::chrono::seconds(10));
  if (!frame) return std::nullopt;
  return parse_json_strict(*frame);
}

// Retries for about two seconds (200 tries, 10 ms apart), since a daemon just started may not be
// listening yet. The hello reply is dropped; a test that needs it calls connect() and hello()
// itself.
TestClient TestClient::open(const std::string& socket_path, const std::string& client_id,
                            std::optional<ChannelRole> role) {
  TestClient c;
  for (int i = 0; i < 200 && !c.connect(socket_path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  c.hello(client_id, role);
  return c;
}

bool TestClient::send_raw(const std::string& payload) { return write_frame(write_fd_, payload); }

bool TestClient::send_bytes(const std::string& bytes) { return write_all(write_fd_, bytes); }

// Returns the id even when the write fails; the caller then learns of it from the wait that gets
// no response.
uint64_t TestClient::send_request(const std::string& method, const Json& params) {
  const uint64_t id = next_id_++;
  Json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
  send_raw(dump_json(req));
  return id;
}

bool TestClient::send_notification(const std::string& method, const Json& params) {
  Json req = {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  return send_raw(dump_json(req));
}

std::optional<Json> TestClient::call(const std::string& method, const Json& params,
                                     std::chrono::milliseconds timeout) {
  return wait_response(send_request(method, params), timeout);
}

// Adds one read's worth of bytes to buffer_. Timeout, poll error, read error and end of stream all
// give false, so callers can't tell them apart.
bool TestClient::read_more(Clock::time_point deadline) {
  if (read_fd_ < 0) return false;
  auto now = Clock::now();
  if (now >= deadline) return false;
  pollfd p{read_fd_, POLLIN, 0};
  // The cast rounds down, so with 0.4 ms left it gives 0; the added 1 makes poll sleep instead of
  // returning at once.
  int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
  int r = ::poll(&p, 1, ms);
  if (r <= 0) return false;
  char buf[65536];
  ssize_t n = ::read(read_fd_, buf, sizeof buf);
  if (n <= 0) return false;
  buffer_.append(buf, static_cast<size_t>(n));
  return true;
}

// Cuts one frame from the front of buffer_, reading more only when it isn't whole. A length of 00
// 00 01 02 is 258, so 262 bytes must be there. On a timeout the partial frame stays buffered and
// the next call goes on with it.
std::optional<std::string> TestClient::next_frame(Clock::time_point deadline) {
  for (;;) {
    if (buffer_.size() >= 4) {
      const auto* b = reinterpret_cast<const unsigned char*>(buffer_.data());
      const size_t len = (size_t(b[0]) << 24) | (size_t(b[1]) << 16) | (size_t(b[2]) << 8) | b[3];
      if (buffer_.size() >= 4 + len) {
        std::string payload = buffer_.substr(4, len);
        buffer_.erase(0, 4 + len);
        return payload;
      }
    }
    if (!read_more(deadline)) return std::nullopt;
  }
}

std::optional<Json> TestClient::read_message(std::chrono::milliseconds timeout) {
  auto frame = next_frame(Clock::now() + timeout);
  if (!frame) return std::nullopt;
  return parse_json_strict(*frame);
}

std::optional<Json> TestClient::wait_response(uint64_t id, std::chrono::milliseconds timeout) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    // A message with both an id and a method is a request from the other side; its id may equal
    // one of ours, so it isn't taken for the response.
    if (it->contains("id") && (*it)["id"] == id && !it->contains("method")) {
      Json r = *it;
      pending_.erase(it);
      return r;
    }
  }
  auto frame = next_response_frame(id, Clock::now() + timeout);
  if (!frame) return std::nullopt;
  return parse_json_strict(*frame);
}

// Reads only from the socket and not from pending_, so the caller must have searched that list or
// be using an id just sent. The deadline is fixed: unrelated messages don't extend the wait.
std::optional<std::string> TestClient::next_response_frame(uint64_t id, Clock::time_point deadline) {
  for (;;) {
    auto frame = next_frame(deadline);
    if (!frame) return std::nullopt;
    // The daemon writes a response as {"jsonrpc":"2.0","id":N,"result"|"error"...}:
    // that one is known without reading the whole (perhaps large) frame.
    const std::string head = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"";
    // The comma that ends `head` keeps id 7 from matching id 70. A response with its keys in
    // another order fails this test and is recognised by the full parse below.
    if (frame->starts_with(head) && (frame->compare(head.size(), 7, "result\"") == 0 ||
                                     frame->compare(head.size(), 6, "error\"") == 0)) {
      return frame;
    }
    auto msg = parse_json_strict(*frame);
    if (!msg) continue;
    if (msg->contains("id") && (*msg)["id"] == id && !msg->contains("method")) return frame;
    pending_.push_back(std::move(*msg));
  }
}

std::optional<std::string> TestClient::call_text(const std::string& method, const Json& params,
                                                 std::chrono::milliseconds timeout) {
  return next_response_frame(send_request(method, params), Clock::now() + timeout);
}

// Matches on the method alone, so a request from the server with that method is returned as well.
// The oldest message set aside wins over newer ones.
std::optional<Json> TestClient::wait_notification(const std::string& method, std::chrono::milliseconds timeout) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->value("method", "") == method) {
      Json r = *it;
      pending_.erase(it);
      return r;
    }
  }
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto frame = next_frame(deadline);
    if (!frame) return std::nullopt;
    auto msg = parse_json_strict(*frame);
    if (!msg) continue;
    if (msg->value("method", "") == method) return msg;
    pending_.push_back(std::move(*msg));
  }
}

// Looks only at messages an earlier wait set aside; it doesn't read the socket or parse what is
// still in buffer_.
std::vector<Json> TestClient::take_notifications(const std::string& method) {
  std::vector<Json> out;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->value("method", "") == method) {
      out.push_back(*it);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

bool TestClient::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // Waits in slices of 20 ms, so the timeout can be overrun by about that much. After close()
    // the descriptor is -1, which poll ignores, and the result is false.
    pollfd p{read_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, 20);
    if (r > 0) {
      char buf[4096];
      ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n <= 0) return true;
      // Data that arrives before the end is kept, so its frames can still be read after the
      // connection has closed.
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  return false;
}

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "XXXXXX";
  // mkdtemp replaces the X's in place, hence the writable string. If it fails, path_ stays empty
  // and the destructor does nothing.
  char* p = ::mkdtemp(tmpl.data());
  path_ = p ? std::string(p) : std::string();
  // Resolve so tests compare canonical paths.
  if (!path_.empty()) path_ = std::filesystem::canonical(path_).string();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Make folders writable again so removal cannot fail on a test's chmod.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The chmod comes before the iterator steps on, because that step opens the folder. Symbolic
    // links are skipped since chmod follows them and would change a target outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

ChildProcess::~ChildProcess() {
  // Once reaped, the pid may belong to another process, so it must not be signalled.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_), stdin_fd_(o.stdin_fd_), stdout_fd_(o.stdout_fd_), reaped_(o.reaped_) {
  o.pid_ = -1;
  o.stdin_fd_ = o.stdout_fd_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // Ends the process held so far, by SIGKILL if it wasn't reaped, before taking over the other
    // one. The move constructor is noexcept, so the object can't be left destroyed.
    this->~ChildProcess();
    new (this) ChildProcess(std::move(o));
  }
  return *this;
}

// Starts argv[0] by its path, without a PATH search, and with `env` as its whole environment. An
// empty `stderr_path` leaves the child on the test's own standard error. If fork fails, the pid is
// -1 and wait() gives nullopt.
ChildProcess ChildProcess::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                 bool pipes, const std::string& stderr_path) {
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  if (pipes) {
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return {};
  }
  // The pointer arrays are built before fork, as allocating in the child could deadlock if another
  // thread held the heap lock.
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int err_fd = -1;
  if (!stderr_path.empty()) err_fd = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_t pid = ::fork();
  if (pid == 0) {
    // A blocked-signal mask survives execve, so the child clears what it inherited from the test.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (pipes) {
      ::dup2(in_pipe[0], 0);
      ::dup2(out_pipe[1], 1);
    } else {
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
    }
    if (err_fd >= 0) ::dup2(err_fd, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  if (err_fd >= 0) ::close(err_fd);
  ChildProcess c;
  c.pid_ = pid;
  // The parent drops its copies of the child's ends; while it held the write end of out_pipe,
  // reading stdout_fd_ would never reach the end of the stream.
  if (pipes) {
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    c.stdin_fd_ = in_pipe[1];
    c.stdout_fd_ = out_pipe[0];
  }
  return c;
}

void ChildProcess::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

// The status can be collected once: after that waitpid fails and the result is nullopt, the same
// as for a timeout. The process is checked before the deadline, so a zero timeout still polls
// once.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // Follows the shell's convention: a child ended by SIGKILL (9) gives 137.
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (r < 0) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::kill(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

std::string binary_path() {
#ifdef QM_BINARY_PATH
  return QM_BINARY_PATH;
#else
  const char* p = std::getenv("QM_BINARY_PATH");
  return p ? p : "quillmoret-dev-server";
#endif
}

// spawn passes this list on as the whole environment, so of the test's own variables only the
// sanitizer options below get through.
std::vector<std::string> test_environment(const std::string& home, const std::vector<std::string>& extra) {
  std::vector<std::string> env = {
      "HOME=" + home,
      "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
      "QUILLMORET_RUNNING_TESTS=1",
      "LANG=C.UTF-8",
  };
  // Sanitizer builds: the programs a test starts report where the test asks.
  for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  for (auto& e : extra) env.push_back(e);
  return env;
}

// `command_prefix` goes in front of the daemon's command line, so a wrapper program can start it.
// A daemon that doesn't come up leaves ready_ false and throws nothing.
TestDaemon::TestDaemon(const std::vector<std::string>& extra_env, const std::vector<std::string>& command_prefix)
    : home_("qmd") {
  socket_path_ = home_.path() + "/d.sock";
  std::vector<std::string> argv = command_prefix;
  for (const auto& word : {binary_path(), std::string("daemon"), std::string("--socket"), socket_path_}) {
    argv.push_back(word);
  }
  process_ = ChildProcess::spawn(argv, test_environment(home_.path(), extra_env));
  ready_ = eventually([&] {
    TestClient c;
    // Each probe that succeeds is a real connection, closed at once without a hello, so the daemon
    // has seen one before the test's first client.
    return c.connect(socket_path_);
  });
}

TestDaemon::~TestDaemon() {
  // Runs before the members are destroyed, so the daemon is stopped before its home folder is
  // removed.
  process_.kill(SIGKILL);
  process_.wait(std::chrono::seconds(5));
}

std::string TestDaemon::log_path() const { return home_.path() + "/daemon.log"; }

std::string TestDaemon::read_log() const { return slurp(log_path()); }

TestClient TestDaemon::client(const std::string& client_id, std::optional<ChannelRole> role) const {
  return TestClient::open(socket_path_, client_id, role);
}

// A file that can't be opened reads as empty, so a caller can poll for one that doesn't exist yet.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace qm::test
