// The terminal bridge program on a real pseudo-terminal against a stand-in
// session server.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/terminal_bridge_harness.h"

namespace qm::test {
namespace {

// The type byte comes straight after a frame's length prefix, and the prefix counts it together
// with the payload: an exit frame with a four-byte status is sent below with length 5.
constexpr uint8_t kHello = 1, kInput = 2, kOutput = 3, kResize = 4, kExit = 5;

// Columns come first, then rows, each high byte first, then four zero bytes: 120 by 40 gives 00 78
// 00 28 00 00 00 00. The braced list keeps zero bytes as characters, where a C string would end at
// the first one.
std::string winsize_record(unsigned short cols, unsigned short rows) {
  return {static_cast<char>(cols >> 8), static_cast<char>(cols), static_cast<char>(rows >> 8),
          static_cast<char>(rows), 0, 0, 0, 0};
}

class TerminalBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char dir_template[] = "/tmp/qmtb-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A socket path of exactly `length` bytes inside the test's folder.
  std::string socket_path_of_length(size_t length) {
    // The length must cover the folder, the slash and the 5 bytes of ".sock", or the unsigned
    // subtraction wraps. The folder name has 16 bytes, so for 103 the filler is 103 - 17 - 5 = 81
    // characters.
    std::string path = dir_ + "/";
    path += std::string(length - path.size() - 5, 's');
    return path + ".sock";
  }
  std::string socket_path() { return dir_ + "/bridge.sock"; }

  // Sets only the two variables the bridge needs. A test that wants no terminal changes
  // on_terminal on the returned value.
  BridgeProcess::Options options(const std::string& path, std::string session = "abc") {
    BridgeProcess::Options o;
    o.env = {{"BRIDGE_SOCKET_PATH", path}, {"BRIDGE_SESSION_ID", std::move(session)}};
    return o;
  }

  std::string dir_;
};

// Follows one session in order: hello, a key, output, exit. The hello has to be read first,
// because read_frame gives the frames in the order they came.
TEST_F(TerminalBridge, HelloCarriesTheTerminalSizeAndInputIsRaw) {
  BridgeServer server(socket_path());
  ASSERT_TRUE(server.listening());
  BridgeProcess bridge(QM_TERMINAL_BRIDGE_PATH, options(server.path()));
  ASSERT_TRUE(bridge.started());
  ASSERT_TRUE(server.accept_one());

  auto hello = server.read_frame();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->first, kHello);
  // The payload is the id's length in one byte, the id, then the size record. The literal is split
  // after \x03 because the letters a, b and c are hex digits and would be taken into the escape.
  EXPECT_EQ(hello->second, std::string("\x03" "abc") + winsize_record(120, 40));

  // One key, no line feed: raw mode hands it over at once.
  ASSERT_EQ(::write(bridge.terminal_input(), "q", 1), 1);
  auto key = server.read_frame();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->first, kInput);
  EXPECT_EQ(key->second, "q");

  // Output frames are written unchanged; an empty one writes nothing.
  const std::string shown = std::string("line\r\n\x1b[31mred\x00", 14);
  ASSERT_TRUE(server.send_frame(kOutput, shown));
  ASSERT_TRUE(server.send_frame(kOutput, ""));
  // This frame shows that the empty one before it neither ended the session nor put a byte into
  // the output.
  ASSERT_TRUE(server.send_frame(kOutput, "!"));
  // Also depends on raw output: a terminal that still turned a line feed into carriage return and
  // line feed would add a byte here.
  EXPECT_EQ(bridge.read_output(shown.size() + 1), shown + "!");

  // The status is four bytes, high byte first. The explicit 4 keeps the leading zeros, which would
  // otherwise end the string at once.
  ASSERT_TRUE(server.send_frame(kExit, std::string("\0\0\0\x03", 4)));
  EXPECT_EQ(bridge.wait(), 3);
  EXPECT_EQ(bridge.error_text(), "");
}

TEST_F(TerminalBridge, WithoutATerminalTheSizeFallsBackAndEndOfInputEndsTheSession) {
  BridgeServer server(socket_path());
  auto o = options(server.path(), "s1");
  o.on_terminal = false;
  BridgeProcess bridge(QM_TERMINAL_BRIDGE_PATH, o);
  ASSERT_TRUE(server.accept_one());
  auto hello = server.read_frame();
  ASSERT_TRUE(hello);
  // With no terminal to ask, the bridge reports 80 columns and 24 rows: 02 's' '1' 00 50 00 18 and
  // four zero bytes.
  EXPECT_EQ(hello->second, std::string("\x02" "s1") + winsize_record(80, 24));

  ASSERT_EQ(::write(bridge.terminal_input(), "ls\n", 3), 3);
  auto line = server.read_frame();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->second, "ls\n");

  // The server keeps the connection open; end of input alone ends the bridge.
  bridge.close_input();
  EXPECT_EQ(bridge.wait(), 0);
}

TEST_F(TerminalBridge, APasteArrivesUnchangedInFramesOfAtMost4096Bytes) {
  BridgeServer server(socket_path());
  BridgeProcess bridge(QM_TERMINAL_BRIDGE_PATH, options(server.path()));
  ASSERT_TRUE(server.accept_one());
  ASSERT_TRUE(server.read_frame());

  std::string paste(1 << 20, '\0');
  // The i / 7 term makes blocks differ, so a lost or swapped frame shows: byte 0 is 0, while byte
  // 4096 is 585 & 0xff = 73. Control bytes occur too, and a terminal not in raw mode would act on
  // them.
  for (size_t i = 0; i < paste.size(); ++i) paste[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  // Typing needs its own thread. A terminal buffers far less than 1 MiB, so a single thread would
  // block in write() while nobody read the frames that make room.
  std::thread typist([&] {
    size_t done = 0;
    while (done < paste.size()) {
      // write() may take fewer bytes than offered, so the next round goes on from what was really
      // taken.
      const ssize_t n = ::write(bridge.terminal_input(), paste.data() + done, std::min<size_t>(8192, paste.size() - done));
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  });
  std::string received;
  size_t largest = 0;
  while (received.size() < paste.size()) {
    auto frame = server.read_frame();
    if (!frame) break;
    // EXPECT and not ASSERT: an early return would destroy a thread that is still joinable, which
    // ends the whole program.
    EXPECT_EQ(frame->first, kInput);
    largest = std::max(largest, frame->second.size());
    received += frame->second;
  }
  typist.join();
  EXPECT_EQ(received.size(), paste.size());
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of a megabyte.
  EXPECT_TRUE(received == paste);
  EXPECT_LE(largest, 4096u);
}

TEST_F(TerminalBridge, ABurstOfWindowChangesGivesOneResizeWithTheLastSize) {
  // The bridge sends 50 ms after the last change. The changes below are a
  // burst only while no two follow each other that far apart, which a
  // loaded machine can undo by holding the test up between them; such a
  // try shows nothing and is made again with a fresh bridge.
  using Clock = std::chrono::steady_clock;
  for (int attempt = 0; attempt < 5; ++attempt) {
    BridgeServer server(socket_path());
    BridgeProcess bridge(QM_TERMINAL_BRIDGE_PATH, options(server.path()));
    ASSERT_TRUE(server.accept_one());
    ASSERT_TRUE(server.read_frame());

    bool one_burst = true;
    Clock::time_point before_previous;
    for (unsigned short i = 1; i <= 10; ++i) {
      // winsize holds rows before columns, the reverse of winsize_record's arguments. The last
      // round sets 40 rows and 110 columns.
      winsize size{static_cast<unsigned short>(30 + i), static_cast<unsigned short>(100 + i), 0, 0};
      const auto before = Clock::now();
      ASSERT_EQ(::ioctl(bridge.terminal_input(), TIOCSWINSZ, &size), 0);
      // Measures from before the previous change to after this one, the longest the gap can have
      // been. The limit of 40 ms stays 10 ms under the bridge's delay.
      if (i > 1 && Clock::now() - before_previous >= std::chrono::milliseconds(40)) one_burst = false;
      before_previous = before;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto resize = server.read_frame();
    ASSERT_TRUE(resize);
    EXPECT_EQ(resize->first, kResize);
    // Only the frame's type is checked on a spoilt try, since its size may be that of an earlier
    // change.
    if (!one_burst) continue;
    EXPECT_EQ(resize->second, winsize_record(110, 40));
    EXPECT_FALSE(server.read_frame(500)) << "a second resize frame was sent";
    return;
  }
  // Reached only when all five tries were spoilt; the test then fails instead of passing without
  // having shown anything.
  ADD_FAILURE() << "no try kept its window changes less than 40 ms apart";
}

// Every way the session ends, with its status and message, and the
// terminal's attributes put back afterwards.
TEST_F(TerminalBridge, EndsWithTheStatusOfItsCauseAndRestoresTheTerminal) {
  // With none the test accepts no connection; scripted reads the hello and then sends the script,
  // or closes if it is empty; closes_at_once closes without reading the hello.
  enum class Server { none, scripted, closes_at_once };
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;  // "$SOCK" stands for the server's path
    Server server;
    std::string script;  // bytes the server sends after the hello
    int status;
    std::string message;
  };
  const std::string sock = "$SOCK";
  const std::string prefix = "quillmoret-terminal-bridge: ";
  // Status 4 stands for a broken protocol, 2 for a missing setting and 3 for a failed connect. The
  // length 16777217 is one over 16 MiB and is sent without a body, so the prefix alone must be
  // refused.
  const Case cases[] = {
      {"exit frame", {{"BRIDGE_SOCKET_PATH", sock}, {"BRIDGE_SESSION_ID", "x"}}, Server::scripted,
       be32(5) + "\x05" + std::string("\0\0\0\x07", 4), 7, ""},
      {"exit frame with 2 bytes", {{"BRIDGE_SOCKET_PATH", sock}, {"BRIDGE_SESSION_ID", "x"}}, Server::scripted,
       be32(3) + "\x05\x01\x02", 0, ""},
      {"end of stream", {{"BRIDGE_SOCKET_PATH", sock}, {"BRIDGE_SESSION_ID", "x"}}, Server::scripted, "", 0, ""},
      {"length 0", {{"BRIDGE_SOCKET_PATH", sock}, {"BRIDGE_SESSION_ID", "x"}}, Server::scripted,
       be32(0) + "\x03", 4, ""},
      {"length over 16 MiB", {{"BRIDGE_SOCKET_PATH", sock}, {"BRIDGE_SESSION_ID", "x"}}, Server::scripted,
       be32(16777217), 4, ""},
      {"type 6", {{"BRIDGE_SOCKET_PATH", sock}, {"BRIDGE_SESSION_ID", "x"}}, Server::scripted,
       be32(2) + "\x06Z", 4, ""},
      {"resize from the server", {{"BRIDGE_SOCKET_PATH", sock}, {"BRIDGE_SESSION_ID", "x"}}, Server::scripted,
       be32(9) + "\x04" + winsize_record(1, 1), 4, ""},
      {"server closes at once", {{"BRIDGE_SOCKET_PATH", sock}, {"BRIDGE_SESSION_ID", "x"}}, Server::closes_at_once,
       "", 0, "?"},
      {"no socket path", {{"BRIDGE_SESSION_ID", "x"}}, Server::none, "", 2,
       prefix + "missing required env var BRIDGE_SOCKET_PATH\n"},
      {"empty socket path", {{"BRIDGE_SOCKET_PATH", ""}, {"BRIDGE_SESSION_ID", "x"}}, Server::none, "", 2,
       prefix + "missing required env var BRIDGE_SOCKET_PATH\n"},
      {"neither", {}, Server::none, "", 2, prefix + "missing required env var BRIDGE_SOCKET_PATH\n"},
      {"no session id", {{"BRIDGE_SOCKET_PATH", sock}}, Server::none, "", 2,
       prefix + "missing required env var BRIDGE_SESSION_ID\n"},
      {"nobody listening", {{"BRIDGE_SOCKET_PATH", "$DIR/absent.sock"}, {"BRIDGE_SESSION_ID", "x"}}, Server::none,
       "", 3, prefix + "connect failed (No such file or directory)\n"},
      {"session id of 256 bytes", {{"BRIDGE_SOCKET_PATH", sock}, {"BRIDGE_SESSION_ID", std::string(256, 'i')}},
       Server::scripted, "", 0, prefix + "hello frame failed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeServer server(socket_path());
    BridgeProcess::Options o;
    // The pair is copied, so filling in the real paths leaves the table unchanged.
    for (auto [k, v] : c.env) {
      if (v == sock) v = server.path();
      if (v.rfind("$DIR", 0) == 0) v = dir_ + v.substr(4);
      o.env[k] = v;
    }
    BridgeProcess bridge(QM_TERMINAL_BRIDGE_PATH, o);
    ASSERT_TRUE(bridge.started());
    // Reading the attributes at this point could already show raw mode, so the harness's earlier
    // copy is used.
    const termios before = bridge.initial_modes();
    // The id's length must fit in one byte. With 256 bytes no hello is sent, and waiting for one
    // would fail the case.
    if (c.server != Server::none && c.env.count("BRIDGE_SESSION_ID") && c.env.at("BRIDGE_SESSION_ID").size() <= 255) {
      ASSERT_TRUE(server.accept_one());
      if (c.server == Server::closes_at_once) {
        server.close_connection();
      } else {
        ASSERT_TRUE(server.read_frame());
        // After a script the connection stays open, so the bridge must end because of the bytes it
        // got.
        if (!c.script.empty()) ASSERT_TRUE(server.send(c.script));
        if (c.script.empty()) server.close_connection();
      }
    }
    EXPECT_EQ(bridge.wait(), c.status);
    const std::string text = bridge.error_text();
    if (c.message == "?") {
      // The close races with the hello: the bridge may have written it before the connection went
      // away, or may fail to.
      EXPECT_TRUE(text.empty() || text == prefix + "hello frame failed\n") << text;
    } else {
      EXPECT_EQ(text, c.message);
    }
    termios after{};
    ASSERT_EQ(::tcgetattr(bridge.slave(), &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
  }
}

// With its closing zero, a 103-byte path fills the 104 bytes that macOS has for a socket address;
// Linux has 108.
TEST_F(TerminalBridge, SocketPathsUpTo103BytesConnect) {
  const std::string fits = socket_path_of_length(103);
  ASSERT_EQ(fits.size(), 103u);
  {
    BridgeServer server(fits);
    ASSERT_TRUE(server.listening());
    BridgeProcess bridge(QM_TERMINAL_BRIDGE_PATH, options(fits));
    ASSERT_TRUE(server.accept_one());
    ASSERT_TRUE(server.read_frame());
    server.close_connection();
    EXPECT_EQ(bridge.wait(), 0);
  }
  const std::string too_long = socket_path_of_length(104);
  BridgeServer server(too_long);
  ASSERT_TRUE(server.listening());  // Linux could connect; the bridge must not try
  BridgeProcess bridge(QM_TERMINAL_BRIDGE_PATH, options(too_long));
  EXPECT_EQ(bridge.wait(), 3);
  EXPECT_EQ(bridge.error_text(), "quillmoret-terminal-bridge: connect failed (File name too long)\n");
  // The bridge has already exited, so a connection it had made would be waiting here.
  EXPECT_FALSE(server.accept_one(200));
}

}  // namespace
}  // namespace qm::test
