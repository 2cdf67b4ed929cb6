/*
 * Runs a program to completion and plays a scripted daemon on a Unix socket. The FakeDaemon
 * constructor listens before it starts the thread that runs serve(), which takes one connection at
 * a time: hello, ack, then requests until the peer leaves. That thread and the test share the
 * recorded hellos and requests under lock_, so the accessors return copies. The destructor raises
 * stopping_, wakes the thread and joins it before the socket goes away.
 */
#include "support/fake_daemon.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "wire/frame.h"
#include "wire/handshake.h"
#include "support/test_client.h"

namespace qm::test {

std::string read_until_eof(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

ProgramRun run_program_once(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                            const std::string& input, std::chrono::milliseconds timeout) {
  // A child that stops reading early must not kill the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  TempDir dir("qmrun");
  const std::string err_path = dir.file("stderr");
  ChildProcess child = ChildProcess::spawn(argv, env, true, err_path);
  ProgramRun run;
  // The writer thread gets its own duplicate of stdin, so closing it there gives the child end of
  // file; close-on-exec keeps other spawned programs from holding the pipe open.
  int in_fd = ::fcntl(child.stdin_fd(), F_DUPFD_CLOEXEC, 0);
  child.close_stdin();
  // Writing on a second thread avoids a deadlock when input and output both exceed the pipe
  // buffers: the child would block on stdout while this side blocked on stdin.
  std::thread writer([in_fd, &input] {
    write_all(in_fd, input);
    ::close(in_fd);
  });
  run.out = read_until_eof(child.stdout_fd());
  writer.join();
  run.status = child.wait(timeout);
  run.err = slurp(err_path);
  return run;
}

FakeDaemon::FakeDaemon(std::string socket_path, Responder respond, std::optional<Json> ack)
    : socket_path_(std::move(socket_path)), respond_(std::move(respond)) {
  if (!respond_) {
    respond_ = [](const Json& request) -> std::vector<Json> {
      const Json id = request.value("id", Json());
      if (request.value("method", "") == "session/info") {
        return {Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"version", "0.9.61"}}}}};
      }
      return {Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"echo", request.value("method", "")}}}}};
    };
  }
  ack_ = ack ? *ack : *parse_json_strict(write_transport_ack("session-test"));
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path_.c_str(), sizeof addr.sun_path - 1);
  ::unlink(socket_path_.c_str());
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 16);
  thread_ = std::thread([this] { serve(); });
}

FakeDaemon::~FakeDaemon() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  ::close(listen_fd_);
  ::unlink(socket_path_.c_str());
}

void FakeDaemon::serve() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    auto hello = read_frame(fd);
    if (auto* payload = std::get_if<std::string>(&hello)) {
      if (auto parsed = parse_json_strict(*payload)) {
        std::lock_guard<std::mutex> guard(lock_);
        hellos_.push_back(*parsed);
      }
      write_frame(fd, dump_json(ack_));
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The 100 ms poll lets an idle connection notice stopping_, which a blocking read would
        // not.
        if (::poll(&p, 1, 100) == 0) {
          if (stopping_) break;
          continue;
        }
        auto frame = read_frame(fd);
        auto* body = std::get_if<std::string>(&frame);
        if (!body) break;
        auto request = parse_json_strict(*body);
        if (!request) continue;
        {
          std::lock_guard<std::mutex> guard(lock_);
          requests_.push_back(*request);
        }
        // The responder runs with lock_ released, so it may itself call requests() or hellos().
        for (const Json& reply : respond_(*request)) write_frame(fd, dump_json(reply));
      }
    }
    ::close(fd);
  }
}

std::vector<Json> FakeDaemon::requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

std::vector<Json> FakeDaemon::hellos() const {
  std::lock_guard<std::mutex> guard(lock_);
  return hellos_;
}

std::optional<pid_t> lock_file_pid(const std::string& lock_path) {
  const std::string text = slurp(lock_path);
  if (text.rfind("pid=", 0) != 0) return std::nullopt;
  try {
    // For "pid=4312 version=1" stol gets "4312 version=1" and stops at the space, giving 4312; it
    // throws when no number follows or it overflows.
    return static_cast<pid_t>(std::stol(text.substr(4)));
  } catch (...) {
    return std::nullopt;
  }
}

void kill_program_process(pid_t pid) {
  // Zero and negative pids would make kill() signal process groups.
  if (pid <= 0) return;
  std::error_code ec;
  // The /proc link holds a resolved path, so the built program's path is made canonical before the
  // two are compared. A process that is already gone fails here.
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return;
  auto ours = std::filesystem::canonical(binary_path(), ec);
  if (ec || exe != ours) return;
  ::kill(pid, SIGKILL);
}

}  // namespace qm::test
