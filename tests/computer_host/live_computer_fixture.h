// A fixture for verbs run in-process through the dispatcher on computer "a"
// of agent:t1, whose live session is our RFB client on the fake VNC server
// (64 × 48), with the host's clock in `clock_`.
#pragma once

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "computer_host/backend/open_backend.h"
#include "computer_host/capture.h"
#include "computer_host/command.h"
#include "support/rfb_support.h"

namespace qm::computer {

class LiveComputerTest : public ::testing::Test {
 protected:
  test::TempDir dir_{"qclc"};
  ComputerHostState state_;
  Instant clock_ = Clock::now();
  std::string root_;
  std::unique_ptr<test::FakeRfbServer> server_;
  ComputerHandle c_;

  void SetUp() override {
    std::filesystem::create_directories(dir_.file("wt/.git"));
    root_ = std::filesystem::canonical(dir_.file("wt")).string();
    state_.home = dir_.file("home");
    state_.now = [this] { return clock_; };
  }

  // A new computer "a" on a new fake server, after one screenshot.
  void open(const std::string& backend = "desktop") {
    server_ = std::make_unique<test::FakeRfbServer>(Json::array({Json::object()}));
    c_ = std::make_shared<Computer>();
    c_->computer_id = "a";
    c_->owner = "agent:t1";
    c_->backend = backend;
    c_->worktree_path = root_;
    c_->state_dir = dir_.file("a");
    c_->last_activity = clock_;
    std::filesystem::create_directories(c_->state_dir + "/artifacts");
    auto conn = connect_vnc(server_->port(), "");
    ASSERT_EQ(conn.index(), 0u);
    c_->live = std::make_unique<RfbBackend>(std::get<0>(std::move(conn)), std::vector<pid_t>{}, std::nullopt,
                                            std::nullopt);
    ASSERT_EQ(take_computer_screenshot(*c_), std::nullopt);
    state_.computers["a"] = c_;
  }

  JsonOutcome run(std::vector<std::string> words, Json extra = Json::object(),
                  const ComputerViewerContext* viewer = nullptr) {
    if (!viewer) words.insert(words.end(), {"--id", "a"});
    extra["argv"] = words;
    if (!extra.contains("worktree_path")) extra["worktree_path"] = root_;
    if (!extra.contains("terminal_id")) extra["terminal_id"] = "t1";
    return run_computer_command(state_, extra, viewer);
  }
};

inline std::string error(const JsonOutcome& r) { return r.index() == 1 ? std::get<1>(r) : ""; }

}  // namespace qm::computer
