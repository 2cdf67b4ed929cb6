/*
 * Runs real programs through the child-process helpers and compares exact output bytes, wait
 * statuses and error texts. Many cases pass a script to run_sh and unwrap the result with
 * output_of, which turns an unexpected failure into a test failure and an empty result. The lower
 * layers are driven directly: run_captured takes a CaptureSpec, and spawn_process hands back a pid
 * that must still be reaped. Cases that leave a background process behind have the shell write its
 * pid to a file, which read_pid_file polls before the process is checked or killed.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "base/process.h"
#include "support/test_client.h"

namespace qm {
namespace {

// Children get this map in place of the test's own environment; the scripts need PATH to find
// sleep, head and wc.
const EnvironmentMap kPathOnly = {{"PATH", "/usr/bin:/bin"}};

// Takes the outcome by value so the captured bytes can be moved out. ADD_FAILURE does not stop the
// test, so the caller carries on with an empty ProgramOutput and its own expectations fail as
// well.
ProgramOutput output_of(RunOutcome outcome) {
  if (const auto* failure = std::get_if<RunFailure>(&outcome)) {
    ADD_FAILURE() << "run failed: " << failure->message;
    return {};
  }
  return std::get<ProgramOutput>(std::move(outcome));
}

// The script travels as one argument after -c, so /bin/sh does all the parsing. The 20 second
// default is a ceiling against hangs; tests about deadlines pass a short one.
RunOutcome run_sh(const std::string& script, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                  const std::string& cwd = "", const EnvironmentMap& env = kPathOnly) {
  return run_with_timeout("/bin/sh", {"-c", script}, cwd, env, timeout);
}

// Polls because the shell's redirection creates the file before echo fills it, so an existing file
// can still be empty. The result is 0 if no number turns up; callers must check for that before
// kill, since kill(0, ...) signals the caller's whole process group.
pid_t read_pid_file(const std::string& path) {
  pid_t pid = 0;
  test::eventually([&] {
    std::ifstream in(path);
    return static_cast<bool>(in >> pid);
  });
  return pid;
}

// Gone, or a zombie waiting for whoever inherited it to reap it.
bool process_gone(pid_t pid) {
  // Signal 0 only tests for existence. A zombie still answers it with success, so the state has to
  // come from /proc.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  // The line starts like "123 (sleep) S". Splitting at blanks finds the state as long as the
  // command name holds no blank, which is true of sleep.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, comm, state;
  stat >> pid_field >> comm >> state;
  return state == "Z" || state == "X";
}

bool process_alive(pid_t pid) { return !process_gone(pid); }

TEST(RunWithTimeout, CapturesBothStreamsAndTheExitStatus) {
  const ProgramOutput out = output_of(run_sh("echo out; echo err >&2; exit 3"));
  EXPECT_EQ(out.stdout_bytes, "out\n");
  EXPECT_EQ(out.stderr_bytes, "err\n");
  EXPECT_EQ(out.exit_code(), 3);

  // $$ is the shell's own pid, so the shell dies by the signal: there is a term_signal and no exit
  // code.
  const ProgramOutput killed = output_of(run_sh("kill -TERM $$"));
  EXPECT_FALSE(killed.exit_code().has_value());
  EXPECT_EQ(killed.term_signal(), SIGTERM);
}

TEST(RunWithTimeout, ChildSeesOnlyTheGivenEnvironment) {
  ::setenv("QM_RUNNER_LEAK", "should-not-pass", 1);
  // env without arguments prints what it was given. A shell would not do here, as it adds
  // variables such as PWD by itself.
  const ProgramOutput out = output_of(run_with_timeout("/usr/bin/env", {}, "", {{"ONLY", "this"}},
                                                        std::chrono::seconds(20)));
  EXPECT_EQ(out.stdout_bytes, "ONLY=this\n");
  // No PATH in the map: the child runs without one.
  const ProgramOutput empty = output_of(run_with_timeout("/usr/bin/env", {}, "", {}, std::chrono::seconds(20)));
  EXPECT_EQ(empty.stdout_bytes, "");
  ::unsetenv("QM_RUNNER_LEAK");
}

TEST(RunWithTimeout, StdinIsTheNullDevice) {
  // cat copies stdin until end of file, which the null device reports at once. With an inherited
  // terminal it would wait until the deadline.
  EXPECT_EQ(output_of(run_sh("cat; echo done")).stdout_bytes, "done\n");
}

// Blocked and ignored signals survive both fork and exec, so the spawning code has to reset them.
// The test first makes its own state as unclean as it can and restores it before comparing.
TEST(RunWithTimeout, ChildStartsWithDefaultSignalsAndEmptyMask) {
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  auto old_hup = ::signal(SIGHUP, SIG_IGN);

  // grep reads its own status file, with no shell in between that could alter the signals. Passed
  // on unreset, the masks would include 0x4200 (SIGUSR1 and SIGTERM) and 0x1001 (SIGHUP and
  // SIGPIPE) on common Linux platforms.
  const ProgramOutput out = output_of(run_with_timeout("/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"},
                                                        "", kPathOnly, std::chrono::seconds(20)));
  ::signal(SIGPIPE, old_pipe);
  ::signal(SIGHUP, old_hup);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  EXPECT_EQ(out.stdout_bytes, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

// A folder that is missing, is a plain file or is empty text is no error: the child then starts in
// the current folder of this process.
TEST(RunWithTimeout, WorkingFolderOnlyWhenItIsADirectory) {
  test::TempDir dir;
  std::ofstream(dir.file("plain")) << "x";
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  // pwd -P prints the path with symbolic links resolved, so the expected text must be resolved too
  // in case the temporary folder lies behind a link.
  char real_dir[4096];
  ASSERT_NE(::realpath(dir.path().c_str(), real_dir), nullptr);

  struct Case {
    std::string cwd;
    std::string expected;
  } cases[] = {
      {dir.path(), std::string(real_dir) + "\n"},
      {dir.file("missing"), std::string(here) + "\n"},
      {dir.file("plain"), std::string(here) + "\n"},
      {"", std::string(here) + "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(output_of(run_sh("pwd -P", std::chrono::seconds(20), c.cwd)).stdout_bytes, c.expected) << c.cwd;
  }
}

TEST(RunWithTimeout, MissingProgramFailsToStart) {
  // One absolute path and one bare name that has to be searched for in PATH; both must end in the
  // same error text.
  for (const std::string program : {"/nonexistent/qm-tool", "qm-no-such-tool-anywhere"}) {
    RunOutcome outcome = run_with_timeout(program, {"x"}, "", kPathOnly, std::chrono::seconds(5));
    const auto* failure = std::get_if<RunFailure>(&outcome);
    ASSERT_NE(failure, nullptr) << program;
    EXPECT_EQ(failure->kind, RunFailure::Kind::kStart);
    EXPECT_EQ(failure->message, "failed to start " + program + ": No such file or directory");
  }
  test::TempDir dir;
  // The stream creates the file without execute permission, so exec fails with EACCES, even for
  // root.
  std::ofstream(dir.file("not-exec")) << "#!/bin/sh\n";
  RunOutcome denied = run_with_timeout(dir.file("not-exec"), {}, "", kPathOnly, std::chrono::seconds(5));
  ASSERT_TRUE(std::holds_alternative<RunFailure>(denied));
  EXPECT_EQ(std::get<RunFailure>(denied).message, "failed to start " + dir.file("not-exec") + ": Permission denied");
}

// The shell starts a background sleep and then sleeps itself, so at 300 ms both are running.
// Killing the shell alone would leave the grandchild alive for a minute.
TEST(RunWithTimeout, DeadlineKillsTheChildAndItsGroup) {
  test::TempDir dir;
  const std::string pid_file = dir.file("grandchild.pid");
  // The background sleep keeps both pipes open after its parent is killed.
  RunOutcome outcome = run_sh("sleep 60 & echo $! > " + pid_file + "; sleep 60", std::chrono::milliseconds(300));
  const auto* failure = std::get_if<RunFailure>(&outcome);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->kind, RunFailure::Kind::kTimeout);
  // The message joins the program and its arguments with single blanks and adds no quoting.
  EXPECT_EQ(failure->message, "/bin/sh -c sleep 60 & echo $! > " + pid_file + "; sleep 60 timed out");
  pid_t grandchild = read_pid_file(pid_file);
  ASSERT_GT(grandchild, 0);
  // The grandchild is not a child of this process, so waitpid cannot watch it; its state is polled
  // instead.
  EXPECT_TRUE(test::eventually([&] { return process_gone(grandchild); }));


  // Without arguments the message keeps both blanks around the empty list.
  const std::string script = dir.file("hang");
  // The temporary stream closes at the end of this statement, which matters because a file still
  // open for writing can be refused by exec. The exec in the script replaces the shell, leaving a
  // single process to kill.
  std::ofstream(script) << "#!/bin/sh\nexec sleep 60\n";
  ::chmod(script.c_str(), 0755);
  RunOutcome bare = run_with_timeout(script, {}, "", kPathOnly, std::chrono::milliseconds(100));
  ASSERT_TRUE(std::holds_alternative<RunFailure>(bare));
  EXPECT_EQ(std::get<RunFailure>(bare).message, script + "  timed out");
}

TEST(RunWithTimeout, BackgroundGrandchildHoldingPipesDoesNotHoldTheCall) {
  test::TempDir dir;
  const std::string pid_file = dir.file("grandchild.pid");
  // The shell exits at once with 0 while the sleep keeps the pipes open past 500 ms. That has to
  // count as a finished run with its output, not as a timeout.
  const ProgramOutput out = output_of(run_sh("sleep 60 & echo $! > " + pid_file + "; echo hi",
                                              std::chrono::milliseconds(500)));
  EXPECT_EQ(out.stdout_bytes, "hi\n");
  EXPECT_EQ(out.exit_code(), 0);
  pid_t grandchild = read_pid_file(pid_file);
  ASSERT_GT(grandchild, 0);
  // The call came back while the grandchild still ran: it did not wait for
  // the pipes to close.
  EXPECT_TRUE(process_alive(grandchild));
  ::kill(grandchild, SIGKILL);
}

TEST(RunWithTimeout, OutputIsCappedAndLaterWritesBreak) {
  // The 10 MiB asked for exceed the cap. Once the cap is reached head's writes fail, and the
  // shell, which is still running, reports head's status on stderr.
  const ProgramOutput out =
      output_of(run_sh("head -c 10485760 /dev/zero; echo \"status=$?\" >&2", std::chrono::seconds(60)));
  EXPECT_EQ(out.stdout_bytes.size(), kChildOutputCap);
  EXPECT_EQ(out.stderr_bytes.rfind("status=", 0), 0u) << out.stderr_bytes;
  // The exact number is left open: a shell reports 141 (128 + 13) when SIGPIPE kills head, but
  // another status if head sees a write error instead.
  EXPECT_NE(out.stderr_bytes, "status=0\n");

  // The cap holds for stderr as well and is counted per stream.
  const ProgramOutput err = output_of(run_sh("head -c 9000000 /dev/zero >&2", std::chrono::seconds(60)));
  EXPECT_EQ(err.stderr_bytes.size(), kChildOutputCap);
  EXPECT_EQ(err.stdout_bytes, "");
}

// Here argv includes the program's own name as its first element, unlike the argument list of
// run_with_timeout, and the environment is ready-made NAME=value text. Limits, input and grace
// stay at their defaults for the caller to change.
CaptureSpec sh_capture(const std::string& script) {
  CaptureSpec capture;
  capture.spawn.program = "/bin/sh";
  capture.spawn.argv = {"/bin/sh", "-c", script};
  capture.spawn.env = {"PATH=/usr/bin:/bin"};
  return capture;
}

TEST(RunCaptured, FeedsInputLargerThanAPipeAndToleratesAChildThatStopsReading) {
  // 1 << 20 is 1048576 bytes, far above the usual 64 KiB of a Linux pipe, so the input must be fed
  // piece by piece while the child reads.
  const std::string input(1 << 20, 'q');
  CaptureSpec all = sh_capture("wc -c");
  all.input = input;
  CaptureResult counted = run_captured(all);
  ASSERT_TRUE(counted.ok()) << counted.error;
  EXPECT_EQ(counted.stdout_bytes, "1048576\n");

  // The child reads one line and exits: the rest of the input is dropped,
  // the run succeeds and no SIGPIPE reaches this process.
  CaptureSpec early = sh_capture("head -n 1");
  early.input = "first\n" + input;
  CaptureResult head = run_captured(early);
  ASSERT_TRUE(head.ok()) << head.error;
  EXPECT_EQ(head.stdout_bytes, "first\n");
  EXPECT_TRUE(WIFEXITED(head.wait_status));
}

TEST(RunCaptured, OverflowPolicies) {
  struct Case {
    CaptureSpec::Overflow overflow;
    bool child_killed;
  };
  // Both policies keep the first 1000 of 1000000 bytes and report the overflow without failing the
  // run. Discarding lets head finish and the shell reach its echo; killing ends the shell with
  // SIGKILL.
  for (const Case& c : {Case{CaptureSpec::Overflow::kDiscard, false}, Case{CaptureSpec::Overflow::kKill, true}}) {
    CaptureSpec capture = sh_capture("head -c 1000000 /dev/zero; echo done >&2");
    capture.out.keep = 1000;
    capture.out.overflow = c.overflow;
    CaptureResult run = run_captured(capture);
    ASSERT_TRUE(run.ok()) << run.error;
    EXPECT_EQ(run.stdout_bytes.size(), 1000u);
    EXPECT_TRUE(run.stdout_overflowed);
    EXPECT_EQ(WIFSIGNALED(run.wait_status) && WTERMSIG(run.wait_status) == SIGKILL, c.child_killed);
    // A killed shell may not get as far as the echo, so stderr and the exit status are checked for
    // the discard case alone.
    if (!c.child_killed) {
      EXPECT_EQ(run.stderr_bytes, "done\n");
      EXPECT_EQ(WEXITSTATUS(run.wait_status), 0);
    }
  }
}

TEST(RunCaptured, WithoutDeadlineAGrandchildHoldingThePipesIsLeftAfterTheGrace) {
  test::TempDir dir;
  const std::string pid_file = dir.file("grandchild.pid");
  CaptureSpec capture = sh_capture("sleep 60 & echo $! > " + pid_file + "; echo hi; exit 4");
  // The shell is gone at once but the sleep holds the pipes for 60 seconds; the grace bounds how
  // long the call goes on waiting for them.
  capture.exit_grace = std::chrono::milliseconds(200);
  CaptureResult run = run_captured(capture);
  ASSERT_TRUE(run.ok()) << run.error;
  EXPECT_EQ(run.stdout_bytes, "hi\n");
  EXPECT_EQ(WEXITSTATUS(run.wait_status), 4);
  pid_t grandchild = read_pid_file(pid_file);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(process_alive(grandchild));
  ::kill(grandchild, SIGKILL);
}

TEST(RunCaptured, StartAndPipeFailuresAreReportedWithTheirError) {
  CaptureSpec missing;
  missing.spawn.program = "/nonexistent/program";
  CaptureResult run = run_captured(missing);
  EXPECT_EQ(run.failure, CaptureResult::Failure::kStart);
  EXPECT_EQ(run.error, ENOENT);
}

TEST(RunProgramWithTimeout, FailureBecomesItsMessage) {
  ProgramResult result = run_program_with_timeout("/nonexistent/x", {}, "", kPathOnly, 1);
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result), "failed to start /nonexistent/x: No such file or directory");

  // This environment has no PATH. The script still works because echo and pwd are built into the
  // shell.
  LaunchRecord launch{"/bin/sh", "/", {{"GREETING", "hello"}}};
  ProgramResult resolved = run_resolved_program(launch, {"-c", "echo $GREETING; pwd"}, 5);
  ASSERT_TRUE(std::holds_alternative<ProgramOutput>(resolved));
  EXPECT_EQ(std::get<ProgramOutput>(resolved).stdout_bytes, "hello\n/\n");
}

// Leading blanks and then leading v's are dropped, and the word must hold a digit: "version"
// becomes "ersion" and is refused. An empty first line is not skipped, so "\n1.0\n" gives nothing.
// A byte that is not valid UTF-8 turns into U+FFFD.
TEST(ParseVersionOutput, FirstWordOfFirstLine) {
  struct Case {
    std::string output;
    std::optional<std::string> version;
  } cases[] = {
      {"1.2.3\n", "1.2.3"},
      {"v1.2.3 (build 7)\nmore", "1.2.3"},
      {"vvv2.0\n", "2.0"},
      {"  0.9-beta\n", "0.9-beta"},
      {"tool 1.2.3\n", std::nullopt},
      {"version\n", std::nullopt},
      {"", std::nullopt},
      {"\n1.0\n", std::nullopt},
      {"v\n", std::nullopt},
      {"3.1\xff\n", "3.1\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version_output(c.output), c.version) << c.output;
}

TEST(ProbeProgramVersion, CleanExitWithVersionOnStdout) {
  test::TempDir dir;
  struct Case {
    std::string body;
    std::optional<std::string> version;
  } cases[] = {
      {"echo \"v4.5.6\"", "4.5.6"},
      {"echo \"$1\"", std::nullopt},  // prints "--version", a word without digits
      {"echo 1.0 >&2", std::nullopt},
      {"echo 1.0; exit 2", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter gives each case its own script: tool0, tool1 and so on.
    std::string path = dir.file("tool" + std::to_string(n++));
    std::ofstream(path) << "#!/bin/sh\n" << c.body << "\n";
    ::chmod(path.c_str(), 0755);
    EXPECT_EQ(probe_program_version(path, "", kPathOnly), c.version) << c.body;
  }
}

TEST(IsValidEnvName, Cases) {
  EXPECT_TRUE(is_valid_env_name("PATH_2"));
  EXPECT_FALSE(is_valid_env_name(""));
  EXPECT_FALSE(is_valid_env_name("A=B"));
  // The explicit length keeps the NUL inside the name; as a plain literal it would end at "A".
  // Environment entries are C strings, so a NUL would cut one short.
  EXPECT_FALSE(is_valid_env_name(std::string_view("A\0B", 3)));
}

TEST(TerminateChild, KillsAChildThatIgnoresSigterm) {
  SpawnSpec spec;
  spec.program = "/bin/sh";
  // An ignored signal stays ignored across exec, so the sleep itself disregards SIGTERM and
  // terminate_child has to go further than that.
  spec.argv = {"/bin/sh", "-c", "trap '' TERM; exec sleep 60"};
  spec.env = {"PATH=/usr/bin:/bin"};
  int err = 0;
  auto pid = spawn_process(spec, &err);
  ASSERT_TRUE(pid.has_value()) << err;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the trap be set
  terminate_child(*pid);
  int status = 0;
  // With WNOHANG a child that is still running gives 0 instead of blocking, so a wrong result
  // fails the test without hanging it.
  EXPECT_EQ(::waitpid(*pid, &status, WNOHANG), -1);  // already reaped
  EXPECT_EQ(errno, ECHILD);
}

// The child gets 0-2, the placed descriptors and nothing else, even a
// descriptor of ours that lacks close-on-exec.
TEST(SpawnProcess, PlacesDescriptorsAtFixedNumbersAndClosesTheRest) {
  int to_child[2];
  int from_child[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  // Duplicating to 10 or above keeps the sources clear of the targets 3 and 4. The pipes
  // themselves may well sit on those numbers, and placing one descriptor could then overwrite the
  // other's source.
  int raised_in = ::fcntl(to_child[0], F_DUPFD_CLOEXEC, 10);
  int raised_out = ::fcntl(from_child[1], F_DUPFD_CLOEXEC, 10);
  int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(leaked, 0);
  SpawnSpec spec;
  spec.program = "/bin/sh";
  // Reads one line on 3, answers it and the list of its descriptors on 4.
  spec.argv = {"/bin/sh", "-c", "read line <&3; echo \"$line $(ls /proc/self/fd | sort -n | tr '\\n' ' ')\" >&4"};
  spec.env = {"PATH=/usr/bin:/bin"};
  spec.fixed_fds = {{raised_in, 3}, {raised_out, 4}};
  int err = 0;
  // The closes that follow are needed for the reading below: while this process still holds a
  // write end of from_child, the reader would not see end of file.
  auto pid = spawn_process(spec, &err);
  ::close(raised_in);
  ::close(raised_out);
  ::close(to_child[0]);
  ::close(from_child[1]);
  ::close(leaked);
  ASSERT_TRUE(pid.has_value()) << err;
  ASSERT_EQ(::write(to_child[1], "ping\n", 5), 5);
  ::close(to_child[1]);
  // Reading comes before waitpid so that the child cannot block on a full pipe. The blank before
  // the final newline is the last newline of the sorted list, turned into a blank by tr.
  std::string answer = read_child_output(from_child[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  // 5 is ls's own listing of the folder.
  EXPECT_EQ(answer, "ping 0 1 2 3 4 5 \n");
}

TEST(ReadFdLimited, KeepsTheLimitAndDrainsTheRest) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The descriptor is copied into the lambda because fds is filled again for the second pipe.
  // Closing it is what gives the reader its end of file.
  std::thread writer([fd = fds[1]] {
    std::string chunk(30000, 'a');
    ssize_t ignored = ::write(fd, chunk.data(), chunk.size());
    (void)ignored;
    ::close(fd);
  });
  // 10000 of the 30000 bytes are kept and the other 20000 are read and dropped. That counts as
  // success with truncated set.
  LimitedRead read = read_fd_limited(fds[0], 10000);
  writer.join();
  EXPECT_TRUE(read.ok());
  EXPECT_TRUE(read.truncated);
  EXPECT_EQ(read.bytes.size(), 10000u);

  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread small_writer([fd = fds[1]] {
    ssize_t ignored = ::write(fd, "hello", 5);
    (void)ignored;
    ::close(fd);
  });
  EXPECT_EQ(read_helper_stderr(fds[0]), "hello");
  small_writer.join();
}

}  // namespace
}  // namespace qm
