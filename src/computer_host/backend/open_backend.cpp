/*
 * Connects an RFB client either to a VNC server already listening on loopback or to an X desktop
 * started here. For a desktop, start_desktop picks a port and a display, writes the cookie and
 * password files, starts the X server, waits until that process holds the port, and only then
 * starts the clients and connects. Both ways end in an RfbBackend that owns the connection and the
 * child processes, or in an error text. The X server is always the first child pid, which the port
 * check and the destructor depend on.
 */
#include "computer_host/backend/open_backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/scoped_fd.h"
#include "base/text.h"
#include "computer_host/backend/helper_process.h"
#include "computer_host/host_service.h"
#include "computer_host/host_tools.h"
#include "computer_host/state_files.h"
#include "computer_host/viewer/grants.h"

namespace qm::computer {

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kDefaultWidth = 1440;
constexpr uint64_t kDefaultHeight = 900;
constexpr int kFirstDisplay = 100;
constexpr int kLastDisplay = 999;
constexpr auto kXServerWait = 10s;
constexpr auto kChildGrace = 2s;
constexpr size_t kMaxPasswordFileBytes = 1024;
constexpr const char* kXvncFailed = "Xvnc did not start; inspect the computer's desktop.log";

// Serialises display choice and the start of the X server and its clients.
std::mutex& display_lock() {
  static std::mutex lock;
  return lock;
}

std::string lock_file(int n) { return "/tmp/.X" + std::to_string(n) + "-lock"; }
std::string x_socket(int n) { return "/tmp/.X11-unix/X" + std::to_string(n); }

// OPENSSL_cleanse is used because a compiler may drop an ordinary memset on a buffer that is
// cleared right afterwards.
void wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

// lstat does not follow links, so a dangling symbolic link still counts as present.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// WNOWAIT leaves an exited child unreaped, so its pid cannot be reused and end_desktop_children
// can still collect it. With WNOHANG, waitid also returns 0 when nothing has exited; si_pid then
// stays 0, hence the second test.
bool child_has_exited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// 8 characters drawn uniformly from "!" to "~".
std::string new_desktop_password() {
  // VNC authentication uses only the first eight characters of a password, so a longer one would
  // add nothing.
  std::string out;
  while (out.size() < 8) {
    unsigned char b = 0;
    secure_random_bytes(&b, 1);
    // Bytes 0 to 187 cover the 94 characters exactly twice; 188 to 255 would favour the first ones
    // and are drawn again. For example, 94 gives "!" and 187 gives 0x21 + 93, which is "~".
    if (b >= 94 * 2) continue;  // keep the draw uniform
    out += static_cast<char>(0x21 + b % 94);
  }
  return out;
}

// Returns the pid of the running child without waiting for it; the caller must reap it. `error` is
// written only when the start fails.
std::optional<pid_t> start_child(const std::string& program, const std::vector<std::string>& args,
                                 const std::vector<std::string>& env, const std::string& dir, int stderr_fd,
                                 std::string* error) {
  SpawnSpec spec;
  spec.program = program;
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = env;
  spec.working_dir = dir;
  spec.stderr_fd = stderr_fd;
  int e = 0;
  auto pid = spawn_process(spec, &e);
  if (!pid) *error = os_error_text(e);
  return pid;
}

// The socket inodes of TCP listeners on 127.0.0.1:port.
std::vector<std::string> listener_inodes(uint16_t port) {
  std::vector<std::string> out;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // header
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retrans, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retrans >> uid >> timeout >> inode;
    // State 0A is TCP_LISTEN. Without this test, established connections that use the same local
    // port would match too.
    if (local == wanted && state == "0A") out.push_back(inode);
  }
  return out;
}

// Stores the first line of the file in `password`, or the whole text when it has no line break,
// and returns an error text on failure. An empty first line gives an empty password.
std::optional<std::string> read_password_file(const std::string& path, std::string* password) {
  // O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_NONBLOCK keeps the open from hanging
  // on a FIFO before its type can be checked.
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) {
    if (errno == ELOOP) return std::string("Password file must be a private regular file, at most 1 KiB");
    return os_error_text(errno);
  }
  struct stat st {};
  // The checks look at the open descriptor rather than the path, so they apply to the very file
  // that is read even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return os_error_text(errno);
  // Any permission for group or others is refused: mode 0600 passes, 0640 does not. A size of
  // exactly 1024 bytes is accepted.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 || st.st_size > static_cast<off_t>(kMaxPasswordFileBytes)) {
    return std::string("Password file must be a private regular file, at most 1 KiB");
  }
  // The limit is applied again while reading because the file can grow after fstat.
  LimitedRead read = read_fd_limited(fd.release(), kMaxPasswordFileBytes);
  if (!read.ok()) return os_error_text(read.error);
  if (to_valid_utf8(read.bytes) != read.bytes) return os_error_text(EILSEQ);
  *password = read.bytes.substr(0, read.bytes.find_first_of("\r\n"));
  return std::nullopt;
}

// The backend built here has no children, display number or authority file, so destroying it
// closes the connection and leaves the server running.
BackendOutcome attach_vnc(const Json& options) {
  auto port = json_u64(options, "port");
  if (!port || *port < 1 || *port > 65535) {
    return std::string("vnc requires --port for a loopback VNC server or SSH forward");
  }
  std::string password;
  // Without a string under "password_file" the connection is tried with an empty password.
  if (const Json* file = json_member(options, "password_file"); file && file->is_string()) {
    if (auto e = read_password_file(file->get<std::string>(), &password)) return *e;
  }
  auto conn = connect_vnc(static_cast<uint16_t>(*port), password);
  // Wiped before the result is examined, so the failure path clears it as well.
  wipe(password);
  if (auto* e = std::get_if<std::string>(&conn)) return *e;
  return std::unique_ptr<ComputerBackend>(std::make_unique<RfbBackend>(
      std::get<std::unique_ptr<VncConnection>>(std::move(conn)), std::vector<pid_t>{}, std::nullopt, std::nullopt));
}

BackendOutcome start_desktop(const Json& options, const std::string& state_dir, const std::string& working_dir) {
  auto xvnc = find_executable("Xvnc");
  if (!xvnc) xvnc = find_executable("Xtigervnc");
  if (!xvnc) return std::string("TigerVNC is missing; run dev computer install desktop");
  auto openbox = find_executable("openbox");
  if (!openbox) return std::string("Openbox is missing; run dev computer install desktop");
  const uint64_t width = json_u64(options, "width").value_or(kDefaultWidth);
  const uint64_t height = json_u64(options, "height").value_or(kDefaultHeight);
  if (width < 320 || width > 4096 || height < 240 || height > 2160) {
    return std::string("Desktop size must be 320×240 through 4096×2160");
  }
  uint16_t port = 0;
  {
    // The listener serves only to find a port number. It closes at the end of this block, because
    // the X server could not bind the port while it is held here.
    auto listener = bind_loopback_listener();
    if (auto* e = std::get_if<std::string>(&listener)) return *e;
    ScopedFd fd(std::get<int>(listener));
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return os_error_text(errno);
    port = ntohs(addr.sin_port);
  }

  std::vector<pid_t> children;
  // Every failure after the X server has started must leave through this, or the children would be
  // left running.
  auto fail = [&](std::string text) -> BackendOutcome {
    end_desktop_children(children);
    return text;
  };
  std::string password;
  {
    // Held until the function returns. A chosen display looks taken only once its X server has
    // created its files, so two starts running together could otherwise pick the same number.
    std::lock_guard<std::mutex> guard(display_lock());
    int display = -1;
    for (int n = kFirstDisplay; n <= kLastDisplay; ++n) {
      // Either file alone marks a display as taken: if /tmp/.X100-lock exists, the search moves on
      // to 101.
      if (!exists(lock_file(n)) && !exists(x_socket(n))) {
        display = n;
        break;
      }
    }
    if (display < 0) return std::string("No free X display");
    const std::string name = ":" + std::to_string(display);
    auto xauth = find_executable("xauth");
    if (!xauth) return std::string("Xauth is missing; run dev computer install desktop");

    const std::string authority = join_path(state_dir, "Xauthority");
    // Starting from an empty private file leaves it holding just the cookie added next.
    if (auto e = write_private_file_atomically(authority, "")) return *e;
    // The 32 hexadecimal digits make a 128-bit cookie. The "." passed to xauth is its short form
    // for MIT-MAGIC-COOKIE-1.
    const std::string cookie = random_hex_token().substr(0, 32);
    auto added = run_helper_process({*xauth, {"-f", authority, "add", name, ".", cookie}, helper_environment({}), ""},
                                    "", 5);
    if (added.error) return *added.error;

    password = new_desktop_password();
    const std::string password_path = join_path(state_dir, "vnc-password");
    if (auto e = write_private_file_atomically(password_path, vnc_password_file_bytes(password))) return *e;
    ScopedFd log(::open(join_path(state_dir, "desktop.log").c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!log.ok()) return os_error_text(errno);
    if (to_valid_utf8(password_path) != password_path) return std::string("Invalid password path");
    if (to_valid_utf8(authority) != authority) return std::string("Invalid Xauthority path");

    // The RFB port accepts loopback connections only and asks for the password, while "-nolisten
    // tcp" restricts X clients to the Unix socket. MaxDisconnectionTime makes the server end
    // itself after 30 seconds without a viewer, so it does not outlive a host that died without
    // cleaning up.
    const std::vector<std::string> args = {name,
                                           "-geometry",
                                           std::to_string(width) + "x" + std::to_string(height),
                                           "-depth",
                                           "24",
                                           "-localhost",
                                           "yes",
                                           "-SecurityTypes",
                                           "VncAuth",
                                           "-PasswordFile",
                                           password_path,
                                           "-rfbport",
                                           std::to_string(port),
                                           "-AlwaysShared",
                                           "-MaxDisconnectionTime",
                                           "30",
                                           "-nolisten",
                                           "tcp",
                                           "-auth",
                                           authority};
    std::string error;
    auto server = start_child(*xvnc, args, helper_environment({}), "", log.get(), &error);
    if (!server) return error;
    children.push_back(*server);

    const auto deadline = std::chrono::steady_clock::now() + kXServerWait;
    for (;;) {
      // Both conditions are needed: the X socket lets the clients connect, and the port must be
      // held by this very process, not by another that took the number in between.
      if (exists(x_socket(display)) && port_listener_belongs_to(port, *server)) break;
      // An exited server ends the wait at once instead of using up the 10 seconds. It is not
      // reaped here, so fail can still do that.
      if (std::chrono::steady_clock::now() > deadline || child_has_exited(*server)) return fail(kXvncFailed);
      std::this_thread::sleep_for(50ms);
    }

    const auto client_env = desktop_program_environment(name, authority);
    // The window manager is required and its failure ends the desktop. The root colour and the
    // terminal below are optional, and their failures are ignored.
    auto wm = start_child(*openbox, {}, client_env, "", -1, &error);
    if (!wm) return fail(error);
    children.push_back(*wm);
    if (auto xsetroot = find_executable("xsetroot")) {
      (void)run_helper_process({*xsetroot, {"-solid", "#2e3440"}, client_env, ""}, "", 5);
    }
    if (auto xterm = find_executable("xterm")) {
      // Of the desktop's programs, only the terminal starts in `working_dir`, so its shell opens
      // there.
      auto term = start_child(*xterm,
                              {"-geometry", "100x30+40+40", "-fa", "DejaVu Sans Mono", "-fs", "12", "-bg", "#1d2128",
                               "-fg", "#e5e9f0", "-title", "Terminal"},
                              client_env, working_dir, -1, &error);
      if (term) children.push_back(*term);
    }
    // The RFB port must still be our X server's before the password goes to it.
    if (!port_listener_belongs_to(port, children[0])) return fail(kXvncFailed);
    auto conn = connect_vnc(port, password);
    wipe(password);
    if (auto* e = std::get_if<std::string>(&conn)) return fail(*e);
    // The children now belong to the backend, whose destructor ends them. No call to fail may
    // follow, since the vector it would use has been moved from.
    auto backend = std::make_unique<RfbBackend>(std::get<std::unique_ptr<VncConnection>>(std::move(conn)),
                                                std::move(children), display, authority);
    return std::unique_ptr<ComputerBackend>(std::move(backend));
  }
}

}  // namespace

// Finds the inodes of the listeners on the port, then looks for one among the process's
// descriptors, whose links read like "socket:[48213]". With no listener, or when the descriptor
// directory cannot be opened, the answer is false.
bool port_listener_belongs_to(uint16_t port, pid_t pid) {
  const auto inodes = listener_inodes(port);
  if (inodes.empty()) return false;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fd_dir.c_str());
  if (!dir) return false;
  bool found = false;
  while (struct dirent* entry = ::readdir(dir)) {
    char target[128];
    ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target - 1);
    // The "." and ".." entries are not links, so readlinkat fails on them and they are skipped
    // here.
    if (n <= 0) continue;
    std::string_view link(target, static_cast<size_t>(n));
    for (const auto& inode : inodes) {
      if (link == "socket:[" + inode + "]") found = true;
    }
    if (found) break;
  }
  ::closedir(dir);
  return found;
}

// All children are signalled before any is waited for, so they share one 2 second grace period
// instead of having one each. The pids must be children not yet reaped; a reaped pid could already
// belong to another process.
void end_desktop_children(const std::vector<pid_t>& children) {
  for (pid_t pid : children) ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kChildGrace;
  for (pid_t pid : children) {
    int status = 0;
    for (;;) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      // An error other than EINTR, such as ECHILD, means there is nothing left to wait for.
      if (r == pid || (r < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        // SIGKILL cannot be caught, so this wait has no deadline; it repeats only when a signal
        // interrupts it.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
}

RfbBackend::RfbBackend(std::unique_ptr<VncConnection> connection, std::vector<pid_t> children,
                       std::optional<int> display_number, std::optional<std::string> xauthority)
    : connection_(std::move(connection)),
      children_(std::move(children)),
      display_number_(display_number),
      xauthority_(std::move(xauthority)) {}

RfbBackend::~RfbBackend() {
  // The client side closes first, before the server it talks to is told to end.
  connection_.reset();
  const pid_t server = children_.empty() ? -1 : children_[0];
  end_desktop_children(children_);
  if (!display_number_ || server <= 0) return;
  // The X server's lock names its pid; remove its files only when that pid is
  // our server, which has just been reaped.
  std::string content;
  std::ifstream lock(lock_file(*display_number_));
  std::getline(lock, content);
  // X servers pad the pid in the lock file with spaces, as in "      4321", hence the trim. A
  // missing lock leaves `content` empty, which matches no pid, so nothing is removed.
  if (std::string(trim_ascii(content)) == std::to_string(server)) {
    ::unlink(lock_file(*display_number_).c_str());
    ::unlink(x_socket(*display_number_).c_str());
  }
}

std::optional<std::string> RfbBackend::display_name() const {
  if (!display_number_) return std::nullopt;
  return ":" + std::to_string(*display_number_);
}

BackendOutcome open_computer_backend(const std::string& backend, const Json& options, const std::string& state_dir,
                                     const std::string& working_dir) {
  if (backend == "native") {
    return std::string(kNativeUnavailableOnLinux);
  }
  if (backend == "desktop") return start_desktop(options, state_dir, working_dir);
  if (backend == "vnc") return attach_vnc(options);
  return std::string("Backend must be native, desktop, or vnc");
}

}  // namespace qm::computer
