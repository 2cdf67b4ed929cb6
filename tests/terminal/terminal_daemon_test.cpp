// Terminals end to end: the built daemon, its socket, real bash and dash.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "base/encoding.h"
#include "support/test_client.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

// A client that keeps every terminal notification it has seen.
class TerminalClient {
 public:
  explicit TerminalClient(TestClient client) : client_(std::move(client)) {}

  Json call(const std::string& method, const Json& params = Json::object()) {
    auto response = client_.call(method, params);
    collect();
    return response.value_or(Json());
  }
  Json result(const std::string& method, const Json& params = Json::object()) {
    Json r = call(method, params);
    EXPECT_TRUE(r.contains("result")) << method << ": " << r.dump();
    return r.value("result", Json());
  }
  std::string create(const Json& params) { return result("terminal/create", params).value("terminalId", ""); }
  // Typed without waiting for an answer, as an app sends keystrokes.
  void press(const std::string& id, const std::string& keys) {
    EXPECT_TRUE(client_.send_notification("terminal/write", {{"terminalId", id}, {"data", encode_base64(keys)}}));
  }
  Json type(const std::string& id, const std::string& text, std::optional<uint64_t> seq = std::nullopt) {
    Json params = {{"terminalId", id}, {"data", encode_base64(text)}};
    if (seq) params["inputSeq"] = *seq;
    return result("terminal/write", params);
  }

  const std::vector<Json>& outputs(const std::string& id) { return outputs_[id]; }
  // Every output so far, decoded and joined.
  const std::string& output_text(const std::string& id) { return texts_[id]; }
  bool wait_output(const std::string& id, const std::string& needle, std::chrono::milliseconds timeout = 20s) {
    return wait_text(id, [&](const std::string& text) { return text.find(needle) != std::string::npos; }, timeout);
  }
  bool wait_chunks(const std::string& id, size_t count) {
    return wait([&] { return outputs_[id].size() >= count; }, 20s);
  }
  template <typename F>
  bool wait_text(const std::string& id, F done, std::chrono::milliseconds timeout = 20s) {
    return wait([&] { return done(output_text(id)); }, timeout);
  }
  std::optional<Json> wait_exit(const std::string& id, std::chrono::milliseconds timeout = 20s) {
    if (!wait([&] { return exits_.count(id) > 0; }, timeout)) return std::nullopt;
    return exits_[id];
  }

 private:
  TestClient client_;
  std::map<std::string, std::vector<Json>> outputs_;
  std::map<std::string, Json> exits_;
  std::map<std::string, std::string> texts_;

  void keep(const Json& message) {
    const std::string method = message.value("method", "");
    const Json& params = message["params"];
    if (method == "terminal/output") {
      outputs_[params["terminalId"]].push_back(params);
      texts_[params["terminalId"]] += decode_base64(params["data"].get<std::string>()).value_or("");
    }
    if (method == "terminal/exit") exits_[params["terminalId"]] = params;
  }
  void collect() {
    for (const char* method : {"terminal/output", "terminal/exit"}) {
      for (const auto& m : client_.take_notifications(method)) keep(m);
    }
  }
  template <typename F>
  bool wait(F done, std::chrono::milliseconds timeout) {
    collect();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (auto message = client_.read_message(100ms)) keep(*message);
    }
    return true;
  }
};

Json error_of(const Json& response) { return response.value("error", Json()); }

class DaemonShellTest : public ::testing::TestWithParam<const char*> {
 protected:
  TestDaemon daemon_;
  TerminalClient client_{daemon_.client("mac-a")};
};

INSTANTIATE_TEST_SUITE_P(Shells, DaemonShellTest, ::testing::Values("bash", "dash"));

TEST_P(DaemonShellTest, TheRoadOfOneTerminal) {
  ASSERT_TRUE(daemon_.ready());
  const std::string id = client_.create({{"shell", GetParam()}, {"cols", 100}, {"rows", 30}});
  ASSERT_EQ(id.size(), 36u);

  // Input: a repeated sequence is acknowledged and not typed again.
  EXPECT_EQ(client_.type(id, "printf 'ENV<%s>\\n' \"$QUILLMORET_TERMINAL_ID|$TERM_PROGRAM|$QUILLMORET_SOCKET_PATH\"\n",
                         1)["ackSeq"],
            1);
  EXPECT_EQ(client_.type(id, "printf 'TWICE<%s>\\n' X\n", 1)["ackSeq"], 1);
  EXPECT_EQ(client_.type(id, "ls -l /proc/$$/fd > fds.txt; stty size; printf 'DONE<%s>\\n' X\n")["ackSeq"], nullptr);
  ASSERT_TRUE(client_.wait_output(id, "DONE<X>")) << client_.output_text(id);
  std::string text = client_.output_text(id);
  EXPECT_NE(text.find("ENV<" + id + "|DEV|" + daemon_.socket_path() + ">"), std::string::npos) << text;
  EXPECT_EQ(text.find("TWICE<"), std::string::npos);
  EXPECT_NE(text.find("30 100"), std::string::npos);

  // Nothing of the daemon's (its socket, log, client connections) is open in the shell.
  std::string fds = slurp(daemon_.home() + "/fds.txt");
  size_t pos = 0;
  while ((pos = fds.find(" -> ", pos)) != std::string::npos) {
    size_t end = fds.find('\n', pos);
    std::string target = fds.substr(pos + 4, end - pos - 4);
    pos = end;
    EXPECT_TRUE(target.rfind("/dev/pts/", 0) == 0 || target == "/dev/tty" || target == daemon_.home() + "/fds.txt")
        << target;
  }

  // Notifications came in sequence, and the retained output says the same.
  const auto& outputs = client_.outputs(id);
  for (size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(outputs[i]["sequence"], i + 1);
  Json buffer = client_.result("terminal/getBuffer", {{"terminalId", id}});
  EXPECT_NE(decode_base64(buffer["data"].get<std::string>())->find("DONE<X>"), std::string::npos);
  Json delta = client_.result("terminal/getDelta", {{"terminalId", id}, {"sinceSeq", 1}});
  EXPECT_EQ(delta["baseSeq"], 1);
  EXPECT_GE(delta["latestSeq"].get<uint64_t>(), outputs.size());
  EXPECT_EQ(delta["wrapped"], false);
  ASSERT_FALSE(delta["chunks"].empty());
  EXPECT_EQ(delta["chunks"][0]["sequence"], 2);

  EXPECT_EQ(client_.result("terminal/resize", {{"terminalId", id}, {"cols", 90}, {"rows", 20}, {"generation", 7}}),
            Json::parse(R"({"cols":90,"rows":20,"pixelWidth":0,"pixelHeight":0,"generation":7})"));
  EXPECT_EQ(client_.result("terminal/resize", {{"terminalId", id}, {"cols", 91}, {"rows", 21}})["generation"],
            nullptr);
  Json list = client_.result("terminal/list")["terminals"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["cols"], 91);
  EXPECT_EQ(list[0]["lastInputSeq"], 1);

  client_.type(id, "exit 3\n");
  auto exit = client_.wait_exit(id);
  ASSERT_TRUE(exit);
  EXPECT_EQ((*exit)["exitCode"], 3);
  EXPECT_TRUE(client_.result("terminal/list")["terminals"].empty());
  EXPECT_TRUE(client_.call("terminal/getBuffer", {{"terminalId", id}}).contains("result"));
  EXPECT_EQ(client_.result("terminal/close", {{"terminalId", id}}), Json::object());
  EXPECT_EQ(error_of(client_.call("terminal/close", {{"terminalId", id}})),
            Json::parse(R"({"code":-32003,"message":"Close failed","data":"Terminal not found"})"));
}

TEST_P(DaemonShellTest, ExitCodesOfSignalsAndAHangUpThatIsIgnored) {
  ASSERT_TRUE(daemon_.ready());
  const std::string killed = client_.create({{"shell", GetParam()}});
  const std::string hung_up = client_.create({{"shell", GetParam()}});
  const std::string stubborn = client_.create({{"shell", GetParam()}});
  client_.type(killed, "kill -9 $$\n");
  client_.type(hung_up, "kill -HUP $$\n");
  client_.type(stubborn, "trap '' HUP; printf 'TRAP<%s>\\n' X\n");
  ASSERT_TRUE(client_.wait_output(stubborn, "TRAP<X>"));
  EXPECT_EQ(client_.result("terminal/close", {{"terminalId", stubborn}}), Json::object());

  auto k = client_.wait_exit(killed);
  auto h = client_.wait_exit(hung_up);
  auto s = client_.wait_exit(stubborn);  // about 3 s after the close
  ASSERT_TRUE(k && h && s);
  EXPECT_EQ((*k)["exitCode"], 137);
  EXPECT_EQ((*h)["exitCode"], 129);
  EXPECT_EQ((*s)["exitCode"], 137);
}

// The echo of a keystroke is read by whichever comes first, the writer of the
// key or the terminal's reader: each byte still arrives once, in order, in
// chunks numbered without gaps, and the retained output is the same stream.
TEST(DaemonTerminals, EchoOfKeysPressedOneByOneArrivesOnceAndInOrder) {
  TestDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  TerminalClient client(daemon.client("mac-a"));
  const std::string id = client.create({{"shell", "dash"}});
  // Keys pressed from here on reach cat's line, not the shell's.
  client.type(id, "printf 'CAT<%s>\\n' X; cat\n");
  ASSERT_TRUE(client.wait_output(id, "CAT<X>"));
  std::string line;
  for (int i = 0; i < 150; ++i) line += static_cast<char>('a' + i % 26);
  std::string expected;
  for (int round = 0; round < 3; ++round) {
    for (char key : line) client.press(id, std::string(1, key));
    client.press(id, "\n");
    expected += line + "\r\n" + line + "\r\n";  // the echo, then cat's copy
    // Keys pressed while cat writes its copy would mix with it.
    ASSERT_TRUE(client.wait_output(id, expected)) << client.output_text(id);
  }
  client.press(id, "\x04");  // cat ends
  client.type(id, "exit 0\n");
  ASSERT_TRUE(client.wait_exit(id));

  const std::string text = client.output_text(id);
  const size_t at = text.find(expected);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(text.find(line, at + expected.size()), std::string::npos) << "typed keys echoed twice";
  const auto& outputs = client.outputs(id);
  for (size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(outputs[i]["sequence"], i + 1);
  Json buffer = client.result("terminal/getBuffer", {{"terminalId", id}});
  EXPECT_EQ(*decode_base64(buffer["data"].get<std::string>()), text);
}

// Keys pressed while a program floods the terminal: the flood's chunks keep
// their bound and their order, and the keys' echo, whoever reads it, goes in
// between them once, overtaking none.
TEST(DaemonTerminals, KeysPressedDuringAFloodArriveOnceAndInOrder) {
  TestDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  TerminalClient client(daemon.client("mac-a"));
  const std::string id = client.create({{"shell", "dash"}});
  constexpr int kLines = 600000;
  client.type(id, "printf 'FLOOD<%s>\\n' X; seq 1 " + std::to_string(kLines) + "; printf 'END<%s>\\n' X; cat\n");
  ASSERT_TRUE(client.wait_output(id, "FLOOD<X>"));
  // One key for each chunk that comes: the flood gives more than 60 chunks
  // (its chunks hold at most 72 KiB).
  constexpr size_t kKeys = 20;
  for (size_t i = 0; i < kKeys; ++i) {
    ASSERT_TRUE(client.wait_chunks(id, client.outputs(id).size() + 1));
    client.press(id, "b");
  }
  // The echo may fall anywhere in the flood, the end marker included; the
  // marker is among the last bytes once it has come (cat waits for its line).
  auto without_keys = [](std::string_view text) {
    std::string kept(text);
    std::erase(kept, 'b');
    return kept;
  };
  ASSERT_TRUE(client.wait_text(
      id,
      [&](const std::string& text) {
        return without_keys(std::string_view(text).substr(text.size() - std::min<size_t>(text.size(), 256)))
                   .find("END<X>") != std::string::npos;
      },
      60s));
  client.press(id, "\n");    // cat copies the line
  client.press(id, "\x04");  // and ends
  client.type(id, "exit 0\n");
  ASSERT_TRUE(client.wait_exit(id));

  const std::string text = client.output_text(id);
  const size_t flood_at = text.find("FLOOD<X>\r\n");
  ASSERT_NE(flood_at, std::string::npos);
  const std::string flood = text.substr(flood_at + 10);
  EXPECT_EQ(static_cast<size_t>(std::count(flood.begin(), flood.end(), 'b')), 2 * kKeys);  // the echo, cat's copy
  std::string expected;
  for (int i = 1; i <= kLines; ++i) expected += std::to_string(i) + "\r\n";
  expected += "END<X>\r\n";
  EXPECT_TRUE(without_keys(flood).starts_with(expected));
  const auto& outputs = client.outputs(id);
  for (size_t i = 0; i < outputs.size(); ++i) {
    EXPECT_EQ(outputs[i]["sequence"], i + 1);
    EXPECT_LE(decode_base64(outputs[i]["data"].get<std::string>())->size(), 65535u + 8192u);
  }
  Json buffer = client.result("terminal/getBuffer", {{"terminalId", id}});
  EXPECT_EQ(*decode_base64(buffer["data"].get<std::string>()), text);
}

TEST(DaemonTerminals, UnknownIdsOnEveryMethod) {
  TestDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  TerminalClient client(daemon.client("mac-a"));
  const Json unknown = {{"terminalId", "0f8fad5b-d9cb-469f-a165-70867728950e"}, {"data", ""}};
  const struct {
    const char* method;
    const char* error;
  } cases[] = {
      {"terminal/write", R"({"code":-32004,"message":"Terminal not found","data":"Terminal not found"})"},
      {"terminal/resize", R"({"code":-32003,"message":"Resize failed","data":"Terminal not found"})"},
      {"terminal/close", R"({"code":-32003,"message":"Close failed","data":"Terminal not found"})"},
      {"terminal/getBuffer", R"({"code":-32001,"message":"Terminal not found"})"},
      {"terminal/getDelta", R"({"code":-32001,"message":"Terminal not found"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(client.call(c.method, unknown)), Json::parse(c.error)) << c.method;
}

TEST(DaemonTerminals, SmallOutputLimitKeepsNothingButStillNotifies) {
  TestDaemon daemon({"QUILLMORET_TERMINAL_OUTPUT_BUFFER_BYTES=+1"});
  ASSERT_TRUE(daemon.ready());
  TerminalClient client(daemon.client("mac-a"));
  const std::string id = client.create({{"shell", "dash"}});
  // One chunk of well over a byte: the echo and the output of a slow command.
  client.type(id, "sleep 0.2; printf 'BIG<%s>\\n' XXXXXXXX\n");
  ASSERT_TRUE(client.wait_output(id, "BIG<XXXXXXXX>"));
  client.type(id, "exit 0\n");
  ASSERT_TRUE(client.wait_exit(id));
  Json delta = client.result("terminal/getDelta", {{"terminalId", id}, {"sinceSeq", 1}});
  const uint64_t latest = delta["latestSeq"];
  EXPECT_EQ(latest, client.outputs(id).size());
  uint64_t kept = 0;
  for (const auto& c : delta["chunks"]) kept += decode_base64(c["data"].get<std::string>())->size();
  EXPECT_LE(kept, 1u);
  EXPECT_EQ(delta["wrapped"], true);
  EXPECT_LE(decode_base64(client.result("terminal/getBuffer", {{"terminalId", id}})["data"].get<std::string>())->size(),
            1u);
}

}  // namespace
}  // namespace qm::test
