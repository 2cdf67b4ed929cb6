// Terminals started with a command answer their programs' terminal queries;
// interactive terminals pass the same bytes through untouched. Also the
// listening ports of a client's terminals.
#include <gtest/gtest.h>

#include "terminal/terminal_create.h"
#include "terminal_fixture.h"

namespace qm::test {
namespace {

// Calls create_terminal directly with client-a as the owner; the tests then follow the output
// through recorder_.
class CommandTerminalTest : public TerminalTest {
 protected:
  // The registry lock ends with the return, so it is free again before a test resizes the terminal
  // or waits for output. A failed create is recorded as a test failure and gives an empty id.
  std::string start_command(const std::string& command, uint16_t cols = 120, uint16_t rows = 32) {
    terminal::TerminalLaunch launch;
    launch.shell = "/bin/sh";
    launch.cwd = home_.path();
    launch.owner_client_id = "client-a";
    launch.command = command;
    launch.cols = cols;
    launch.rows = rows;
    auto registry = state_->terminals->lock();
    auto created = terminal::create_terminal(*registry, launch);
    EXPECT_TRUE(created.ok()) << created.error();
    return created.ok() ? created.value() : std::string();
  }
};

// Sends `query` with the terminal in raw mode, then reads `n` bytes of its
// input and prints them as hex.
std::string ask(const std::string& query, int n) {
  // The reply ends in no newline, so in line mode head would never receive it. The count must be
  // the exact reply length: head keeps waiting if it is too large and cuts the reply if it is too
  // small. The query is printf's format inside single quotes, so it may hold octal escapes but no
  // quote.
  return "stty -icanon -echo min 1; printf '" + query + "'; head -c " + std::to_string(n) +
         " | od -An -tx1 | tr -d ' \\n'; echo :END";
}

TEST_F(CommandTerminalTest, CursorReportReachesTheProgramAndTheQueryIsNotShown) {
  // Moving the cursor first makes the answer carry row 5, column 10 and not a default position.
  // ESC [ 5 ; 1 0 R is 7 bytes.
  const std::string id = start_command(ask("\\033[5;10H\\033[6n", 7));
  ASSERT_TRUE(recorder_->wait_output(id, ":END")) << recorder_->output_text(id);
  const std::string out = recorder_->output_text(id);
  EXPECT_NE(out.find("1b5b353b313052"), std::string::npos) << out;  // ESC [ 5 ; 1 0 R
  EXPECT_EQ(out.find("\x1b[6n"), std::string::npos);
  EXPECT_NE(out.find("\x1b[5;10H"), std::string::npos);
}

TEST_F(CommandTerminalTest, WindowSizeFollowsResize) {
  // The sleep lets the resize land before the query runs. The old size would answer 8;32;120, also
  // 11 bytes, so a stale reply fails on its digits and does not hang.
  const std::string id = start_command("sleep 1; " + ask("\\033[18t", 11), 120, 32);
  ASSERT_TRUE(call("terminal/resize", {{"terminalId", id}, {"cols", 100}, {"rows", 40}}).ok());
  ASSERT_TRUE(recorder_->wait_output(id, ":END")) << recorder_->output_text(id);
  // ESC [ 8 ; 4 0 ; 1 0 0 t
  EXPECT_NE(recorder_->output_text(id).find("1b5b383b34303b31303074"), std::string::npos)
      << recorder_->output_text(id);
}

TEST_F(CommandTerminalTest, InteractiveTerminalPassesQueriesThrough) {
  const std::string id = create({{"shell", "sh"}});
  // The echoed command line holds DONE-$((1+1)), so DONE-2 can come from the executed command but
  // not from the typing.
  ASSERT_TRUE(type(id, "printf 'Q\\033[6nQ'; echo; echo DONE-$((1+1))\n").ok());
  ASSERT_TRUE(recorder_->wait_output(id, "DONE-2")) << recorder_->output_text(id);
  EXPECT_NE(recorder_->output_text(id).find("Q\x1b[6nQ"), std::string::npos);
}

TEST_F(CommandTerminalTest, ListeningPortsOfTheCallersTerminals) {
  EXPECT_EQ(call("terminal/listeningPorts", {}, "client-without-terminals").value(), (Json{{"ports", Json::array()}}));
  const std::string id = create({{"shell", "sh"}});
  ASSERT_TRUE(type(id,
                   "python3 -c 'import socket,time\n"
                   "s=socket.socket(); s.bind((\"127.0.0.1\",0)); s.listen(1)\n"
                   "print(\"PORT=%d=\" % s.getsockname()[1], flush=True); time.sleep(60)'\n")
                  .ok());
  ASSERT_TRUE(recorder_->wait_output(id, "=\r\n")) << recorder_->output_text(id);
  const std::string out = recorder_->output_text(id);
  // The echoed Python source holds PORT=%d= as well, so the last match is taken; stoi stops at the
  // = after the digits.
  const auto at = out.rfind("PORT=");
  ASSERT_NE(at, std::string::npos);
  const int port = std::stoi(out.substr(at + 5));
  RpcResult r = call("terminal/listeningPorts");
  ASSERT_TRUE(r.ok()) << r.error().message << ": " << r.error().data.value_or("");
  bool found = false;
  for (const auto& p : r.value()["ports"]) {
    if (p["port"] == port) {
      found = true;
      EXPECT_EQ(p["terminalId"], id);
      EXPECT_EQ(p["address"], "127.0.0.1");
      EXPECT_EQ(p["processName"], "python3");
      EXPECT_GT(p["pid"].get<int>(), 0);
    }
  }
  EXPECT_TRUE(found) << r.value().dump();
  EXPECT_EQ(call("terminal/listeningPorts", {}, "client-b").value(), (Json{{"ports", Json::array()}}));
}

}  // namespace
}  // namespace qm::test
