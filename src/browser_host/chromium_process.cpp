/*
 * Starts a Chromium child on two pipes, checks that it answers, and ends it again. launch_chromium
 * opens the command and event pipes, spawns the child, gives the event pipe to a detached reader
 * thread and sends one probe command; a failure on the way comes back with what was logged since
 * the launch began. The reader holds the connection but not the handle, so dropping the last
 * handle runs close_chromium even while the reader is alive. Closing asks for a normal exit first,
 * then polls, then kills, with the child's `lock` and `reaped` guarding a pid that the system may
 * reuse after reaping.
 */
#include "browser_host/cdp.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/log.h"
#include "base/process.h"
#include "base/scoped_fd.h"
#include "base/text.h"

namespace qm::browser {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxLogExcerptBytes = 65536;

// Owns `fd` and closes it when the read loop ends; its own reference keeps the connection alive
// until then.
void cdp_reader_thread(int fd, std::shared_ptr<ChromiumConnection> connection) {
  set_current_thread_name("chromium-reader");
  read_cdp_messages(fd, *connection);
  ::close(fd);
}

// Retries when a signal interrupts the wait, so under WNOHANG a 0 means the child is still running
// and -1 is a real error.
pid_t wait_child(pid_t pid, int* status, int options) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, options);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Reading from `from` leaves out what earlier launches appended to the same log. The 64 KiB limit
// can cut a character in half, hence the UTF-8 repair at the end. A log that cannot be opened
// gives an empty excerpt.
std::string read_log_excerpt(const std::string& log_path, off_t from) {
  ScopedFd fd(::open(log_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok() || ::lseek(fd.get(), from, SEEK_SET) < 0) return {};
  std::string bytes;
  char buf[8192];
  while (bytes.size() < kMaxLogExcerptBytes) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, kMaxLogExcerptBytes - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  return to_valid_utf8(bytes);
}

}  // namespace

ChromiumHandle::~ChromiumHandle() { close_chromium(*this); }

void close_chromium(ChromiumHandle& handle) {
  if (!handle.connection || !handle.child) return;
  ChromiumConnection& connection = *handle.connection;
  connection.closing.store(true);
  if (!connection.stopped.load()) (void)send_cdp_command(connection, std::nullopt, "Browser.close", Json::object(), 2);
  ChromiumChild& child = *handle.child;
  // Held through the polling and the kill, so nobody else who takes the lock can reap the child or
  // signal its pid in between. A later call finds `reaped` set and signals nothing.
  std::lock_guard<std::mutex> lock(child.lock);
  if (child.reaped) return;
  // 20 polls of 100 ms give Chromium about two seconds to exit by itself.
  for (int i = 0; i < 20; ++i) {
    if (wait_child(child.pid, &child.wait_status, WNOHANG) == child.pid) {
      child.reaped = true;
      return;
    }
    std::this_thread::sleep_for(100ms);
  }
  // The group is signalled only if the child leads it. The child is then killed by pid as well,
  // and the blocking wait collects it so that no zombie remains.
  if (::getpgid(child.pid) == child.pid) ::killpg(child.pid, SIGKILL);
  ::kill(child.pid, SIGKILL);
  (void)wait_child(child.pid, &child.wait_status, 0);
  child.reaped = true;
}

std::string describe_launch_failure(const LaunchFailure& failure) {
  std::vector<std::string> lines;
  for (std::string_view line : split_on(failure.log_excerpt, '\n')) {
    line = trim_ascii(line);
    if (!line.empty()) lines.emplace_back(line);
  }
  std::string joined;
  // Keeps the last three non-empty lines: with five lines the loop starts at index 2.
  for (size_t i = lines.size() > 3 ? lines.size() - 3 : 0; i < lines.size(); ++i) {
    if (!joined.empty()) joined += " | ";
    joined += lines[i];
  }
  size_t chars = 0;
  for (unsigned char c : joined) chars += (c & 0xC0) != 0x80;
  // Counts characters by skipping UTF-8 continuation bytes and keeps the last 600. With 605
  // characters, `skip` is 5: the loop passes five lead bytes and then the fifth one's continuation
  // bytes, so the cut falls between characters.
  if (chars > 600) {
    size_t skip = chars - 600;
    size_t at = 0;
    while (at < joined.size() && (skip > 0 || (static_cast<unsigned char>(joined[at]) & 0xC0) == 0x80)) {
      if ((static_cast<unsigned char>(joined[at]) & 0xC0) != 0x80) --skip;
      ++at;
    }
    joined.erase(0, at);
  }
  if (joined.empty()) return failure.message;
  // Matches the wording of kBrowserDisconnectedText; during a launch a lost pipe is reported as
  // Chromium having exited.
  if (failure.message.find("disconnected") != std::string::npos) return "Chrome exited while starting: " + joined;
  return failure.message + ". Chrome printed: " + joined;
}

std::variant<int, std::string> raise_pipe_descriptor(int fd) {
  // The copy gets a number of 10 or more, clear of descriptors 3 and 4, which the child's pipe
  // ends are placed on.
  int raised = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  if (raised < 0) return "Cannot duplicate Chromium pipe: " + os_error_text(errno);
  return raised;
}

std::variant<std::pair<int, int>, std::string> open_chromium_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "Cannot create Chromium pipe: " + os_error_text(errno);
  auto read_end = raise_pipe_descriptor(fds[0]);
  auto write_end = raise_pipe_descriptor(fds[1]);
  ::close(fds[0]);
  ::close(fds[1]);
  // The originals are closed by now, so only a copy that did succeed is left to close.
  if (auto* error = std::get_if<std::string>(&read_end)) {
    if (auto* fd = std::get_if<int>(&write_end)) ::close(*fd);
    return *error;
  }
  if (auto* error = std::get_if<std::string>(&write_end)) {
    ::close(std::get<int>(read_end));
    return *error;
  }
  return std::make_pair(std::get<int>(read_end), std::get<int>(write_end));
}

// The pipe flag makes Chromium use descriptors 3 and 4, so it must agree with `fixed_fds` in
// launch_chromium.
std::vector<std::string> chromium_arguments(const std::string& executable, const std::string& profile_dir,
                                            bool sandboxed) {
  std::vector<std::string> argv = {executable,
                                   "--headless",
                                   "--remote-debugging-pipe",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-background-timer-throttling",
                                   "--disable-renderer-backgrounding",
                                   "--disable-dev-shm-usage",
                                   "--window-size=1280,800",
                                   // Page.captureScreenshot then copies a fresh surface instead of
                                   // waiting for the next presented frame: the same image, about
                                   // 10 ms sooner per capture at 1280x800.
                                   "--enable-features=CDPScreenshotNewSurface"};
  if (!sandboxed) argv.push_back("--no-sandbox");
  argv.push_back("--user-data-dir=" + profile_dir);
  argv.push_back("about:blank");
  return argv;
}

LaunchResult launch_chromium(const std::string& log_path, const std::string& executable,
                             const std::string& profile_dir, bool sandboxed) {
  struct stat st {};
  // Taken before anything is started, so the excerpt begins where this launch's output does; a log
  // that does not exist yet starts at 0.
  const off_t log_start = ::stat(log_path.c_str(), &st) == 0 ? st.st_size : 0;
  auto failure = [&](std::string message) -> LaunchResult {
    return LaunchFailure{std::move(message), read_log_excerpt(log_path, log_start)};
  };

  auto commands = open_chromium_pipe();
  if (auto* error = std::get_if<std::string>(&commands)) return failure(*error);
  ScopedFd command_read(std::get<std::pair<int, int>>(commands).first);
  ScopedFd command_write(std::get<std::pair<int, int>>(commands).second);
  auto events = open_chromium_pipe();
  if (auto* error = std::get_if<std::string>(&events)) return failure(*error);
  ScopedFd event_read(std::get<std::pair<int, int>>(events).first);
  ScopedFd event_write(std::get<std::pair<int, int>>(events).second);

  ScopedFd log(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!log.ok()) return failure("Cannot open browser log: " + os_error_text(errno));

  // Only our write end becomes non-blocking, so a full pipe cannot hang a sender; the child's read
  // end keeps its own flags.
  int flags = ::fcntl(command_write.get(), F_GETFL);
  if (flags < 0 || ::fcntl(command_write.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return failure("Cannot configure bounded Chromium pipe writes");
  }

  SpawnSpec spec;
  spec.program = executable;
  spec.argv = chromium_arguments(executable, profile_dir, sandboxed);
  spec.env = environment_with({});
  spec.stderr_fd = log.get();
  spec.fixed_fds = {{command_read.get(), 3}, {event_write.get(), 4}};
  int spawn_errno = 0;
  auto pid = spawn_process(spec, &spawn_errno);
  if (!pid) return failure("Cannot start Chromium: " + os_error_text(spawn_errno));
  // The parent must drop its copies of the child's ends: while it held the event write end, the
  // reader would never see end of file after Chromium exits.
  command_read.reset();
  event_write.reset();
  log.reset();

  auto handle = std::make_shared<ChromiumHandle>();
  handle->child = std::make_shared<ChromiumChild>();
  handle->child->pid = *pid;
  auto connection = std::make_shared<ChromiumConnection>();
  connection->live_state = std::make_shared<LivePageState>();
  connection->writer_fd = command_write.release();
  connection->pid = *pid;
  connection->child = handle->child;
  handle->connection = connection;
  try {
    // The descriptor is released only after the thread exists; if the constructor throws,
    // `event_read` still closes it.
    std::thread(cdp_reader_thread, event_read.get(), connection).detach();
    (void)event_read.release();
  } catch (const std::system_error& e) {
    // Nobody would watch this Chromium: end it before reporting.
    connection->stopped.store(true);
    // Closing the handle before calling `failure` lets the excerpt include what Chromium logs
    // while it ends.
    handle.reset();
    return failure(std::string("Cannot start the Chromium reader: ") + e.what());
  }

  // A spawned process may still fail to start up, so the launch counts as successful only after
  // this reply.
  auto probe = send_cdp_command(*connection, std::nullopt, "Browser.getVersion", Json::object(), 20);
  if (auto* error = std::get_if<std::string>(&probe)) {
    std::string message = *error;
    handle.reset();
    return failure(std::move(message));
  }
  return handle;
}

}  // namespace qm::browser
