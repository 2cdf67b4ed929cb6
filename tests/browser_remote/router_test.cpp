// The daemon's browser router without a real host: runtime and policy
// answers, worktree pinning, the health probe and the host client against
// stand-in hosts on a socket, and the error codes the dispatcher gives.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/scoped_fd.h"
#include "browser_remote/host_client.h"
#include "browser_remote/host_start.h"
#include "browser_remote/router.h"
#include "browser_runtime/runtime.h"
#include "dispatch/browser_methods.h"
#include "support/scoped_env.h"
#include "support/test_client.h"
#include "wire/frame.h"
#include "wire/frame_buffers.h"
#include "wire/rpc.h"
#include "wire/unix_socket.h"

namespace qm::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;

// A stand-in host: every connection gets the frame `answer` gives for its
// request, or is held open without an answer when it gives nullopt.
class StandInHost {
 public:
  using Answer = std::function<std::optional<std::string>(const Json& request)>;
  StandInHost(const std::string& socket, Answer answer) : answer_(std::move(answer)) {
    ::signal(SIGPIPE, SIG_IGN);  // a client may leave before its answer
    auto bound = bind_private_unix_listener(socket);
    // Throws when the bind failed, which ends the test here. The socket listens before the thread
    // starts, so a client may connect as soon as the constructor returns.
    listener_ = std::get<int>(bound);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~StandInHost() {
    // Set before the shutdown: on Linux that wakes the blocked accept4 with an error, and the loop
    // must then find the flag raised to leave.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    // Joined before any descriptor is closed, so the loop never works on a number that has been
    // given to another file. The socket file itself is not removed, and later tests rely on that.
    thread_.join();
    std::lock_guard<std::mutex> lock(lock_);
    for (int fd : held_) ::close(fd);
    ::close(listener_);
  }
  std::vector<Json> requests() {
    // Returns a copy, since the accepting thread may add to the list at any time.
    std::lock_guard<std::mutex> lock(lock_);
    return requests_;
  }

 private:
  // Serves one connection at a time and one request on each, so the recorded order is the order of
  // arrival.
  void accept_loop() {
    while (!stopping_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      auto frame = read_frame(fd);
      Json request = nullptr;
      // A payload that is not JSON is recorded and answered as a null request.
      if (auto* payload = std::get_if<std::string>(&frame)) request = parse_json_strict(*payload).value_or(nullptr);
      // Connection tests are not recorded, so the tests can count requests exactly.
      if (std::holds_alternative<EndOfStream>(frame)) {
        ::close(fd);  // a plain connection test: nothing to answer
        continue;
      }
      std::optional<std::string> reply = answer_(request);
      std::lock_guard<std::mutex> lock(lock_);
      // Recorded before the reply is written, so a client that has its answer is sure to find its
      // request in requests().
      requests_.push_back(request);
      if (!reply) {
        // Kept open so that the client sees neither an answer nor an end of stream until the host
        // is destroyed.
        held_.push_back(fd);
        continue;
      }
      // An empty reply closes the connection without sending a frame, which is different from
      // nullopt.
      if (!reply->empty()) write_frame(fd, *reply);
      ::close(fd);
    }
  }
  Answer answer_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::vector<Json> requests_;
  std::vector<int> held_;
  // Declared last and started in the constructor's body, when the members used by the loop already
  // exist.
  std::thread thread_;
};

// Gives an empty name for the null request that the accept loop makes of unreadable payloads.
std::string method_of(const Json& request) { return request.is_object() ? request.value("method", "") : ""; }

// A healthy host that answers every forwarded request with {"echo": params}.
std::optional<std::string> healthy_echo(const Json& request) {
  // The probe is sent with id 1, so its reply can be fixed text. Forwarded requests carry a fresh
  // UUID, so their id has to be copied.
  if (method_of(request) == "browser.hostStatus") {
    return std::string(R"({"id":1,"result":{"protocol_version":1,"pid":7,"capabilities":{}}})");
  }
  return dump_json(Json{{"id", request["id"]}, {"result", {{"echo", request["params"]}}}});
}

std::string error_text(const BrowserRouteOutcome& outcome) {
  if (auto* text = std::get_if<std::string>(&outcome)) return *text;
  // The mark keeps an unexpected result from matching any expected error, and shows it in the
  // failure.
  return "(result) " + dump_json(std::get<Json>(outcome));
}

Json result_of(const BrowserRouteOutcome& outcome) {
  if (auto* text = std::get_if<std::string>(&outcome)) {
    ADD_FAILURE() << *text;
    return nullptr;
  }
  return std::get<Json>(outcome);
}

unsigned mode_of(const std::string& path) {
  struct stat st {};
  // lstat looks at a link itself rather than its target. The value for a missing file lies outside
  // the 0777 mask, so it can never equal a real mode.
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 01000;
}

void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

class BrowserRouter : public ::testing::Test {
 protected:
  BrowserRouter() {
    // Everything points into the temporary folder, and an executable set in the caller's
    // environment is cleared. The browser home is not created, because some tests check that it
    // stays absent.
    env_.set("HOME", home_.path());
    env_.set("QUILLMORET_BROWSER_HOME", browser_home());
    env_.unset("QUILLMORET_BROWSER_EXECUTABLE");
  }
  std::string browser_home() const { return home_.path() + "/browser"; }
  std::string socket() const { return browser_home() + "/browser-host.sock"; }
  BrowserRouteOutcome route(const std::string& method, const Json& params) {
    // The context comes from a callback; a fixed one here lets the tests recognise it in forwarded
    // params.
    return route_browser_request(method, params, [] { return std::string("remote:daemon-context"); });
  }
  void make_browser_home() {
    fs::create_directories(browser_home());
    // create_directories follows the umask and may leave the folder open to others, while browser
    // state has to be private to its owner.
    fs::permissions(browser_home(), fs::perms::owner_all);
  }

  TempDir home_;
  ScopedEnv env_;
};

TEST_F(BrowserRouter, RuntimeStatusAndInstallFollowTheOverride) {
  const std::string program = home_.file("chrome");
  write_text(program, "#!/bin/sh\n");
  ::chmod(program.c_str(), 0755);
  // A regular file without execute permission, to be refused as an override.
  const std::string plain = home_.file("plain");
  write_text(plain, "x");
  const Json missing = {{"state", "missing"}, {"status", "missing"}, {"version", "156.0.8078.47"},
                        {"download_bytes", 200206486}};
  const Json ready = {{"state", "ready"}, {"status", "ready"}, {"source", "override"}, {"executable", program}};
  struct Case {
    std::optional<std::string> override;
    Json status;
    std::string install_error;  // empty: install answers `status`
  };
  const std::string refused = "QUILLMORET_BROWSER_EXECUTABLE is not an executable file: ";
  // An empty override counts as unset. The folder case is there because a folder has execute bits
  // too, so those alone must not be enough.
  const Case cases[] = {
      {std::nullopt, missing, kBrowserRuntimeNotConfiguredText},
      {std::string(), missing, kBrowserRuntimeNotConfiguredText},
      {program, ready, ""},
      {home_.path(), {{"state", "failed"}, {"status", "failed"}, {"error", refused + home_.path()}}, refused + home_.path()},
      {plain, {{"state", "failed"}, {"status", "failed"}, {"error", refused + plain}}, refused + plain},
  };
  for (const auto& c : cases) {
    // Each case has its own scope, so one override does not leak into the next.
    ScopedEnv override("QUILLMORET_BROWSER_EXECUTABLE", c.override);
    const std::string label = c.override.value_or("(unset)");
    // Any params at all, an array included.
    EXPECT_EQ(result_of(route("browser.runtime.status", Json::array())), c.status) << label;
    if (c.install_error.empty()) {
      EXPECT_EQ(result_of(route("browser.runtime.install", Json::object())), c.status) << label;
    } else {
      EXPECT_EQ(error_text(route("browser.runtime.install", Json::object())), c.install_error) << label;
      // Opening a browser needs the runtime, so it fails with the same text as the install. It is
      // asked only in the failing cases, as a ready runtime would let it go on to a host.
      EXPECT_EQ(error_text(route("browser.open", Json::object())), c.install_error) << label;
    }
  }
  // None of this started or looked for a host.
  EXPECT_FALSE(fs::exists(browser_home()));
}

TEST_F(BrowserRouter, PolicyIsWrittenPrivatelyThroughATemporaryFile) {
  // With no file the policy reads as false, and reading it does not create the folder.
  EXPECT_EQ(result_of(route("browser.policy.get", Json::array())), (Json{{"unsandboxed_fallback", false}}));
  // Only a real boolean is taken: a missing key, the string "true", null and an array are all
  // refused before anything is written.
  for (const Json& bad : {Json::object(), Json{{"unsandboxed_fallback", "true"}}, Json{{"unsandboxed_fallback", nullptr}},
                          Json::array()}) {
    EXPECT_EQ(error_text(route("browser.policy.set", bad)), "browser.policy.set requires unsandboxed_fallback")
        << bad.dump();
  }
  EXPECT_FALSE(fs::exists(browser_home()));

  EXPECT_EQ(result_of(route("browser.policy.set", {{"unsandboxed_fallback", true}})),
            (Json{{"unsandboxed_fallback", true}}));
  EXPECT_EQ(test::slurp(browser_home() + "/policy.json"), R"({"unsandboxed_fallback":true})");
  EXPECT_EQ(mode_of(browser_home() + "/policy.json"), 0600u);
  // The set call made the folder itself, so both modes are its own doing.
  EXPECT_EQ(mode_of(browser_home()), 0700u);
  EXPECT_EQ(result_of(route("browser.policy.get", Json::object())), (Json{{"unsandboxed_fallback", true}}));
  EXPECT_EQ(result_of(route("browser.policy.set", {{"unsandboxed_fallback", false}})),
            (Json{{"unsandboxed_fallback", false}}));
  EXPECT_EQ(test::slurp(browser_home() + "/policy.json"), R"({"unsandboxed_fallback":false})");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(browser_home())) names.push_back(entry.path().filename());
  // The exact list shows that no temporary file stays behind after two writes.
  EXPECT_EQ(names, std::vector<std::string>{"policy.json"});

  // A home others may write is refused and left as it is.
  ::chmod(browser_home().c_str(), 0770);
  EXPECT_EQ(error_text(route("browser.policy.set", {{"unsandboxed_fallback", true}})),
            "Browser state must be a private directory owned by this user: " + browser_home());
  // The refusal neither tightens the folder's mode nor touches the policy, which still holds the
  // false from before.
  EXPECT_EQ(mode_of(browser_home()), 0770u);
  EXPECT_EQ(test::slurp(browser_home() + "/policy.json"), R"({"unsandboxed_fallback":false})");
}

TEST_F(BrowserRouter, WorktreesArePinnedToTheirCheckout) {
  // Resolved worktrees are real paths, so the expected ones are built from the canonical folder in
  // case the temporary one is reached through a link.
  const std::string home = fs::canonical(home_.path());
  fs::create_directories(home + "/repo/sub/deeper");
  ASSERT_EQ(std::system(("git init -q " + home + "/repo").c_str()), 0);
  fs::create_directories(home + "/linked/inner");
  // A linked worktree has a .git file instead of a folder. The place it names is never created
  // here, yet linked must still count as the checkout.
  write_text(home + "/linked/.git", "gitdir: " + home + "/repo/.git/worktrees/linked\n");
  fs::create_directories(home + "/plain/inside");
  // The link sits outside the repository and leads into it, so the path has to be resolved before
  // the search for the checkout goes upwards.
  fs::create_symlink(home + "/repo/sub", home + "/shortcut");
  write_text(home + "/file.txt", "x");

  struct Case {
    Json params;
    Json worktree;  // null: the params must stay as they were
    std::string error;
  };
  // For example, ~/shortcut leads to repo/sub and is pinned to repo, and the cwd beside it is
  // ignored. A folder in no checkout is pinned to itself. A worktree_path that is not a string
  // leaves the params alone, even with a usable cwd. The error for a missing folder shows the path
  // with ~ expanded but not made canonical.
  const Case cases[] = {
      {{{"cwd", "~/repo/sub/deeper"}}, home + "/repo", ""},
      {{{"worktree_path", "~/shortcut"}, {"cwd", "/elsewhere"}}, home + "/repo", ""},
      {{{"worktree_path", home + "/linked/inner"}}, home + "/linked", ""},
      {{{"worktree_path", "~/plain/inside"}}, home + "/plain/inside", ""},
      {{{"worktree_path", 5}, {"cwd", "~/repo"}}, nullptr, ""},
      {{{"cwd", 5}}, nullptr, ""},
      {Json::object(), nullptr, ""},
      {{{"worktree_path", "https://example.com/repo"}}, nullptr, "Browser worktree_path must be a path on the execution host"},
      {{{"cwd", "~/file.txt"}}, nullptr, "Browser worktree must be a directory"},
      {{{"cwd", "~/absent"}}, nullptr, "Cannot resolve browser worktree " + home_.path() + "/absent: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    // The resolver writes into the params it is given, so it works on a copy and the case stays as
    // the reference.
    Json params = c.params;
    auto failed = resolve_browser_worktree(params);
    if (!c.error.empty()) {
      EXPECT_EQ(failed.value_or("(resolved)"), c.error) << c.params.dump();
      continue;
    }
    ASSERT_FALSE(failed) << *failed;
    Json expected = c.params;
    // Only worktree_path may change; the cwd stays as the caller wrote it.
    if (!c.worktree.is_null()) expected["worktree_path"] = c.worktree;
    EXPECT_EQ(params, expected) << c.params.dump();
  }

  // A relative folder is taken from the daemon's own folder.
  const std::string before = fs::current_path();
  fs::current_path(home);
  Json relative = {{"cwd", "repo/sub"}};
  // An EXPECT rather than an ASSERT, since leaving the test here would skip putting back the
  // current folder, which the whole process shares.
  EXPECT_FALSE(resolve_browser_worktree(relative));
  fs::current_path(before);
  EXPECT_EQ(relative["worktree_path"], home + "/repo");
}

TEST_F(BrowserRouter, ForwardedRequestsCarryTheDaemonContextAndTheirCheckout) {
  make_browser_home();
  const std::string home = fs::canonical(home_.path());
  fs::create_directories(home + "/repo/sub");
  ASSERT_EQ(std::system(("git init -q " + home + "/repo").c_str()), 0);
  // The host is up during the refusals below, so the empty request list proves they were made
  // without even a probe.
  StandInHost host(socket(), healthy_echo);

  // Refused before the host hears of it.
  EXPECT_EQ(error_text(route("browser.eval", Json::array())), "Browser params must be an object");
  EXPECT_EQ(error_text(route("browser.eval", {{"cwd", "~/nowhere"}})),
            "Cannot resolve browser worktree " + home_.path() + "/nowhere: No such file or directory (os error 2)");
  EXPECT_EQ(error_text(route("browser.tab-x", Json::object())),
            "Only browser.* methods are accepted by the browser transport");
  EXPECT_TRUE(host.requests().empty());

  // The caller's execution_context_id must be replaced by the daemon's, not passed on.
  const Json echoed = result_of(route("browser.eval", {{"cwd", "~/repo/sub"}, {"execution_context_id", "forged"},
                                                       {"script", "1"}}));
  EXPECT_EQ(echoed["echo"], (Json{{"cwd", "~/repo/sub"}, {"execution_context_id", "remote:daemon-context"},
                                  {"script", "1"}, {"worktree_path", home + "/repo"}}));
  // The host found healthy is probed once while it keeps its socket file.
  EXPECT_EQ(result_of(route("browser.list", Json::object()))["echo"]["execution_context_id"], "remote:daemon-context");
  const auto requests = host.requests();
  // One probe and two forwarded calls. A second probe before browser.list would make it four.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], (Json{{"id", 1}, {"method", "browser.hostStatus"}, {"params", Json::object()}}));
  EXPECT_EQ(requests[1]["method"], "browser.eval");
  EXPECT_TRUE(is_valid_uuid(requests[1]["id"].get<std::string>()));
  EXPECT_EQ(requests[2]["method"], "browser.list");
}

TEST_F(BrowserRouter, AHostOnANewSocketFileIsProbedAgain) {
  make_browser_home();
  {
    // The route call leaves this host known as healthy, and that knowledge must not carry over to
    // the next host on the same path.
    StandInHost first(socket(), healthy_echo);
    ASSERT_TRUE(std::holds_alternative<Json>(route("browser.list", Json::object())));
  }
  // Another host binds the socket anew; it speaks another protocol.
  StandInHost second(socket(), [](const Json& request) -> std::optional<std::string> {
    if (method_of(request) == "browser.hostStatus") return std::string(R"({"id":1,"result":{"protocol_version":2}})");
    return std::string(R"({"id":"x","result":"must not be asked"})");
  });
  EXPECT_EQ(error_text(route("browser.list", Json::object())),
            "The running browser host uses an incompatible protocol; close its sessions before upgrading it");
  const auto requests = second.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(method_of(requests[0]), "browser.hostStatus");
  // The second host would answer browser.list, so the error alone is not enough: the request must
  // never have reached it.
  for (const Json& request : requests) EXPECT_NE(method_of(request), "browser.list");
}

TEST_F(BrowserRouter, ProbeAcceptsOnlyAHealthyHostOfProtocolOne) {
  make_browser_home();
  struct Case {
    std::string reply;  // empty: the connection closes without one
    std::string error;  // empty: the probe succeeds
  };
  const std::string incompatible =
      "The running browser host uses an incompatible protocol; close its sessions before upgrading it";
  // The version has to be the number 1: the string "1" and a missing version are incompatible too.
  // A reply without a result is a failed probe, not a wrong protocol.
  const Case cases[] = {
      {R"({"id":1,"result":{"protocol_version":1,"pid":3}})", ""},
      {R"({"id":1,"result":{"protocol_version":2}})", incompatible},
      {R"({"id":1,"result":{"protocol_version":"1"}})", incompatible},
      {R"({"id":1,"result":{}})", incompatible},
      {R"({"id":1,"error":{"message":"no"}})", "Browser host returned no health result"},
      {"", "Browser host closed during its health probe"},
  };
  for (const auto& c : cases) {
    // The empty string becomes a present but empty reply, so the host closes the connection
    // instead of holding it.
    StandInHost host(socket(), [&](const Json&) { return c.reply; });
    auto probed = probe_browser_host(socket());
    if (c.error.empty()) {
      EXPECT_EQ(result_of(probed), (Json{{"protocol_version", 1}, {"pid", 3}}));
    } else {
      EXPECT_EQ(error_text(probed), c.error) << c.reply;
    }
  }
  {
    StandInHost host(socket(), [](const Json&) { return std::string("not json"); });
    // Only the presence of an error is checked, as its wording is left open.
    EXPECT_FALSE(error_text(probe_browser_host(socket())).empty());
  }
  // Nothing listens on the file a dead host left: no host, and no probe.
  ASSERT_TRUE(fs::exists(socket()));
  // The last host's destructor left the socket file behind, so the file's existence must not be
  // taken for a running host.
  EXPECT_FALSE(socket_accepts_connections(socket()));
  EXPECT_FALSE(error_text(probe_browser_host(socket())).empty());
}

TEST_F(BrowserRouter, AListenerThatNeverAnswersIsKeptAndNotReplaced) {
  make_browser_home();
  // Accepts the request and keeps the connection open, so the probe can end only by giving up.
  StandInHost host(socket(), [](const Json&) { return std::nullopt; });
  EXPECT_EQ(error_text(route("browser.list", Json::object())),
            "The browser host is running but did not answer its health probe; its sessions were preserved");
  // No second host was started: it would have opened its log.
  EXPECT_FALSE(fs::exists(browser_home() + "/host.log"));
  size_t probes = 0;
  for (const Json& request : host.requests()) probes += method_of(request) == "browser.hostStatus";
  // A silent host is asked once and not again within the same call.
  EXPECT_EQ(probes, 1u);
}

TEST_F(BrowserRouter, HostClientReadsResultsAndErrors) {
  make_browser_home();
  // rfind from position 0 returns 0 only when the text starts with this prefix; the reason after
  // it is left open.
  EXPECT_EQ(error_text(call_browser_host(socket(), "browser.list", Json::object())).rfind(
                "Cannot connect to browser host: ", 0),
            0u);
  struct Case {
    std::string reply;
    std::optional<Json> result;
    std::string error;
  };
  // A result of null is still a result and differs from a reply without one, hence the optional
  // around Json. An error without a text message gets the general wording. The id "x" belongs to
  // no request and is accepted all the same.
  const Case cases[] = {
      {R"({"id":"x","result":{"tabs":[]}})", Json{{"tabs", Json::array()}}, ""},
      {R"({"id":"x","result":null})", Json(nullptr), ""},
      {R"({"id":"x","error":{"message":"Unknown browser session"}})", std::nullopt, "Unknown browser session"},
      {R"({"id":"x","error":{"message":5}})", std::nullopt, "Browser command failed"},
      {R"({"id":"x","error":"text"})", std::nullopt, "Browser command failed"},
      {R"({"id":"x"})", std::nullopt, "Browser host returned no result"},
  };
  for (const auto& c : cases) {
    StandInHost host(socket(), [&](const Json&) { return c.reply; });
    auto outcome = call_browser_host(socket(), "browser.list", {{"a", 1}});
    if (c.result) {
      EXPECT_EQ(result_of(outcome), *c.result) << c.reply;
    } else {
      EXPECT_EQ(error_text(outcome), c.error) << c.reply;
    }
    EXPECT_EQ(host.requests().at(0)["params"], (Json{{"a", 1}}));
  }

  // Calls that create a session may take far longer than others. In the second list,
  // browser.opener shows that a matching beginning is not enough, and browser.session.forget that
  // not every session method is meant.
  for (const char* creating :
       {"browser.open", "browser.open_split", "browser.tab.new", "browser.session.start", "browser.session.restore"}) {
    EXPECT_EQ(browser_host_read_timeout(creating), 1000s) << creating;
  }
  for (const char* other : {"browser.eval", "browser.list", "browser.session.forget", "browser.opener"}) {
    EXPECT_EQ(browser_host_read_timeout(other), 150s) << other;
  }
}

// As text, a reply of the host's own compact layout passes on as it was
// written; any other layout is read and written anew.
TEST_F(BrowserRouter, HostResultsCanComeAsTheirText) {
  make_browser_home();
  struct Case {
    std::string before_id;  // the reply up to the request's id
    std::string after_id;   // and after it
    std::string text;       // the result text, or the failure
  };
  const Case cases[] = {
      {R"({"id":)", R"(,"result":{"b":"\u00e9 @e2","a":[1,2.5]}})", R"({"b":"\u00e9 @e2","a":[1,2.5]})"},
      {R"({"id":)", R"(,"result":null})", "null"},
      {R"({"result":{"b":1,"a":2},"id":)", "}", R"({"a":2,"b":1})"},
      {R"({ "id": )", R"(, "result": {"b": 1} })", R"({"b":1})"},
      {R"({"other":1,"id":)", R"(,"result":{"b":1}})", R"({"b":1})"},
      {R"({"id":)", R"(,"error":{"message":"Unknown browser session"}})", "Unknown browser session"},
      // Large texts: one read into a kept buffer, one longer than its size.
      {R"({"id":)", ",\"result\":\"" + std::string(300 * 1024, 'x') + "\"}", "\"" + std::string(300 * 1024, 'x') + "\""},
      {R"({"id":)", ",\"result\":[\"" + std::string(1536 * 1024, 'y') + "\"]}", "[\"" + std::string(1536 * 1024, 'y') + "\"]"},
  };
  for (const auto& c : cases) {
    StandInHost host(socket(), [&](const Json& request) -> std::optional<std::string> {
      // The reply must carry the id of the actual request to have the host's own layout, and that
      // id is known only once the request arrives.
      return c.before_id + dump_json(request["id"]) + c.after_id;
    });
    auto outcome = call_browser_host_text(socket(), "browser.snapshot", Json::object());
    if (auto* text = std::get_if<BrowserResultText>(&outcome)) {
      EXPECT_EQ(text->text, c.text) << c.before_id << c.after_id;
      // A large text below the kept size has room for the daemon's envelope.
      if (text->text.size() > 256 * 1024 && text->text.size() < kPooledFrameBufferMinimum) {
        EXPECT_GE(text->text.capacity(), text->text.size() + kRpcEnvelopeRoom);
      }
    } else {
      EXPECT_EQ(std::get<std::string>(outcome), c.text) << c.before_id << c.after_id;
    }
  }
  // An id that does not match the request is no error, and the result still comes through.
  StandInHost mismatched(socket(), [](const Json&) { return std::string(R"({"id":"x","result":[1]})"); });
  auto outcome = call_browser_host_text(socket(), "browser.snapshot", Json::object());
  ASSERT_TRUE(std::holds_alternative<BrowserResultText>(outcome));
  EXPECT_EQ(std::get<BrowserResultText>(outcome).text, "[1]");
}

TEST(BrowserErrorCodes, GoneSessionsAreTold) {
  // The code follows from the message text alone, whatever its case: a browser that has stopped,
  // disconnected or is not running gives -32062. An unknown session is not among these and gets
  // the general -32061, as does an empty text.
  const std::pair<const char*, int32_t> cases[] = {
      {"Browser process has stopped; its live page state was lost", -32062},
      {"Browser process disconnected; its live page state was lost", -32062},
      {"The browser is NOT RUNNING", -32062},
      {"Chromium Has Stopped", -32062},
      {"Unknown browser session", -32061},
      {"script is required", -32061},
      {"", -32061},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(browser_error_code(text), code) << text;
}

TEST(BrowserSelf, ExecutableOfThisProcess) {
  std::string error;
  auto self = self_executable(&error);
  ASSERT_TRUE(self) << error;
  EXPECT_EQ(self->program, self->argv0);
  // The program must be the file this process really runs from, as the kernel's link names it.
  EXPECT_EQ(self->program, fs::read_symlink("/proc/self/exe").string());
}

}  // namespace
}  // namespace qm::browser
