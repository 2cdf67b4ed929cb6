// `dev computer mcp` fed raw lines: what an MCP client library never sends
// (null ids, stray messages, blank, over-long and broken lines) and the
// answers of every method without a daemon behind it.
#include <unistd.h>

#include <gtest/gtest.h>

#include "computer_host/command.h"
#include "support/fake_daemon.h"
#include "support/test_client.h"

namespace qm::test {
namespace {

// Every test writes its whole input to one `dev computer mcp` process and compares what that
// process printed by the time it ended. Input lines are built with `request` and `ping_of_size`,
// and expected answers with `result_line` and `tool_failure`, mostly as exact bytes, so key order
// counts. The socket path in the environment leads to no daemon, so a tool call that needs one
// fails with a known text. The limit here is the longest line that is served, in bytes and without
// its line ending.
constexpr size_t kLimit = 1048576;

class McpLines : public ::testing::Test {
 protected:
  // `serve` starts the binary through this link, so the link must exist before any test body runs.
  void SetUp() override { ASSERT_EQ(::symlink(binary_path().c_str(), dev_.c_str()), 0); }

  // The end of the input is what stops a healthy server, which then exits with 0; the minute
  // bounds a server that hangs.
  ProgramRun serve(const std::string& input) {
    return run_program_once({dev_, "computer", "mcp"},
                            test_environment(dir_.path(), {"QUILLMORET_SOCKET_PATH=" + dir_.file("none.sock")}),
                            input, std::chrono::seconds(60));
  }

  // Must stay above `dev_`: members are initialised in the order of declaration, and `dev_` is a
  // path inside this folder.
  TempDir dir_{"qmcp"};
  std::string dev_ = dir_.file("dev");
};

// Null params are left out, but a null id is written as `"id":null`, which makes the line a
// request that gets an answer. OrderedJson keeps the keys in the order set here.
std::string request(const Json& id, const std::string& method, const Json& params = nullptr) {
  OrderedJson r;
  r["jsonrpc"] = "2.0";
  r["id"] = id;
  r["method"] = method;
  if (!params.is_null()) r["params"] = params;
  return dump_json(r) + "\n";
}

// A ping of exactly `size` bytes (before its line ending), padded in params.
std::string ping_of_size(size_t size) {
  // With an empty pad the line is 60 bytes long, so the limit of 1048576 takes 1048516 padding
  // characters. `size` must not be below 60, or the unsigned subtraction wraps.
  std::string line = request(7, "ping", Json{{"pad", ""}});
  line.pop_back();
  const size_t pad = size - line.size();
  // The line ends in `"}}`, so three characters from the end is the place between the quotes of
  // `pad`.
  return line.insert(line.size() - 3, std::string(pad, 'x'));
}

// Returns complete lines without their line feeds. For "a\nb" it returns only "a" and fails the
// check, since `start` is 2 and the size 3.
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(out.substr(start, nl - start));
  }
  EXPECT_EQ(start, out.size()) << "output ends inside a line";
  return lines;
}

// The id is JSON text, so a string id must bring its own quotes.
std::string result_line(const std::string& id_json, const std::string& result_json) {
  return R"({"jsonrpc":"2.0","id":)" + id_json + R"(,"result":)" + result_json + "}";
}

// The text is pasted in without escaping, so it must hold no quotes or backslashes.
std::string tool_failure(const std::string& id_json, const std::string& text) {
  return result_line(id_json, R"({"content":[{"text":")" + text + R"(","type":"text"}],"isError":true})");
}

TEST_F(McpLines, EveryMethodAnswersAndStrayMessagesGetNothing) {
  const std::string init_result = R"({"capabilities":{"tools":{}},"protocolVersion":"@","serverInfo":)"
                                  R"({"name":"quillmoret-computer","version":"0.9.61"}})";
  // Puts a protocol version in the place of the `@`.
  auto init = [&](const std::string& v) { return init_result.substr(0, init_result.find("@")) + v +
                                                 init_result.substr(init_result.find("@") + 1); };
  std::string input;
  std::vector<std::string> expected;
  // A version from this list is echoed back. It also serves as the id, which shows that string ids
  // return unchanged.
  for (const char* v : {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"}) {
    input += request(v, "initialize", Json{{"protocolVersion", v}});
    expected.push_back(result_line(std::string("\"") + v + "\"", init(v)));
  }
  // An unlisted version, like a missing one below, is answered with the newest of the list.
  input += request(1, "initialize", Json{{"protocolVersion", "2024-10-07"}});
  expected.push_back(result_line("1", init("2025-11-25")));
  input += request(2, "initialize");
  expected.push_back(result_line("2", init("2025-11-25")));
  // No id: a notification, and messages that are no objects.
  input += R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n" "[1,2]\n" "5\n" "\"x\"\n";
  input += request(nullptr, "ping");
  expected.push_back(result_line("null", "{}"));
  input += "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}\r\n";
  expected.push_back(result_line("3", "{}"));
  input += request(4, "resources/list");
  expected.push_back(R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Unknown method"}})");
  input += R"({"id":5})" "\n" R"({"id":6,"method":7})" "\n";
  expected.push_back(R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Unknown method"}})");
  expected.push_back(R"({"jsonrpc":"2.0","id":6,"error":{"code":-32601,"message":"Unknown method"}})");
  // Tool failures are results, not JSON-RPC errors.
  input += request(8, "tools/call", Json{{"name", "screen"}, {"arguments", {{"argv", {"list"}}}}});
  expected.push_back(tool_failure("8", "Unknown tool"));
  const std::string bad_argv = "computer tool needs an argv array of strings";
  // An array with a number in it, a plain string, no argv and null arguments all get the same
  // text.
  for (const Json& arguments : {Json{{"argv", {"click", 1}}}, Json{{"argv", "list"}}, Json::object(), Json(nullptr)}) {
    input += request(9, "tools/call", Json{{"name", "computer"}, {"arguments", arguments}});
    expected.push_back(tool_failure("9", bad_argv));
  }
  // A command that fails (no daemon here) is a failure result with its text.
  input += request(10, "tools/call", Json{{"name", "computer"}, {"arguments", {{"argv", {"list"}}}}});

  auto run = serve(input);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  auto lines = lines_of(run.out);
  // The one extra line answers the last call; it is checked apart, by the start of its text.
  ASSERT_EQ(lines.size(), expected.size() + 1) << run.out;
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << i;
  auto last = parse_json_strict(lines.back());
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["result"]["isError"], true);
  EXPECT_EQ((*last)["result"]["content"][0]["text"].get<std::string>().rfind(
                "failed to connect to Quillmoret remote server at " + dir_.file("none.sock"), 0),
            0u)
      << lines.back();
}

TEST_F(McpLines, ToolListHoldsTheUsageAndTheSchema) {
  auto run = serve(request("t", "tools/list"));
  ASSERT_EQ(run.status, 0) << run.err;
  // Compared as parsed JSON, so key order does not matter here, unlike in the tests on raw lines.
  auto answer = parse_json_strict(run.out);
  ASSERT_TRUE(answer) << run.out;
  const Json expected = Json{{"tools",
                              {{{"name", "computer"},
                                {"description", computer::kComputerUsage},
                                {"inputSchema",
                                 {{"type", "object"},
                                  {"properties", {{"argv", {{"type", "array"}, {"items", {{"type", "string"}}}}}}},
                                  {"required", {"argv"}},
                                  {"additionalProperties", false}}}}}}};
  EXPECT_EQ((*answer)["result"], expected);
}

// Lines that end the server: the answers before them stand, nothing is
// written for them or after them.
TEST_F(McpLines, ProblemsOfTheStreamEndTheServer) {
  const std::string ping = request(1, "ping");
  const std::string answered = result_line("1", "{}") + "\n";
  // Well-formed JSON that is refused for its depth of 600 arrays alone.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  struct Case {
    std::string name;
    std::string line;
    int status;
    std::string err;  // the start of it
  };
  // The limit applies to the line without its LF or CRLF: a ping of 1048576 bytes is served with
  // either, and one byte more ends the server with either.
  const std::vector<Case> cases = {
      {"limit", ping_of_size(kLimit) + "\n", 0, ""},
      {"limit with CR", ping_of_size(kLimit) + "\r\n", 0, ""},
      {"limit + 1", ping_of_size(kLimit + 1) + "\n", 1, "dev: MCP message exceeds limit\n"},
      {"limit + 1 with CR", ping_of_size(kLimit + 1) + "\r\n", 1, "dev: MCP message exceeds limit\n"},
      {"far over", std::string(3 * kLimit, ' ') + "\n", 1, "dev: MCP message exceeds limit\n"},
      {"blank", "\n", 1, "dev: "},
      {"not JSON", "{\"id\":1,\n", 1, "dev: "},
      {"invalid UTF-8", "{\"id\":1,\"method\":\"ping\",\"x\":\"\xff\"}\n", 1, "dev: "},
      {"nesting", "{\"id\":" + deep + "}\n", 1, "dev: "},
  };
  for (const auto& c : cases) {
    // A ping on each side shows where the server stopped: three answers if the line was served,
    // one if not.
    auto run = serve(ping + c.line + ping);
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
    EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << c.name << ": " << run.err;
    if (c.status == 0) {
      EXPECT_EQ(run.out, answered + result_line("7", "{}") + "\n" + answered) << c.name;
    } else {
      EXPECT_EQ(run.out, answered) << c.name;
      // The expected start "dev: " would also match an empty reason, so that is ruled out here.
      EXPECT_NE(run.err, "dev: \n") << c.name;
    }
  }
}

TEST_F(McpLines, ALastLineWithoutLineFeedIsServed) {
  // The end of the input closes the line just as a line feed would, and the answer still ends in
  // one.
  auto run = serve("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, result_line("1", "{}") + "\n");
}

}  // namespace
}  // namespace qm::test
