// Helper programs run to completion with a deadline and capped output, and
// the small tools for children that other parts start themselves.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qm {

using EnvironmentMap = std::map<std::string, std::string>;

inline constexpr size_t kChildOutputCap = 8 * 1024 * 1024;
inline constexpr size_t kHelperStdoutCap = 32 * 1024 * 1024 + 1;  // one byte more tells an overflow
inline constexpr size_t kHelperStderrCap = 64 * 1024;

struct ProgramOutput {
  int wait_status = 0;  // as waitpid reports it
  std::string stdout_bytes;
  std::string stderr_bytes;

  bool exited() const;
  // The exit code of a normal exit; nullopt when a signal ended the child.
  std::optional<int> exit_code() const;
  // The signal that ended the child, or 0.
  int term_signal() const;
  bool success() const { return exit_code() == 0; }
};

struct RunFailure {
  enum class Kind { kStart, kWait, kTimeout };
  Kind kind = Kind::kStart;
  std::string message;
};

using RunOutcome = std::variant<ProgramOutput, RunFailure>;

// A child to start: argv[0] is `argv.front()`. `env` is the complete
// environment ("NAME=value"). Descriptors of -1 become /dev/null. An empty
// `working_dir` keeps the server's folder; a given one that cannot be entered
// makes the start fail. The child leads its own process group and starts with
// default signal dispositions and an empty signal mask.
struct SpawnSpec {
  std::string program;  // a path, or a name looked up on `search_path`
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string search_path;
  std::string working_dir;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool lower_priority = false;  // the child runs at nice 10 (background work)
  // False keeps the child in the caller's process group, so a terminal's
  // Ctrl-C reaches it as it reaches the caller (interactive children).
  bool own_process_group = true;
  // A service that outlives us: the child starts a new session (instead of
  // only a process group) and ignores SIGHUP.
  bool detached = false;
  // Further descriptors placed at fixed numbers in the child, as {ours,
  // child's number}. Our descriptors must not be numbered 0 to 2 or among the
  // child's numbers. When any are given, the child gets exactly 0, 1, 2 and
  // these: every other descriptor is closed at exec.
  std::vector<std::pair<int, int>> fixed_fds;
  // True: the child gets exactly 0, 1 and 2 (and `fixed_fds`), whatever
  // descriptor of ours lacks close-on-exec. For programs started for someone
  // else, which must see nothing of this process.
  bool only_standard_fds = false;
};

// The child step of a detached start (SpawnSpec::detached): a new session,
// so no controlling terminal, and SIGHUP ignored, so the service survives
// the terminal it was started from. Async-signal-safe; runs after the signal
// reset. 0, or the errno of setsid, which makes the spawn fail.
int detach_child_pre_exec();

// The server's own environment with `overrides` set on top: a name given
// there replaces the inherited variable. Entries are "NAME=value".
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& overrides);

// The child's pid, or nullopt with the errno of the failed start in `error`.
std::optional<pid_t> spawn_process(const SpawnSpec& spec, int* error);

// One child run to completion with its streams captured: the only output
// capture loop of the server. The child leads its own process group; at the
// deadline (or when a stream asks for it) the whole group is killed. Once the
// child has exited, its pipes are read for `exit_grace` more at most: a
// background grandchild that still holds them only loses its readers.
struct CaptureSpec {
  SpawnSpec spawn;  // its descriptors are set by the runner
  // Written to standard input, which is then closed; a child that stops
  // reading it early is not a failure. Without it, stdin is /dev/null.
  std::optional<std::string> input;
  enum class Overflow {
    kDiscard,      // read on to the end, keeping the first `keep` bytes
    kStopReading,  // close the pipe at `keep`: the child's further writes fail
    kKill,         // kill the child as soon as more than `keep` bytes arrive
  };
  struct Stream {
    bool capture = true;  // false: the stream goes to /dev/null
    size_t keep = kChildOutputCap;
    Overflow overflow = Overflow::kDiscard;
  };
  Stream out;
  Stream err;
  std::optional<std::chrono::milliseconds> timeout;
  std::chrono::milliseconds exit_grace{2000};
};

struct CaptureResult {
  enum class Failure {
    kNone,
    kPipe,     // a pipe could not be made (`failed_stream` says which; 0 is stdin)
    kStart,    // the child could not start
    kRead,     // reading `failed_stream` failed; the child was killed
    kWait,     // asking for the child's exit failed; it was neither signalled nor reaped
    kTimeout,  // the deadline passed before the child exited; it was killed
  };
  Failure failure = Failure::kNone;
  int error = 0;          // errno of kPipe, kStart, kRead and kWait
  int failed_stream = 0;  // 0 stdin, 1 stdout, 2 stderr
  int wait_status = 0;    // as waitpid reports it, once reaped
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool stdout_overflowed = false;
  bool stderr_overflowed = false;
  bool ok() const { return failure == Failure::kNone; }
};

CaptureResult run_captured(const CaptureSpec& spec);

// Replaces the process with `program` (a path, or a name looked up on
// `search_path`) with default signal dispositions and an empty signal mask.
// Returns only on failure, with the errno.
int replace_process(const std::string& program, const std::vector<std::string>& argv,
                    const std::vector<std::string>& env, const std::string& search_path = "");

// Runs `program` (a path, or a name looked up on the map's PATH) with exactly
// the variables of `env`, stdin from /dev/null and both output streams
// captured up to 8 MiB each. The working folder is used only when it is an
// existing directory. At the deadline the child's process group is killed.
RunOutcome run_with_timeout(const std::string& program, const std::vector<std::string>& args,
                            const std::string& working_dir, const EnvironmentMap& env,
                            std::chrono::milliseconds timeout);

using ProgramResult = std::variant<ProgramOutput, std::string>;  // the failure's message

ProgramResult run_program_with_timeout(const std::string& program, const std::vector<std::string>& args,
                                       const std::string& working_dir, const EnvironmentMap& env,
                                       uint64_t timeout_seconds);

// A program resolved by another part, with where and how it runs.
struct LaunchRecord {
  std::string program;
  std::string working_dir;
  EnvironmentMap env;
};

ProgramResult run_resolved_program(const LaunchRecord& launch, const std::vector<std::string>& args,
                                   uint64_t timeout_seconds);

// `program --version` within 5 s; the version of a clean exit, else nullopt.
std::optional<std::string> probe_program_version(const std::string& program, const std::string& working_dir,
                                                 const EnvironmentMap& env);
// The first word of the first line without leading "v"s, when it starts with a digit.
std::optional<std::string> parse_version_output(std::string_view bytes);

bool is_valid_env_name(std::string_view name);

// For a child the caller started and has not reaped: SIGTERM, about one
// second of grace, then SIGKILL. Returns once the child is reaped.
void terminate_child(pid_t pid);
// Hands an unreaped child to a detached thread that reaps it.
void reap_child_in_background(pid_t pid);

// Capped readers: each takes ownership of `fd` and closes it on return. At the
// cap they stop reading, so the writer's further writes fail as on a broken
// pipe. A read error ends the read with what was read.
std::string read_child_output(int fd);
std::string read_helper_stdout(int fd);
std::string read_helper_stderr(int fd);

// Thread body: writes all of `bytes` to a child's stdin pipe (a write error,
// a child that ended early included, stops it quietly), then closes the pipe.
// SIGPIPE is blocked on the calling thread.
void write_git_stdin(int fd, std::string bytes);

// Reads to end of stream, keeping the first `limit` bytes and discarding the
// rest. On a read error nothing is kept and `error` holds the errno.
struct LimitedRead {
  std::string bytes;
  bool truncated = false;
  int error = 0;
  bool ok() const { return error == 0; }
};
LimitedRead read_fd_limited(int fd, size_t limit);

}  // namespace qm
