// A stand-in session server for the terminal bridge, and the bridge program
// started on a pseudo-terminal (or on pipes) with a chosen environment.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qm::test {

inline int poll_one(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

inline std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Listens on a Unix socket; takes one connection and reads the bridge's
// frames from it.
class BridgeServer {
 public:
  explicit BridgeServer(std::string path) : path_(std::move(path)) {
    ::unlink(path_.c_str());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), std::min(path_.size(), sizeof(addr.sun_path) - 1));
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 4) != 0) {
      ::close(listen_fd_);
      listen_fd_ = -1;
    }
  }
  ~BridgeServer() {
    close_connection();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    ::unlink(path_.c_str());
  }
  bool listening() const { return listen_fd_ >= 0; }
  const std::string& path() const { return path_; }

  bool accept_one(int timeout_ms = 20000) {
    if (poll_one(listen_fd_, POLLIN, timeout_ms) <= 0) return false;
    conn_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_fd_ >= 0;
  }

  // One frame sent by the bridge: (type byte, payload); nullopt at the end
  // of the stream or after `timeout_ms` without a whole frame.
  std::optional<std::pair<uint8_t, std::string>> read_frame(int timeout_ms = 20000) {
    std::string header;
    if (!read_exact(5, header, timeout_ms)) return std::nullopt;
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<unsigned char>(header[i]);
    std::string payload;
    if (length < 1 || !read_exact(length - 1, payload, timeout_ms)) return std::nullopt;
    return std::make_pair(static_cast<uint8_t>(header[4]), payload);
  }

  bool send(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(conn_fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool send_frame(uint8_t type, std::string_view payload) {
    return send(be32(static_cast<uint32_t>(payload.size()) + 1) + static_cast<char>(type) + std::string(payload));
  }

  void close_connection() {
    if (conn_fd_ >= 0) ::close(conn_fd_);
    conn_fd_ = -1;
  }

 private:
  bool read_exact(size_t count, std::string& out, int timeout_ms) {
    out.resize(count);
    size_t filled = 0;
    while (filled < count) {
      if (poll_one(conn_fd_, POLLIN, timeout_ms) <= 0) return false;
      const ssize_t n = ::read(conn_fd_, out.data() + filled, count - filled);
      if (n <= 0) return false;
      filled += static_cast<size_t>(n);
    }
    return true;
  }

  std::string path_;
  int listen_fd_ = -1;
  int conn_fd_ = -1;
};

// The bridge program running with `env` as its whole environment, its
// standard input and output on a new pseudo-terminal (its controlling
// terminal, so window changes signal it) or on pipes.
class BridgeProcess {
 public:
  struct Options {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;  // after the program's name
    bool on_terminal = true;
    winsize size{40, 120, 0, 0};
  };

  BridgeProcess(const std::string& program, const Options& options) {
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return;
    int child_in = -1, child_out = -1;
    if (options.on_terminal) {
      winsize size = options.size;
      if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) return;
      ::tcgetattr(slave_, &initial_modes_);  // before the bridge can change them
      ::fcntl(master_, F_SETFD, FD_CLOEXEC);
      child_in = child_out = slave_;
    } else {
      int in[2], out[2];
      if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
      child_in = in[0];
      input_ = in[1];
      child_out = out[1];
      output_ = out[0];
    }
    std::vector<std::string> env_text;
    for (const auto& [k, v] : options.env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_text{program};
    arg_text.insert(arg_text.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& a : arg_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const bool terminal = options.on_terminal;
    pid_ = ::fork();
    if (pid_ == 0) {
      if (terminal) {
        ::setsid();
        ::ioctl(child_in, TIOCSCTTY, 0);
      }
      ::dup2(child_in, 0);
      ::dup2(child_out, 1);
      ::dup2(err_pipe[1], 2);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(err_pipe[1]);
    stderr_ = err_pipe[0];
    if (!terminal) {
      ::close(child_in);
      ::close(child_out);
    }
  }

  ~BridgeProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {master_, slave_, input_, output_, stderr_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  bool started() const { return pid_ > 0; }
  // Where the test types and where the bridge's output shows.
  int terminal_input() const { return master_ >= 0 ? master_ : input_; }
  int terminal_output() const { return master_ >= 0 ? master_ : output_; }
  int slave() const { return slave_; }
  // The terminal's modes as they were before the program started.
  const termios& initial_modes() const { return initial_modes_; }
  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  // The exit status, or nullopt when the program is still running after
  // `timeout_ms` (or ended by a signal).
  std::optional<int> wait(int timeout_ms = 60000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!reaped_) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        status_ = WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
  }

  // Everything the program wrote to standard error (read after it ended).
  std::string error_text() {
    std::string text;
    char buffer[4096];
    while (poll_one(stderr_, POLLIN, 1000) > 0) {
      const ssize_t n = ::read(stderr_, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

  // Reads what the bridge wrote to the terminal until `want` bytes arrived
  // or nothing more came for `quiet_ms`.
  std::string read_output(size_t want, int quiet_ms = 2000) {
    std::string text;
    char buffer[65536];
    while (text.size() < want && poll_one(terminal_output(), POLLIN, quiet_ms) > 0) {
      const ssize_t n = ::read(terminal_output(), buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<int> status_;
  termios initial_modes_{};
  int master_ = -1, slave_ = -1, input_ = -1, output_ = -1, stderr_ = -1;
};

}  // namespace qm::test
