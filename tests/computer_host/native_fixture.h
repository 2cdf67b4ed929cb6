// Native computers built in-process (this host never opens one) on the
// stand-in driver of tests/fixtures/computer/cua-driver, which answers from
// the stand-in.json the test writes into the computer's folder and logs
// every run to stand-in.log there. The driver's clock is the test's.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "computer_host/capture.h"
#include "computer_host/command.h"
#include "computer_host/native/desktop_driver.h"
#include "computer_host/native/native_session.h"
#include "live_computer_fixture.h"
#include "support/test_client.h"

namespace qm::computer {

inline std::string stand_in_driver() { return std::string(QM_SOURCE_DIR) + "/tests/fixtures/computer/cua-driver"; }

// One stand-in window object of a driver reply.
inline Json driver_window(uint64_t pid, uint64_t id, const std::string& app, Json extra = Json::object()) {
  Json w = {{"pid", pid}, {"window_id", id}, {"app_name", app}, {"title", app + " " + std::to_string(id)}};
  w.update(extra);
  return w;
}
// A reply step whose first content text is `result` as JSON.
inline Json reply_step(const Json& result) {
  return {{"reply", {{"content", Json::array({{{"type", "text"}, {"text", result.dump()}}})}}}};
}
inline Json windows_step(const Json& windows) { return reply_step({{"windows", windows}}); }
// A failed call: the driver's structured error on standard output.
inline Json refusal_step(const Json& error) {
  return {{"reply", {{"isError", true}, {"content", Json::array({{{"type", "text"}, {"text", error.dump()}}})}}}};
}

class NativeComputerTest : public LiveComputerTest {
 protected:
  void SetUp() override {
    LiveComputerTest::SetUp();
    std::filesystem::create_directories(folder() + "/artifacts");
  }
  void TearDown() override {
    // Ends the session (and any stand-in daemon) while the folder exists.
    if (c_) c_->live.reset();
  }

  size_t runs_read_ = 0;  // bytes of stand-in.log that runs() has taken

  std::string folder() const { return dir_.file("a"); }
  std::string socket() const { return driver_socket_path(folder()); }
  void advance(std::chrono::milliseconds by) { clock_ += by; }

  std::unique_ptr<NativeSession> session(std::string driver = stand_in_driver()) {
    CuaDriverDaemon daemon;
    daemon.executable = driver;
    daemon.state_dir = folder();
    daemon.clock = [this] { return clock_; };
    auto s = std::make_unique<NativeSession>(driver, "quillmoret-test", folder(), std::move(daemon));
    s->sleep = [this](std::chrono::milliseconds d) { advance(d); };
    return s;
  }
  NativeSession& native() { return static_cast<NativeSession&>(*c_->live); }

  // A native computer "a" of agent:t1 in the worktree, not yet captured.
  void open_native() {
    c_ = std::make_shared<Computer>();
    c_->computer_id = "a";
    c_->name = "Mac desktop";
    c_->owner = "agent:t1";
    c_->backend = "native";
    c_->worktree_path = root_;
    c_->state_dir = folder();
    c_->last_activity = clock_;
    c_->live = session();
    state_.computers["a"] = c_;
  }
  // The daemon as it is once its socket exists: no start is due.
  void driver_ready() { std::ofstream(socket()).flush(); }

  void script(const Json& steps) { std::ofstream(folder() + "/stand-in.json", std::ios::trunc) << steps.dump(); }
  // The stand-in's runs so far, then forgets them.
  // The runs logged since the last call. The log is never removed under the
  // stand-in (a line appended between a read and a removal would be lost):
  // whole lines past what was read before are taken.
  std::vector<Json> runs() {
    std::vector<Json> out;
    std::ifstream in(folder() + "/stand-in.log", std::ios::binary);
    if (!in) return out;
    in.seekg(static_cast<std::streamoff>(runs_read_));
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = 0;
    for (size_t end; (end = rest.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(Json::parse(rest.substr(start, end - start)));
    }
    runs_read_ += start;
    return out;
  }
  // The tools of the calls so far.
  std::vector<std::string> tools() {
    std::vector<std::string> out;
    for (const auto& r : runs()) {
      if (r["mode"] == "call") out.push_back(r["argv"][1]);
    }
    return out;
  }

  Json ok(const JsonOutcome& r) {
    EXPECT_EQ(r.index(), 0u) << (r.index() == 1 ? std::get<1>(r) : "");
    return r.index() == 0 ? std::get<0>(r) : Json();
  }
};

}  // namespace qm::computer
