/*
 * Checks how processes are listed and identified, and how helper commands are run. Fixed stat and
 * ps lines and a fixture directory cover the parsing; the test process itself then serves as a
 * known entry in the live table. A process is identified by pid, group and start marker together.
 * Functions that may fail return either a table or an error string, so a std::get of the wrong
 * kind throws and fails the test.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/test_client.h"
#include "terminal/process_table.h"

namespace qm::terminal {
namespace {

// The start time must land in field 22, where the parser takes the start marker: six fields are
// written first, then fifteen zeros.
std::string stat_line(int pid, const std::string& name, int ppid, int pgid, int sid, const std::string& start) {
  std::string s = std::to_string(pid) + " (" + name + ") S " + std::to_string(ppid) + " " + std::to_string(pgid) +
                  " " + std::to_string(sid);
  // Fields 7..21, then the start time (field 22), then a few more.
  for (int i = 7; i <= 21; ++i) s += " 0";
  return s + " " + start + " 0 0\n";
}

TEST(ProcStat, NamesWithParenthesesAndBlanksAndPidMismatch) {
  // The name itself holds a closing parenthesis, so it must be taken up to the last one in the
  // line.
  auto e = parse_proc_stat(42, stat_line(42, "we (ird) name", 1, 42, 40, "12345"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "we (ird) name");
  EXPECT_EQ(e->ppid, 1);
  EXPECT_EQ(e->pgid, 42);
  EXPECT_EQ(e->sid, 40);
  EXPECT_EQ(e->start_marker, "12345");
  EXPECT_FALSE(parse_proc_stat(43, stat_line(42, "x", 1, 1, 1, "1")));
  EXPECT_FALSE(parse_proc_stat(42, "42 (short) S 1 2 3\n"));
}

TEST(ProcScan, FixtureTreeAndCommOverride) {
  test::TempDir proc;
  auto add = [&](int pid, const std::string& stat, const std::string& comm) {
    std::filesystem::create_directory(proc.file(std::to_string(pid)));
    std::ofstream(proc.file(std::to_string(pid) + "/stat")) << stat;
    if (!comm.empty()) std::ofstream(proc.file(std::to_string(pid) + "/comm")) << comm;
  };
  add(10, stat_line(10, "bash", 1, 10, 10, "100"), "bash\n");
  add(11, stat_line(11, "node", 10, 11, 10, "200"), "  \n");
  // Directory 12 holds a stat line for pid 99. The mismatch drops the entry, which leaves two
  // processes in the table.
  add(12, stat_line(99, "liar", 10, 12, 10, "300"), "");
  std::filesystem::create_directory(proc.file("self-not-a-pid"));
  auto table = std::get<ProcessTable>(scan_proc_processes(proc.path()));
  ASSERT_EQ(table.size(), 2u);
  // Directory order is unspecified, so the table is sorted before it is indexed.
  std::sort(table.begin(), table.end(), [](auto& a, auto& b) { return a.pid < b.pid; });
  EXPECT_EQ(table[0].name, "bash");
  EXPECT_EQ(table[1].name, "node");  // blank comm keeps the stat name
  EXPECT_NE(std::get<std::string>(scan_proc_processes(proc.file("missing"))).find("failed to read /proc: "),
            std::string::npos);
}

TEST(PsLine, Parsing) {
  const pid_t me = ::getpid();
  // A ps line carries pid, parent and group but no session. The expected session is that of a live
  // process, hence the test's own pid.
  const std::string prefix = std::to_string(me) + " 1 " + std::to_string(::getpgrp());
  // The double blank before the day collapses to one in the marker. The name is what follows the
  // last slash of the whole command, blanks included.
  auto e = parse_ps_line(prefix + " Mon Dec  7 09:05:03 2026 /usr/bin/my prog");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->start_marker, "Mon Dec 7 09:05:03 2026");
  EXPECT_EQ(e->name, "my prog");
  EXPECT_EQ(e->sid, ::getsid(0));
  EXPECT_FALSE(parse_ps_line(prefix + " Mon Dec 7 09:05:03 2026"));  // eight words: no command
  auto kthread = parse_ps_line(prefix + " Mon Dec 7 09:05:03 2026 kworker/0:1");
  ASSERT_TRUE(kthread);
  EXPECT_EQ(kthread->name, "0:1");
  EXPECT_FALSE(parse_ps_line("x 1 1 a b c d e f"));
}

TEST(CommandBasename, Cases) {
  EXPECT_EQ(command_basename("/usr/local/bin/node"), "node");
  EXPECT_EQ(command_basename("'\"/opt/x/claude\"'"), "claude");
  EXPECT_EQ(command_basename("codex"), "codex");
  // Nothing follows the last slash here, so the text comes back whole and not as an empty name.
  EXPECT_EQ(command_basename("/trailing/"), "/trailing/");
}

TEST(ProcessTable, LiveTableHasThisProcessAndIdentityChecks) {
  auto table = std::get<ProcessTable>(take_process_table());
  const ProcessEntry* me = nullptr;
  for (auto& e : table) {
    if (e.pid == ::getpid()) me = &e;
  }
  ASSERT_NE(me, nullptr);
  EXPECT_TRUE(process_identity_exists(me->pid, me->pgid, me->start_marker));
  // The same pid and group with another start marker is a different process, which guards against
  // a reused pid.
  EXPECT_FALSE(process_identity_exists(me->pid, me->pgid, me->start_marker + "0"));
  EXPECT_FALSE(process_identity_exists(me->pid, me->pgid + 1, me->start_marker));
  auto ps = list_processes_with_ps();
  ASSERT_TRUE(std::holds_alternative<ProcessTable>(ps)) << std::get<std::string>(ps);
  auto started = read_process_start_time(me->pid, me->pgid, me->start_marker);
  ASSERT_TRUE(started);
  // The start time is in milliseconds since the epoch, so the current seconds are multiplied by
  // 1000.
  EXPECT_LE(*started, static_cast<int64_t>(::time(nullptr)) * 1000);
  EXPECT_FALSE(read_process_start_time(me->pid, me->pgid, "0"));
}

TEST(RunCommandCapture, OutputStatusTimeoutAndStartFailure) {
  // Exit code 3 still gives a value: a command that ran is no error, and the caller must read the
  // raw wait status. The two output streams are kept apart.
  auto ok = run_command_capture({"/bin/sh", {"-c", "echo out; echo err >&2; echo $QM_X; exit 3"}, {{"QM_X", "set"}}})
                .value();
  EXPECT_EQ(ok.stdout_bytes, "out\nset\n");
  EXPECT_EQ(ok.stderr_bytes, "err\n");
  EXPECT_TRUE(WIFEXITED(ok.wait_status));
  EXPECT_EQ(WEXITSTATUS(ok.wait_status), 3);
  // stdin is the null device, never the server's own input.
  auto in = run_command_capture({"/bin/sh", {"-c", "cat; echo done"}, {}}).value();
  EXPECT_EQ(in.stdout_bytes, "done\n");
  // The limit of 1000 ms applies without being asked for, and running into it is an error, unlike
  // a nonzero exit.
  EXPECT_EQ(run_command_capture({"/bin/sleep", {"5"}, {}}).error().message, "command timed out after 1000 ms");
  EXPECT_FALSE(run_command_capture({"/nonexistent/prog", {}, {}}).error().message.empty());
}

}  // namespace
}  // namespace qm::terminal
