// The terminal methods against real bash and dash on real pseudo-terminals.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "terminal/terminal_create.h"
#include "terminal/terminal_ops.h"
#include "terminal/terminal_output.h"
#include "terminal_fixture.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

// Markers are printed with printf so that the echo of the typed command line
// never matches: "M%sM" X prints "MXM".
std::string marker_command(const std::string& tag, const std::string& expr) {
  // The expression sits in double quotes, so the shell expands it: tag Q with $(pwd) types printf
  // 'Q%sQ\n' "$(pwd)" and prints the folder between two Qs. The last newline submits the line.
  return "printf '" + tag + "%s" + tag + "\\n' \"" + expr + "\"\n";
}

class ShellTest : public TerminalTest, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string shell() const { return GetParam(); }
  std::string shell_path() const { return std::string("/bin/") + GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Shells, ShellTest, ::testing::Values("bash", "dash"));

TEST_P(ShellTest, StartsALoginShellInHomeAtTheDefaultSize) {
  std::string id = create({{"shell", shell()}});
  // A generated id must already be in canonical form, so converting it again changes nothing.
  EXPECT_EQ(terminal::canonical_uuid(id), id);
  ASSERT_TRUE(type(id, marker_command("Q", "$(stty size) $(pwd) $0")).ok());
  // stty prints rows before columns, hence 24 80. A leading dash in $0, as in -bash, is how a
  // shell is told that it is a login shell.
  EXPECT_TRUE(recorder_->wait_output(id, "Q24 80 " + home_.path() + " -" + shell() + "Q"))
      << recorder_->output_text(id);
}

TEST_P(ShellTest, ExitCodesOfStatusesAndSignals) {
  const struct {
    const char* command;
    // A shell ended by a signal is reported as 128 plus the signal number: 128 + 9 gives 137 for
    // KILL and 128 + 1 gives 129 for HUP. A normal exit keeps its own status.
    int code;
  } cases[] = {{"exit 3\n", 3}, {"kill -9 $$\n", 137}, {"kill -HUP $$\n", 129}};
  for (const auto& c : cases) {
    std::string id = create({{"shell", shell()}});
    ASSERT_TRUE(type(id, c.command).ok());
    auto exit = recorder_->wait_exit(id);
    ASSERT_TRUE(exit) << c.command;
    EXPECT_EQ(exit->params["exitCode"], c.code) << c.command;
    EXPECT_EQ(exit->client_id, "client-a");
    // Exited but still registered: the output stays readable until close.
    EXPECT_TRUE(call("terminal/getBuffer", {{"terminalId", id}}).ok());
    // The list holds live terminals only, so the exited one is missing here even though its buffer
    // could still be read just above.
    auto list = call("terminal/list").value()["terminals"];
    for (const auto& entry : list) EXPECT_NE(entry["id"], id);
  }
}

TEST_P(ShellTest, ShellHoldsNoDaemonDescriptorAndDefaultSignals) {
  // A descriptor the daemon leaked without close-on-exec, an ignored SIGPIPE
  // and a blocked signal must none of them reach the shell.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  struct sigaction ignore {}, old_pipe {};
  // Ignored signals and the blocked mask both survive fork and exec, so the shell would inherit
  // them unless they are reset on the way.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  // The terminal is created while the descriptor, the ignored signal and the mask are all in
  // force. They are undone right afterwards so that the rest of the test process is not affected.
  std::string id = create({{"shell", shell()}});

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::close(leaked);

  // ls runs as the shell's child and lists the shell's own descriptors.
  ASSERT_TRUE(type(id, "ls -l /proc/$$/fd > fds.txt; "
                       "grep -E '^Sig(Blk|Ign)' /proc/self/status | tr -d '\\t' | sed 's/^/S</'; "
                       "printf 'END%s\\n' X\n")
                  .ok());
  // The commands run in order, so once the END marker is printed both the listing file and the
  // signal lines are complete.
  ASSERT_TRUE(recorder_->wait_output(id, "ENDX"));
  std::string out = recorder_->output_text(id);
  std::string listing = slurp(home_.file("fds.txt"));
  size_t pos = 0;
  int descriptors = 0;
  while ((pos = listing.find(" -> ", pos)) != std::string::npos) {
    size_t end = listing.find('\n', pos);
    // Each line of the listing ends in " -> target"; the 4 skips the arrow and its spaces, leaving
    // the target alone.
    std::string target = listing.substr(pos + 4, end - pos - 4);
    pos = end;
    ++descriptors;
    // dash keeps a descriptor of its controlling terminal for job control and
    // may open the listing's redirection itself.
    EXPECT_TRUE(target.rfind("/dev/pts/", 0) == 0 || target == "/dev/tty" || target == home_.file("fds.txt"))
        << target;
  }
  // Standard input, output and error must at least be there. Without this check an empty listing
  // would pass the loop unnoticed.
  EXPECT_GE(descriptors, 3);
  // The S< prefix is added by sed, so the echoed command cannot match. The masks are those of
  // grep, a child of the shell, which shows what the shell passes on rather than what it ignores
  // for itself while interactive.
  EXPECT_NE(out.find("S<SigBlk:0000000000000000"), std::string::npos) << out;
  EXPECT_NE(out.find("S<SigIgn:0000000000000000"), std::string::npos) << out;
}

TEST_F(TerminalTest, ShellEnvironmentUnderADaemon) {
  // Overrides the fixture, which unsets this variable, until the end of the test.
  ScopedEnv socket("QUILLMORET_DAEMON_SOCKET_PATH", std::string("/tmp/qm-test.sock"));
  TempDir work;
  // The caller's env may replace TERM and add EXTRA, but the forged terminal id must lose to the
  // real one.
  std::string id = create({{"shell", "bash"},
                           {"cwd", work.path()},
                           {"env", {{"TERM", "vt100"}, {"QUILLMORET_TERMINAL_ID", "forged"}, {"EXTRA", "x y"}}}});
  ASSERT_TRUE(type(id, marker_command("V", "$TERM|$COLORTERM|$QUILLMORET_TERMINAL_ID|$QUILLMORET_SOCKET_PATH|"
                                           "$QUILLMORET_WORKTREE_PATH|$QUILLMORET_REMOTE|$QUILLMORET_DAEMON_VERSION|"
                                           "$TERM_PROGRAM|$QUILLMORET_EXECUTION_CONTEXT_ID|"
                                           "$QUILLMORET_REMOTE_CLIENT_ID|$EXTRA") +
                           // A login shell may rewrite PATH in its profile; what it was given is what counts.
                           "tr '\\0' '\\n' < /proc/$$/environ | grep '^PATH=' | sed 's/^/P</'\n")
                  .ok());
  const std::string bin = home_.path() + "/.quillmoret/bin";
  EXPECT_TRUE(recorder_->wait_output(id, "Vvt100|truecolor|" + id + "|/tmp/qm-test.sock|" + work.path() +
                                             "|1|0.9.61|DEV|remote:test-context|client-a|x yV"))
      << recorder_->output_text(id);
  // /proc/$$/environ shows the environment as it was at exec, before any profile ran. The managed
  // folder must be the first entry, since it follows PATH= directly.
  EXPECT_TRUE(recorder_->wait_output(id, "P<PATH=" + bin + ":")) << recorder_->output_text(id);
  // Creating the terminal also made both folders, private to the user. The mask 07777 drops the
  // file type and keeps the permission and special bits.
  for (const std::string& dir : {home_.path() + "/.quillmoret", bin}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
}

// An existing managed folder is used as long as nobody else can write it.
TEST_F(TerminalTest, ManagedFolderOnPathOnlyWhenOthersCannotWriteIt) {
  ScopedEnv socket("QUILLMORET_DAEMON_SOCKET_PATH", std::string("/tmp/qm-test.sock"));
  const std::string state = home_.path() + "/.quillmoret";
  const std::string bin = state + "/bin";
  // Mode 0755 lets others only read and enter, so the folder is listed; 0775 adds write for the
  // group, so it is left out.
  for (const auto& [mode, listed] : {std::pair{0755u, true}, std::pair{0775u, false}}) {
    ::mkdir(state.c_str(), 0700);
    ::mkdir(bin.c_str(), 0700);
    // The mode is set by chmod because mkdir is subject to the umask, and because in the second
    // round the folder already exists and mkdir leaves its mode alone.
    ASSERT_EQ(::chmod(bin.c_str(), mode), 0);
    std::string id = create({{"shell", "dash"}});
    ASSERT_TRUE(type(id, "tr '\\0' '\\n' < /proc/$$/environ | grep '^PATH=' | sed 's/^/P</'\n" +
                             marker_command("E", "done"))
                    .ok());
    // The marker comes after the PATH line, so once it is seen a missing PATH entry means it was
    // not given, not that it has yet to arrive.
    ASSERT_TRUE(recorder_->wait_output(id, "EdoneE")) << recorder_->output_text(id);
    const bool first = recorder_->output_text(id).find("P<PATH=" + bin + ":") != std::string::npos;
    EXPECT_EQ(first, listed) << std::oct << mode << "\n" << recorder_->output_text(id);
  }
}

TEST_F(TerminalTest, ShellEnvironmentWithoutADaemonSocket) {
  const std::string requested = "0F8FAD5BD9CB469FA16570867728950E";
  // A null env counts as none. The requested id has capitals and no dashes, and is answered in
  // lower case with dashes.
  std::string id = create({{"shell", "dash"}, {"terminalId", requested}, {"env", nullptr}});
  EXPECT_EQ(id, "0f8fad5b-d9cb-469f-a165-70867728950e");
  ASSERT_TRUE(type(id, marker_command("W", "$QUILLMORET_TERMINAL_ID|$TERM_PROGRAM|$QUILLMORET_REMOTE|$TERM")).ok());
  // The shell's variable keeps the id exactly as requested, unlike the answer. With no daemon
  // socket the program and remote variables are empty, which leaves the three bars side by side.
  EXPECT_TRUE(recorder_->wait_output(id, "W" + requested + "|||xterm-256colorW")) << recorder_->output_text(id);
}

TEST_F(TerminalTest, CreateRefusesBadRequests) {
  // This one good terminal is what the first case collides with: the same UUID in another spelling
  // must count as a duplicate.
  std::string id = create({{"shell", "dash"}, {"terminalId", "0F8FAD5B-D9CB-469F-A165-70867728950E"}});
  ASSERT_EQ(id, "0f8fad5b-d9cb-469f-a165-70867728950e");
  const struct {
    Json params;
    int code;
    std::string message;
    // nullopt means that the error must carry no data at all. Strings with a NUL in the table give
    // their length explicitly, or they would end at that byte.
    std::optional<std::string> data;
  } cases[] = {
      {{{"terminalId", "0f8fad5bd9cb469fa16570867728950e"}}, -32003, "Failed to create terminal",
       "Terminal already exists"},
      {{{"terminalId", "terminal-1"}}, -32003, "Failed to create terminal", "Requested terminal ID must be a UUID"},
      {{{"shell", "no-such-shell-xyz"}}, -32003, "Failed to create terminal", "Shell not found: no-such-shell-xyz"},
      {{{"env", {{"A=B", "1"}}}}, -32602, "Invalid terminal env", "invalid env key 'A=B'"},
      {{{"env", {{"", "1"}}}}, -32602, "Invalid terminal env", "invalid env key ''"},
      {{{"env", {{"A", "ok"}, {"N", 3}}}}, -32602, "Invalid terminal env", "env.N must be a string"},
      {{{"env", {{"Z", 3}, {"B=", "x"}}}}, -32602, "Invalid terminal env", "invalid env key 'B='"},
      {{{"env", {{"V", std::string("a\0b", 3)}}}}, -32602, "Invalid terminal env", "env.V contains a NUL byte"},
      {{{"env", "A=B"}}, -32602, "Invalid terminal env", "env must be an object of string values"},
      {{{"cwd", "/no/such/folder"}, {"shell", "dash"}}, -32003, "Failed to create terminal",
       "Failed to start terminal: No such file or directory (os error 2)"},
      // The system would cut these at the NUL and start somewhere else.
      {{{"cwd", std::string("/tmp\0/x", 7)}, {"shell", "dash"}}, -32003, "Failed to create terminal",
       "Terminal cwd contains a NUL byte"},
      {{{"shell", std::string("dash\0x", 6)}}, -32003, "Failed to create terminal",
       "Terminal shell contains a NUL byte"},
      // A present value of the wrong type is refused, not replaced by a default.
      {{{"rows", "30"}}, -32602, "Invalid parameter 'rows': expected a non-negative integer", std::nullopt},
      {{{"pixelHeight", "x"}, {"height", 400}}, -32602,
       "Invalid parameter 'pixelHeight': expected a non-negative integer", std::nullopt},
      {{{"cwd", 5}}, -32602, "Invalid parameter 'cwd': expected a string", std::nullopt},
  };
  for (const auto& c : cases) {
    RpcResult r = call("terminal/create", c.params);
    ASSERT_FALSE(r.ok()) << c.params.dump();
    EXPECT_EQ(r.error().code, c.code) << c.params.dump();
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().data, c.data);
  }
  auto registry = state_->terminals->lock();
  // Only the first terminal is registered, so no refused request left an entry behind.
  EXPECT_EQ(registry->terminals.size(), 1u);
}

TEST_F(TerminalTest, SizesAndShellAsListed) {
  ScopedEnv shell("SHELL", std::string("/bin/dash"));
  // A blank shell falls back to SHELL, 70000 columns are cut to 65535, the largest 16-bit value,
  // and missing rows become 24. width and height stand in for pixelWidth and pixelHeight.
  std::string id = create(Json::parse(R"({"shell":"  ","cols":70000,"width":640,"height":400})"));
  Json list = call("terminal/list").value()["terminals"];
  ASSERT_EQ(list.size(), 1u);
  const Json& entry = list[0];
  EXPECT_EQ(entry["id"], id);
  EXPECT_EQ(entry["shell"], "/bin/dash");
  EXPECT_EQ(entry["cwd"], home_.path());
  EXPECT_EQ(entry["cols"], 65535);
  EXPECT_EQ(entry["rows"], 24);
  EXPECT_EQ(entry["pixelWidth"], 640);
  EXPECT_EQ(entry["pixelHeight"], 400);
  // Null until a write records a sequence number.
  EXPECT_TRUE(entry["lastInputSeq"].is_null());
  EXPECT_TRUE(entry["uptime"].is_number_unsigned());
}

TEST_F(TerminalTest, WriteDeduplicatesByInputSequence) {
  std::string id = create({{"shell", "bash"}});
  // An error is turned into text, so a failed write shows its message in the comparison instead of
  // reading a result that is not there.
  auto ack = [](const RpcResult& r) { return r.ok() ? r.value()["ackSeq"] : Json("error: " + r.error().message); };
  EXPECT_EQ(ack(type(id, "", 0)), nullptr);  // 0 is never above "none"
  EXPECT_EQ(ack(type(id, marker_command("A", "1"), 1)), 1);
  EXPECT_EQ(ack(type(id, marker_command("B", "1"), 1)), 1);  // repeated: not written
  EXPECT_EQ(ack(type(id, "", 5)), 5);                        // empty input still records
  // 4 is below the recorded 5, so the text is dropped, and the answer names the highest number
  // taken so far.
  EXPECT_EQ(ack(type(id, marker_command("C", "1"), 4)), 5);
  // A write without a number skips the check: it reaches the shell, is acknowledged with null and
  // leaves the recorded 5 as it was.
  EXPECT_EQ(ack(type(id, marker_command("D", "1"))), nullptr);
  // Input is handled in order, so once D has printed, anything written for B or C would already
  // show.
  ASSERT_TRUE(recorder_->wait_output(id, "D1D"));
  std::string out = recorder_->output_text(id);
  EXPECT_NE(out.find("A1A"), std::string::npos);
  // The format text is searched for because the terminal echoes whatever is typed, so even a
  // command that never ran would be noticed.
  EXPECT_EQ(out.find("B%s"), std::string::npos) << "a repeated sequence reached the shell";
  EXPECT_EQ(out.find("C%s"), std::string::npos) << "an old sequence reached the shell";
  EXPECT_EQ(call("terminal/list").value()["terminals"][0]["lastInputSeq"], 5);

  RpcResult bad = call("terminal/write", {{"terminalId", id}, {"data", "!!!"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, -32602);
  EXPECT_EQ(bad.error().message, "Invalid base64 data");
  EXPECT_EQ(bad.error().data, "Invalid character");
}

TEST_F(TerminalTest, WriteNotificationReportsFailuresOnStandardError) {
  std::string id = create({{"shell", "dash"}});
  notify_write({{"terminalId", id}, {"data", encode_base64(marker_command("N", "1"))}});
  // Waiting here shows that the notification wrote its data, since it gives no answer of its own.
  EXPECT_TRUE(recorder_->wait_output(id, "N1N"));
  ::testing::internal::CaptureStderr();
  notify_write({{"terminalId", id}, {"data", "!!!"}});
  notify_write({{"terminalId", "unknown"}, {"data", ""}});
  std::string err = ::testing::internal::GetCapturedStderr();
  // Each line joins the error's message and data. For an unknown id both have the same text, so it
  // appears twice.
  EXPECT_EQ(err,
            "terminal/write notification failed: Invalid base64 data: Invalid character\n"
            "terminal/write notification failed: Terminal not found: Terminal not found\n");
}

TEST_F(TerminalTest, UnknownIdsOnEveryMethod) {
  // The codes differ by method: a write gives -32004, resize and close give -32003 with the reason
  // in data, and the two reading methods give -32001 with no data.
  const struct {
    const char* method;
    int code;
    const char* message;
    std::optional<std::string> data;
  } cases[] = {
      {"terminal/write", -32004, "Terminal not found", "Terminal not found"},
      {"terminal/resize", -32003, "Resize failed", "Terminal not found"},
      {"terminal/close", -32003, "Close failed", "Terminal not found"},
      {"terminal/getBuffer", -32001, "Terminal not found", std::nullopt},
      {"terminal/getDelta", -32001, "Terminal not found", std::nullopt},
  };
  for (const auto& c : cases) {
    RpcResult r = call(c.method, {{"terminalId", "0f8fad5b-d9cb-469f-a165-70867728950e"}, {"data", ""}});
    ASSERT_FALSE(r.ok()) << c.method;
    EXPECT_EQ(r.error().code, c.code) << c.method;
    EXPECT_EQ(r.error().message, c.message) << c.method;
    EXPECT_EQ(r.error().data, c.data) << c.method;
  }
  EXPECT_EQ(call("terminal/list").value(), Json::parse(R"({"terminals":[]})"));
}

TEST_F(TerminalTest, ResizeEchoesTheRequestAndReachesTheShell) {
  std::string id = create({{"shell", "bash"}});
  // Zero is accepted as a size and returned unchanged, not replaced by the default; the shell then
  // sees 0 0 as well.
  RpcResult zero = call("terminal/resize", {{"terminalId", id}, {"cols", 0}, {"rows", 0}});
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero.value(), Json::parse(R"({"cols":0,"rows":0,"pixelWidth":0,"pixelHeight":0,"generation":null})"));
  ASSERT_TRUE(type(id, marker_command("Z", "$(stty size)")).ok());
  EXPECT_TRUE(recorder_->wait_output(id, "Z0 0Z")) << recorder_->output_text(id);

  // A size that does not change raises no SIGWINCH of its own, so the one the
  // foreground program sees is the forced one.
  ASSERT_TRUE(type(id, "dash -c 'trap \"printf WIN%sCH X; exit 0\" WINCH; printf READY%s X; "
                       "while :; do sleep 0.05; done'\n")
                  .ok());
  // READY is printed after the trap is set, so the signal cannot come too early. The sleeps are
  // short because a shell runs a trap only once its current command has ended.
  ASSERT_TRUE(recorder_->wait_output(id, "READYX"));
  // The size is still 0 by 0, so only forceSignal can cause the signal. The trap then exits the
  // inner dash, which gives the prompt back to bash for the next command.
  RpcResult forced = call("terminal/resize", Json::parse(R"({"cols":0,"rows":0,"generation":7,"forceSignal":true,
      "terminalId":")" + id + "\"}"));
  ASSERT_TRUE(forced.ok());
  EXPECT_EQ(forced.value()["generation"], 7);
  EXPECT_TRUE(recorder_->wait_output(id, "WINXCH")) << recorder_->output_text(id);

  // Either name works for each pixel size, and the two may be mixed: width gives the 800 and
  // pixelHeight the 600.
  RpcResult sized = call("terminal/resize", Json::parse(R"({"cols":120,"rows":40,"width":800,"pixelHeight":600,
      "terminalId":")" + id + "\"}"));
  ASSERT_TRUE(sized.ok());
  EXPECT_EQ(sized.value(),
            Json::parse(R"({"cols":120,"rows":40,"pixelWidth":800,"pixelHeight":600,"generation":null})"));
  ASSERT_TRUE(type(id, marker_command("Y", "$(stty size)")).ok());
  // Rows come first in stty's output, so 120 columns by 40 rows reads 40 120.
  EXPECT_TRUE(recorder_->wait_output(id, "Y40 120Y"));
  Json entry = call("terminal/list").value()["terminals"][0];
  EXPECT_EQ(entry["cols"], 120);
  EXPECT_EQ(entry["pixelWidth"], 800);
}

TEST_F(TerminalTest, ListShowsOnlyTheCallersLiveTerminals) {
  std::string a1 = create({{"shell", "dash"}}, "client-a");
  std::string a2 = create({{"shell", "dash"}}, "client-a");
  std::string b1 = create({{"shell", "dash"}}, "client-b");
  auto ids = [&](const std::string& client) {
    std::set<std::string> out;
    Json list = call("terminal/list", Json::object(), client).value()["terminals"];
    for (const auto& e : list) out.insert(e["id"]);
    return out;
  };
  EXPECT_EQ(ids("client-a"), (std::set<std::string>{a1, a2}));
  EXPECT_EQ(ids("client-b"), (std::set<std::string>{b1}));
  ASSERT_TRUE(type(a2, "exit 0\n").ok());
  ASSERT_TRUE(recorder_->wait_exit(a2));
  // The exit drops a2 from its owner's list without a close.
  EXPECT_EQ(ids("client-a"), (std::set<std::string>{a1}));
  // The live count spans all clients: a1 and b1 remain.
  EXPECT_EQ(state_->terminals->live_terminal_count(), 2u);
  auto registry = state_->terminals->lock();
  EXPECT_EQ(terminal::terminal_owner_client(*registry, b1), "client-b");
  // An exited terminal has no owner to report, just like an id that was never known.
  EXPECT_EQ(terminal::terminal_owner_client(*registry, a2), std::nullopt);
  EXPECT_EQ(terminal::terminal_owner_client(*registry, "nope"), std::nullopt);
}

TEST_F(TerminalTest, OutputIsNumberedKeptAndSentToTheOwner) {
  std::string id = create({{"shell", "bash"}}, "client-b");
  ASSERT_TRUE(type(id, marker_command("O", "1"), std::nullopt, "client-a").ok());  // any client may type
  // One unbroken run of 300000 bytes is more than four chunks of the largest size checked below,
  // 65535 + 8192 = 73727, so it must arrive in at least five.
  ASSERT_TRUE(type(id, "head -c 300000 /dev/zero | tr '\\0' a; printf 'DO%sNE\\n' X\n").ok());
  ASSERT_TRUE(recorder_->wait_output(id, "DOXNE"));
  ASSERT_TRUE(type(id, "exit 0\n").ok());
  // The comparisons below need the output to be complete, so the shell is ended and its exit
  // awaited first.
  ASSERT_TRUE(recorder_->wait_exit(id));

  auto outputs = recorder_->outputs(id);
  std::string all;
  for (size_t i = 0; i < outputs.size(); ++i) {
    EXPECT_EQ(outputs[i].client_id, "client-b");
    // Numbering starts at 1 and has no gaps, so the first notification carries 1, the second 2 and
    // so on.
    EXPECT_EQ(outputs[i].params["sequence"], i + 1);
    std::string bytes = *decode_base64(outputs[i].params["data"].get<std::string>());
    EXPECT_LE(bytes.size(), 65535u + 8192u);
    all += bytes;
  }
  EXPECT_NE(all.find(std::string(300000, 'a')), std::string::npos);
  // Nothing has been dropped at this size, so the buffer equals all the notified bytes joined
  // together.
  EXPECT_EQ(*decode_base64(call("terminal/getBuffer", {{"terminalId", id}}).value()["data"].get<std::string>()), all);

  Json delta = call("terminal/getDelta", {{"terminalId", id}}).value();
  EXPECT_EQ(delta["baseSeq"], 1);
  EXPECT_EQ(delta["latestSeq"], outputs.size());
  EXPECT_EQ(delta["wrapped"], false);
  ASSERT_EQ(delta["chunks"].size(), outputs.size());
  for (size_t i = 0; i < outputs.size(); ++i) {
    EXPECT_EQ(delta["chunks"][i]["sequence"], outputs[i].params["sequence"]);
    EXPECT_EQ(delta["chunks"][i]["data"], outputs[i].params["data"]);
  }
  // sinceSeq is exclusive: with 6 chunks, asking since 5 gives only chunk 6.
  Json tail = call("terminal/getDelta", {{"terminalId", id}, {"sinceSeq", outputs.size() - 1}}).value();
  ASSERT_EQ(tail["chunks"].size(), 1u);
  EXPECT_EQ(tail["chunks"][0]["sequence"], outputs.size());
}

TEST_F(TerminalTest, SmallOutputLimitDropsChunksButStillNotifies) {
  // Sets a limit of 4 bytes; the leading plus sign must be accepted as part of the number.
  ScopedEnv limit("QUILLMORET_TERMINAL_OUTPUT_BUFFER_BYTES", std::string("+4"));
  std::string id = create({{"shell", "dash"}});
  // Two commands, the second typed only once the first has answered, so the
  // output comes as at least two chunks however slowly the reader runs.
  ASSERT_TRUE(type(id, marker_command("K", "1")).ok());
  ASSERT_TRUE(recorder_->wait_output(id, "K1K"));
  ASSERT_TRUE(type(id, marker_command("L", "12345678")).ok());
  ASSERT_TRUE(recorder_->wait_output(id, "L12345678L"));
  // Wait for the output to go quiet (the prompt follows the marker): the
  // buffer is read between two deltas that agree, so no chunk came between.
  Json delta;
  std::string buffer;
  ASSERT_TRUE(eventually([&] {
    delta = call("terminal/getDelta", {{"terminalId", id}, {"sinceSeq", 1}}).value();
    buffer = *decode_base64(call("terminal/getBuffer", {{"terminalId", id}}).value()["data"].get<std::string>());
    const Json again = call("terminal/getDelta", {{"terminalId", id}, {"sinceSeq", 1}}).value();
    // The recorder must have caught up too, so that every chunk the terminal counted was also
    // notified, dropped or not.
    return again["latestSeq"] == delta["latestSeq"] && delta["latestSeq"] == recorder_->outputs(id).size();
  }));
  uint64_t latest = delta["latestSeq"];
  EXPECT_GE(latest, 2u);
  uint64_t retained = 0;
  for (const auto& c : delta["chunks"]) retained += decode_base64(c["data"].get<std::string>())->size();
  EXPECT_LE(retained, 4u);
  EXPECT_EQ(delta["wrapped"], true);  // chunk 1 is long gone
  EXPECT_EQ(buffer.size(), retained);
  // When even the newest chunk is larger than the limit nothing is retained, and baseSeq names the
  // next chunk to come: with latest at 5 it is 6.
  if (delta["chunks"].empty()) {
    EXPECT_EQ(delta["baseSeq"], latest + 1);
  }
}

TEST_F(TerminalTest, AFloodThroughASmallRetainedOutputKeepsEveryChunksBytes) {
  // A limit of a few rounds: during the flood the retained output lets go of
  // about a round for each round read, and the buffers it lets go may be read
  // into again, unless something still holds them.
  ScopedEnv limit("QUILLMORET_TERMINAL_OUTPUT_BUFFER_BYTES", std::string("300000"));
  std::string id = create({{"shell", "dash"}});
  ASSERT_TRUE(type(id, marker_command("F", "1")).ok());
  ASSERT_TRUE(recorder_->wait_output(id, "F1F"));
  // Meanwhile the newest chunk is taken again and again, as a delta does,
  // and held to the end.
  std::vector<terminal::OutputChunk> held;
  // Shared with the holder thread, hence atomic. held itself needs no lock, as only that thread
  // touches it until the join.
  std::atomic<bool> flooding{true};
  std::thread holder([&] {
    while (flooding) {
      {
        // The inner block releases the registry before the sleep, so the holder does not keep it
        // locked between looks.
        auto registry = state_->terminals->lock();
        auto delta = terminal::read_terminal_delta(*registry, id, 0);
        if (delta && !delta->chunks.empty()) held.push_back(delta->chunks.back());
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  // With line endings this prints about 12.4 million bytes, some 41 times the limit, so retained
  // chunks are let go many times over.
  constexpr int kLines = 1500000;
  ASSERT_TRUE(type(id, "seq 1 " + std::to_string(kLines) + "; exit\n").ok());
  // The result is kept and asserted only after the join, because leaving the test with a joinable
  // thread would terminate the whole program.
  const bool exited = recorder_->wait_exit(id, 120s).has_value();
  flooding = false;
  holder.join();
  ASSERT_TRUE(exited);

  std::map<uint64_t, std::string> sent;
  std::string all;
  for (const auto& n : recorder_->outputs(id)) {
    std::string bytes = *decode_base64(n.params["data"].get<std::string>());
    // The bytes are appended before the next line moves them into the map.
    all += bytes;
    sent[n.params["sequence"].get<uint64_t>()] = std::move(bytes);
  }
  std::string lines;
  // The terminal turns each newline of the output into a carriage return and a newline.
  for (int i = 1; i <= kLines; ++i) lines += std::to_string(i) + "\r\n";
  EXPECT_NE(all.find(lines), std::string::npos) << "the flood did not arrive as it was printed";
  // Makes sure that enough chunks were held for the comparison below to mean something.
  EXPECT_GT(held.size(), 10u);
  for (const auto& chunk : held) {
    // The map has the bytes as they were when the sink was called. A buffer reused while still
    // held would now differ from them.
    ASSERT_EQ(*chunk.bytes, sent[chunk.sequence]) << "held chunk " << chunk.sequence << " was written over";
  }
  const std::string retained =
      *decode_base64(call("terminal/getBuffer", {{"terminalId", id}}).value()["data"].get<std::string>());
  EXPECT_LE(retained.size(), 300000u);
  // Only the oldest output may be dropped, so what is retained must be the very end of what was
  // sent.
  EXPECT_TRUE(all.ends_with(retained));
}

TEST_F(TerminalTest, CloseHangsUpAndForgetsTheTerminal) {
  std::string id = create({{"shell", "bash"}});
  ASSERT_TRUE(type(id, marker_command("U", "p")).ok());
  ASSERT_TRUE(recorder_->wait_output(id, "UpU"));  // bash is up
  ASSERT_TRUE(call("terminal/close", {{"terminalId", id}}).ok());
  auto exit = recorder_->wait_exit(id);
  ASSERT_TRUE(exit);
  // 129 is 128 plus HUP, so the shell ended from the hang-up itself and no stronger signal was
  // needed.
  EXPECT_EQ(exit->params["exitCode"], 129);
  // Unlike an exit, a close removes the entry, so a second close and a read both find no terminal.
  RpcResult again = call("terminal/close", {{"terminalId", id}});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "Close failed");
  EXPECT_EQ(again.error().data, "Terminal not found");
  EXPECT_EQ(call("terminal/getBuffer", {{"terminalId", id}}).error().code, -32001);
}

TEST_P(ShellTest, CloseKillsAShellThatIgnoresHangUp) {
  std::string id = create({{"shell", shell()}});
  ASSERT_TRUE(type(id, "trap '' HUP; " + marker_command("T", "1")).ok());
  // The marker is on the same line as the trap and after it, so seeing it proves that the shell
  // already ignores HUP.
  ASSERT_TRUE(recorder_->wait_output(id, "T1T"));
  ASSERT_TRUE(call("terminal/close", {{"terminalId", id}}).ok());
  auto exit = recorder_->wait_exit(id, 15s);
  ASSERT_TRUE(exit);
  // 137 is 128 plus KILL: the close went on to the signal that cannot be ignored.
  EXPECT_EQ(exit->params["exitCode"], 137);
}

TEST_F(TerminalTest, CommandTerminalsRunTheirCommandThroughTheSameCode) {
  terminal::TerminalLaunch launch;
  launch.shell = "dash";
  launch.cols = 120;
  launch.rows = 32;
  launch.owner_client_id = "scheduler";
  launch.command = "printf 'CMD%sCMD\\n' \"$(stty size)\"; exit 7";
  std::string id;
  {
    auto registry = state_->terminals->lock();
    // Creation goes straight to the registry instead of through a method, so a failure comes back
    // as plain text rather than as an RPC error.
    auto created = terminal::create_terminal(*registry, launch);
    ASSERT_TRUE(created.ok()) << created.error();
    id = created.value();
  }
  EXPECT_TRUE(recorder_->wait_output(id, "CMD32 120CMD")) << recorder_->output_text(id);
  auto exit = recorder_->wait_exit(id);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->params["exitCode"], 7);
  // The owner named in the launch receives the notifications, though no client of that name made a
  // call.
  EXPECT_EQ(exit->client_id, "scheduler");

  // The length of 8 counts the NUL, which a plain literal would have ended at. The command is
  // refused, not cut to "echo a".
  launch.command = std::string("echo a\0b", 8);
  auto registry = state_->terminals->lock();
  auto refused = terminal::create_terminal(*registry, launch);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Terminal command contains a NUL byte");
}

TEST_F(TerminalTest, HangingUpAllTerminalsKeepsThemRegistered) {
  std::string a = create({{"shell", "dash"}});
  std::string b = create({{"shell", "bash"}});
  {
    auto registry = state_->terminals->lock();
    terminal::hang_up_all_terminals(*registry);
  }
  for (const auto& id : {a, b}) {
    auto exit = recorder_->wait_exit(id);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->params["exitCode"], 129);
    // Hanging up ends the shells but keeps their entries, so the output can still be fetched,
    // unlike after a close.
    EXPECT_TRUE(call("terminal/getDelta", {{"terminalId", id}}).ok());
  }
}

TEST_F(TerminalTest, HandOverMovesInputToTheNewOwner) {
  TempDir work;
  std::string id = create({{"shell", "dash"}, {"cwd", work.path()}});
  // Records 40 as the last input sequence under the first owner, for the check at the end of the
  // test.
  ASSERT_TRUE(type(id, "", 40).ok());
  {
    auto registry = state_->terminals->lock();
    EXPECT_EQ(terminal::hand_over_shared_terminal(*registry, id, "/somewhere/else", "client-b"),
              std::optional<std::string>(terminal::kSharedTerminalMoved));
    // A trailing slash still names the same folder, and nullopt means that the hand-over took
    // place. The refused attempt before it changed nothing that would stop this one.
    EXPECT_EQ(terminal::hand_over_shared_terminal(*registry, id, work.path() + "/", "client-b"), std::nullopt);
  }
  // Before a hand-over any client may type; afterwards the former owner is turned away.
  RpcResult old_owner = type(id, "x", std::nullopt, "client-a");
  ASSERT_FALSE(old_owner.ok());
  EXPECT_EQ(old_owner.error().message, "Write failed");
  EXPECT_EQ(old_owner.error().data, terminal::kSharedTerminalElsewhere);
  // The new owner's numbering starts afresh: 1 would be dropped as old if the 40 recorded before
  // were still in force.
  RpcResult new_owner = type(id, "", 1, "client-b");
  ASSERT_TRUE(new_owner.ok());
  EXPECT_EQ(new_owner.value()["ackSeq"], 1);
}

}  // namespace
}  // namespace qm::test
