// The viewer page in headless Chromium (driven by playwright-core) against a
// host with a real Xvnc desktop: tokens, frames, a click and typing that
// reach an xev window, Escape, hiding, the stop confirmation; and the read
// timeout of a silent client.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <regex>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "base/scoped_fd.h"
#include "support/chromium_support.h"
#include "support/computer_host_support.h"
#include "support/rfb_support.h"

namespace qm::test {
namespace {

constexpr int kXevLeft = 1020, kXevTop = 650;  // where xev's window is asked to map

class ViewerPage : public ::testing::Test {
 protected:
  DisplayTestLock displays_;
  TempDir worktree_{"qvw"};
  TempDir scratch_{"qvp"};
  TestComputerHost host_;
  std::string id_;
  ChildProcess xev_;

  ~ViewerPage() override {
    if (xev_.pid() > 0) {
      xev_.kill(SIGKILL);
      xev_.wait(std::chrono::seconds(5));
    }
    if (!id_.empty()) (void)host_.command({"stop", "--id", id_}, worktree_.path());
  }

  Json open_desktop() {
    Json opened = outcome(host_.command({"open"}, worktree_.path()));
    if (opened.contains("computer_id")) id_ = opened["computer_id"];
    return opened;
  }

  // The page script's JSON report of one phase.
  Json run_page(const std::string& port, const std::string& token, const std::string& phase, int x = 0, int y = 0) {
    const std::string out = scratch_.file(phase + ".json");
    auto env = test_environment(scratch_.path(), {"NODE_PATH=" + test_node_modules()});
    const std::string script = std::string(QM_SOURCE_DIR) + "/tests/computer_host_slow/viewer_page.js";
    ChildProcess node = ChildProcess::spawn(
        {"/bin/sh", "-c",
         "exec node " + script + " " + chromium_executable() + " " + port + " " + token + " " + phase + " " +
             std::to_string(x) + " " + std::to_string(y) + " > " + out},
        env, false, scratch_.file(phase + ".err"));
    auto status = node.wait(std::chrono::seconds(240));
    if (!status) node.kill(SIGKILL);
    auto parsed = parse_json_strict(slurp(out));
    if (!parsed) return Json{{"failure", "no report; stderr: " + slurp(scratch_.file(phase + ".err"))}};
    return *parsed;
  }
};

TEST_F(ViewerPage, DrivesARealDesktop) {
  ASSERT_TRUE(host_.ready());
  Json opened = open_desktop();
  ASSERT_TRUE(opened.contains("display")) << opened.dump();
  const std::string display = opened["display"];
  const std::string authority = host_.computer_home() + "/sessions/" + id_ + "/Xauthority";
  auto env = test_environment(scratch_.path(), {"DISPLAY=" + display, "XAUTHORITY=" + authority});
  auto xev_started = std::chrono::steady_clock::now();
  const auto start_xev = [&] {
    if (xev_.pid() > 0) {
      xev_.kill(SIGKILL);
      xev_.wait(std::chrono::seconds(5));
    }
    xev_started = std::chrono::steady_clock::now();
    xev_ = ChildProcess::spawn({"/bin/sh", "-c",
                                "exec /usr/bin/stdbuf -oL /usr/bin/xev -geometry 380x200+" + std::to_string(kXevLeft) +
                                    "+" + std::to_string(kXevTop) + " -event mouse -event keyboard > " +
                                    scratch_.file("xev.out")},
                               env, false, scratch_.file("xev.err"));
  };
  start_xev();
  const std::string x_env = "DISPLAY=" + display + " XAUTHORITY=" + authority + " ";
  int left = 0, top = 0;
  ASSERT_TRUE(eventually(
      [&] {
        // A loaded desktop can refuse its first client, or leave its first
        // window unmapped; a window that never came is asked for again.
        const bool stale = std::chrono::steady_clock::now() - xev_started > std::chrono::seconds(20);
        if (xev_.wait(std::chrono::milliseconds(0)) || stale) start_xev();
        const auto first = settled_window_corner(x_env, "Event Tester");
        if (!first) return false;
        left = first->first;
        top = first->second;
        return true;
      },
      std::chrono::seconds(90)))
      << "xev: " << slurp(scratch_.file("xev.err"))
      << "\nwindows: " << run_capture(x_env + "xwininfo -root -tree 2>&1");

  Json viewed = outcome(host_.command({"view", "--id", id_}, worktree_.path()));
  ASSERT_TRUE(viewed.contains("viewer")) << viewed.dump();
  const std::string port = std::to_string(viewed["viewer"]["port"].get<uint64_t>());
  const std::string token = viewed["viewer"]["token"];

  Json main = run_page(port, token, "main", left + 200, top + 120);
  ASSERT_FALSE(main.contains("failure")) << main.dump(2);
  EXPECT_TRUE(main["csp"].empty()) << main["csp"].dump();
  EXPECT_TRUE(main["page_csp"].empty()) << main["page_csp"].dump();
  EXPECT_FALSE(main.contains("token_in_url"));
  EXPECT_TRUE(main["all_authorized"].get<bool>());
  EXPECT_EQ(main["short_token"]["requests"], 0);
  EXPECT_NE(main["short_token"]["message"].get<std::string>(), "");
  EXPECT_NE(main["expired_message"].get<std::string>().find("Reopen"), std::string::npos);
  EXPECT_GT(main["frames"]["later"].get<int>(), main["frames"]["first"].get<int>());

  // The click: take first, then one act with the generation of take's answer.
  const Json& click = main["click"];
  ASSERT_GE(click.size(), 2u) << click.dump();
  EXPECT_EQ(click[0], Json::array({"take"}));
  ASSERT_EQ(click[1].size(), 4u) << click.dump();
  EXPECT_EQ(click[1][0], "act");
  EXPECT_EQ(click[1][2], "--generation");
  auto clicked = parse_json_strict(click[1][1].get<std::string>());
  ASSERT_TRUE(clicked);
  EXPECT_EQ(*clicked, Json::array({Json{{"type", "click"}, {"x", left + 200}, {"y", top + 120}, {"button", "left"}}}));
  // Typing in one burst: one act with one type action.
  ASSERT_EQ(main["typed"].size(), 1u) << main["typed"].dump();
  EXPECT_EQ(parse_json_strict(main["typed"][0][1].get<std::string>()).value_or(Json()),
            Json::array({Json{{"type", "type"}, {"text", "hello"}}}));
  EXPECT_EQ(main["paused_state"], "paused");
  EXPECT_EQ(main["hidden"], Json::array({"document", "app", "while taking"}));

  // What the host logged and what the X server delivered to the window.
  Json proof = outcome(host_.command({"proof", "--id", id_}, worktree_.path()));
  ASSERT_TRUE(proof.contains("path")) << proof.dump();
  auto document = parse_json_strict(slurp(proof["path"].get<std::string>()));
  ASSERT_TRUE(document);
  std::vector<std::string> human;
  for (const auto& a : (*document)["actions"]) {
    if (a["actor"] == "human") human.push_back(a["type"].get<std::string>());
  }
  EXPECT_EQ(human, (std::vector<std::string>{"click", "type"})) << main["act_answers"].dump(2);
  const std::string xev = slurp(scratch_.file("xev.out"));
  EXPECT_NE(xev.find("ButtonPress event"), std::string::npos);
  EXPECT_NE(xev.find("(200,120), root:"), std::string::npos) << xev.substr(0, 2000);
  std::string letters;
  static const std::regex key(R"(KeyPress event[\s\S]*?keysym 0x[0-9a-f]+, (\w+)\))");
  for (std::sregex_iterator it(xev.begin(), xev.end(), key), end; it != end; ++it) letters += (*it)[1].str();
  EXPECT_NE(letters.find("hello"), std::string::npos) << letters;

  Json stop = run_page(port, token, "stop");
  ASSERT_FALSE(stop.contains("failure")) << stop.dump(2);
  EXPECT_TRUE(stop["csp"].empty()) << stop["csp"].dump();
  EXPECT_TRUE(stop["page_csp"].empty());
  EXPECT_EQ(stop["before_confirm"]["confirm_shown"], true);
  for (const char* phase : {"before_confirm", "after_cancel"}) {
    const Json& seen = std::string(phase) == "after_cancel" ? stop[phase] : stop[phase]["verbs"];
    for (const auto& verb : seen) EXPECT_NE(verb, "stop") << phase;
  }
  EXPECT_EQ(stop["stopped_state"], "stopped");
  id_.clear();
}

// A client that sends part of a request and then nothing is dropped by the
// read timeout without an answer.
TEST(ViewerTimeout, SilentClientIsClosedUnanswered) {
  TestComputerHost host;
  ASSERT_TRUE(host.ready());
  // The listener's port is reported only with a grant; find it in the host's sockets.
  const std::string ss = run_capture("ss -Hltnp 2>/dev/null | grep 'pid=" + std::to_string(host.process().pid()) + ",'");
  std::smatch m;
  static const std::regex port_re(R"(127\.0\.0\.1:(\d+))");
  ASSERT_TRUE(std::regex_search(ss, m, port_re)) << ss;
  const uint16_t port = static_cast<uint16_t>(std::stoi(m[1]));
  ScopedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct timeval tv {30, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(::send(fd.get(), "GET / HTTP/1.1\r\nHost: loc", 25, MSG_NOSIGNAL), 25);
  char buf[64];
  // End of stream from the host (our own 30 s receive timeout would give -1).
  EXPECT_EQ(::read(fd.get(), buf, sizeof buf), 0);
}

}  // namespace
}  // namespace qm::test
