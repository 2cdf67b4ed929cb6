// The DevTools pipe with Debian's Chromium: the command line and descriptors
// it gets, the live page state its events keep, replies it sends, and how a
// killed, stopped or failing Chromium ends. One Chromium serves the cases
// that leave it running; the others start their own.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "browser_host/cdp.h"
#include "support/chromium_support.h"
#include "support/test_client.h"

namespace qm::test {
namespace {

using browser::ChromiumHandle;
using browser::LivePageState;
using namespace std::chrono_literals;

// Runs a real Chromium and checks both sides of its DevTools pipe: what a command returns to its
// caller, and what events write into the live page state. Commands are sent from the test thread
// or helper threads, while page state is read only through its lock. Because events arrive on
// their own time, tests poll for a condition and then check the details. The shared browser keeps
// one page through a fixed series of steps, and tests that kill or stop Chromium launch another.
// The constant is the longest such a poll may take.
constexpr auto kWait = std::chrono::seconds(30);
const std::string kPages = std::string(QM_SOURCE_DIR) + "/tests/fixtures/browser";

// A result that holds a string is a failure's text. Any other result becomes a fixed phrase, so a
// comparison with an expected error fails readably instead of throwing.
std::string text_of(const browser::CdpResult& r) {
  return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "(a result)";
}

// A link that is missing or cannot be read gives an empty string and no exception, which matters
// for descriptors that Chromium closes while they are being listed.
std::string link_of(const std::string& path) {
  std::error_code e;
  return std::filesystem::read_symlink(path, e).string();
}

// The kernel ends each argument with a NUL, so splitting leaves one empty piece at the end:
// "a\0b\0" gives "a", "b" and "". Only that last piece is removed, so empty arguments elsewhere
// are kept.
std::vector<std::string> cmdline_of(pid_t pid) {
  std::string raw = slurp("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  for (auto part : split_on(raw, '\0')) out.emplace_back(part);
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// The state letter follows the process name, which stands in parentheses and may itself hold
// spaces or a ')'. The search therefore starts from the end: in "42 (a) b) Z 1" the last ')' is at
// 8 and the state at 10. A missing or short file gives '?'.
char proc_state(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Runs f with the page state locked and returns its result by value, so nothing read this way
// refers to the state after the lock is released. f must not call with_live again, as the mutex is
// not recursive. An ASSERT inside f leaves only f.
template <typename F>
auto with_live(ChromiumHandle& h, F f) {
  LivePageState& live = *h.connection->live_state;
  std::lock_guard<std::mutex> lock(live.lock);
  return f(live);
}

// Gtest runs each test in a process of its own here, so the cases that
// share one Chromium are steps of one test.
class SharedChromium : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    folder_ = new TempDir("qcs");
    // A descriptor of ours without close-on-exec must not reach Chromium.
    stray_ = ::open((folder_->path() + "/stray").c_str(), O_RDWR | O_CREAT, 0600);
    // The stray descriptor has to be open during the launch, since only then could Chromium
    // inherit it. It is closed right after, when it has served its purpose.
    handle_ = launch_test_chromium(folder_->path());
    ::close(stray_);
    // A failed launch leaves session_ null. SetUp checks the handle first and stops there, before
    // it would dereference the session.
    if (handle_ == nullptr) return;
    session_ = new std::optional<std::string>(attach_page(*handle_));
    server_ = new LoopbackHttpServer(kPages);
  }
  // Chromium is closed before its folder is deleted, because its profile and log lie in there.
  // After a failed launch the null pointers are harmless to delete.
  static void TearDownTestSuite() {
    delete server_;
    delete session_;
    handle_.reset();  // closes Chromium
    delete folder_;
  }
  void SetUp() override {
    ASSERT_NE(handle_, nullptr);
    ASSERT_TRUE(session_->has_value());
  }
  static ChromiumHandle& chromium() { return *handle_; }
  static const std::string& session() { return **session_; }
  // returnByValue asks for the value itself and not a reference to an object in the page, so
  // callers can read it under "result" and "value".
  static Json evaluate(const std::string& expression) {
    return cdp(*handle_, session(), "Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
  }

  // These are static because the suite's setup runs without a fixture object. Plain pointers leave
  // the order of destruction to TearDownTestSuite.
  static inline TempDir* folder_ = nullptr;
  static inline std::shared_ptr<ChromiumHandle> handle_;
  static inline std::optional<std::string>* session_ = nullptr;
  static inline LoopbackHttpServer* server_ = nullptr;
  static inline int stray_ = -1;
};

using S = SharedChromium;

// Compares the running process with the argument list built for it, then reads its descriptors
// from /proc.
void RunsWithItsArgumentsAndThePipesOnThreeAndFour() {
  const pid_t pid = S::chromium().child->pid;
  const std::string profile = S::folder_->path() + "/profile";
  auto expected = browser::chromium_arguments(chromium_executable(), profile, false);
  EXPECT_EQ(cmdline_of(pid), expected);
  // Guards the subtraction below, which would wrap around for a list of fewer than three
  // arguments.
  ASSERT_GE(expected.size(), 3u);
  EXPECT_EQ(expected[expected.size() - 3], "--no-sandbox");
  auto sandboxed = browser::chromium_arguments(chromium_executable(), profile, true);
  EXPECT_EQ(std::count(sandboxed.begin(), sandboxed.end(), "--no-sandbox"), 0);
  // Together with the count above, this shows that turning the sandbox on removes one argument and
  // adds none.
  EXPECT_EQ(sandboxed.size() + 1, expected.size());

  const std::string fd = "/proc/" + std::to_string(pid) + "/fd/";
  EXPECT_EQ(link_of(fd + "0"), "/dev/null");
  EXPECT_EQ(link_of(fd + "1"), "/dev/null");
  EXPECT_EQ(link_of(fd + "2"), S::folder_->path() + "/browser.log");
  // The kernel shows a pipe as "pipe:[number]". The number is not known here, so only the start of
  // the text is compared.
  EXPECT_EQ(link_of(fd + "3").rfind("pipe:", 0), 0u);
  EXPECT_EQ(link_of(fd + "4").rfind("pipe:", 0), 0u);
  for (const auto& entry : std::filesystem::directory_iterator(fd)) {
    EXPECT_NE(link_of(entry.path().string()), S::folder_->path() + "/stray") << entry.path();
  }
  // Chromium leads a process group of its own, so a signal to that group reaches its helpers in
  // the group and not the test.
  EXPECT_EQ(::getpgid(pid), pid);
}

void EventsOfAFixturePageReachTheLivePageState() {
  // Taken before the navigation, as the check below counts from it.
  const uint64_t generation = with_live(S::chromium(), [](LivePageState& l) { return l.generation; });
  const std::string page = S::server_->url("/events.html");
  ASSERT_FALSE(cdp(S::chromium(), S::session(), "Page.navigate", {{"url", page}}).contains("failure"));

  // Looks through the whole log, since other messages may come before or after the one wanted.
  auto has_console = [&](const std::string& text) {
    return with_live(S::chromium(), [&](LivePageState& l) {
      for (const auto& e : l.console_log) {
        if (e["message"] == text) return true;
      }
      return false;
    });
  };
  // The child frame logs after its own navigation: by then both frames have navigated.
  ASSERT_TRUE(eventually([&] { return has_console("child frame ready"); }, kWait));
  // The conditions are tested together under one lock, so they hold at the same moment. The
  // address ends in "#moved" because the page changes its own fragment after loading.
  ASSERT_TRUE(eventually(
      [&] {
        return with_live(S::chromium(), [&](LivePageState& l) {
          return l.url == page + "#moved" && l.title == "Events page" && !l.error_log.empty() && !l.is_loading;
        });
      },
      kWait));
  with_live(S::chromium(), [&](LivePageState& l) {
    // Neither the child frame nor the move to "#moved" raises the number: from 3 it would go to 4
    // for the page's own navigation and stay there.
    EXPECT_EQ(l.generation, generation + 1);  // the child frame does not count
    bool console = false;
    for (const auto& e : l.console_log) {
      if (e["message"] != "a 1 Object") continue;
      console = true;
      EXPECT_EQ(e["level"], "log");
      EXPECT_TRUE(e["timestamp"].is_number());
      // The counter holds the newest number given out, so no entry may be above it.
      EXPECT_LE(e["sequence"].get<uint64_t>(), l.console_sequence);
    }
    EXPECT_TRUE(console);
    // The wait above required a non-empty error log, so back() has an element to return.
    const Json& error = l.error_log.back();
    EXPECT_NE(error["message"].get<std::string>().find("fixture failure"), std::string::npos) << error;
    EXPECT_EQ(error["source"], page);
    EXPECT_TRUE(error["line"].is_number());
    bool network = false;
    for (const auto& e : l.network_log) {
      // The log may also hold other requests of the page, so only the entry for the document
      // itself is checked.
      if (e["url"] != page) continue;
      network = true;
      EXPECT_EQ(e["status"], 200);
      EXPECT_EQ(e["mime_type"], "text/html");
      EXPECT_FALSE(e["request_id"].get<std::string>().empty());
    }
    EXPECT_TRUE(network);
  });
}

// An answer set in advance is used up by one dialog. The second dialog finds none and has to stay
// pending until a command handles it.
void DialogsAreAnsweredAheadOnceThenWait() {
  with_live(S::chromium(), [](LivePageState& l) { l.dialog_answer = browser::DialogAnswer{true, "hi"}; });
  const uint64_t before = with_live(S::chromium(), [](LivePageState& l) { return l.dialog_sequence; });
  Json answered = S::evaluate("prompt('q', 'd')");
  // "hi" is the prepared answer. The prompt's own default would have given "d".
  EXPECT_EQ(answered["result"]["value"], "hi") << answered;
  EXPECT_TRUE(with_live(S::chromium(), [](LivePageState& l) { return !l.dialog_answer.has_value(); }));

  // Without an answer the dialog stays open until someone handles it.
  Json waited;
  // The evaluation does not return while its dialog is open, so it runs in a second thread and
  // this one stays free to handle the dialog.
  std::thread opener([&] { waited = S::evaluate("confirm('second ' + '\\u00e9')"); });
  ASSERT_TRUE(eventually(
      [&] {
        return with_live(S::chromium(), [](LivePageState& l) { return l.pending_dialog.has_value(); });
      },
      kWait));
  with_live(S::chromium(), [&](LivePageState& l) {
    EXPECT_EQ((*l.pending_dialog)["message"], "second \xc3\xa9");
    // The prompt took before + 1 although it was answered at once, so the confirm gets before + 2:
    // with 5 before, the ids are 6 and 7.
    EXPECT_EQ((*l.pending_dialog)["id"], before + 2);
    EXPECT_EQ((*l.pending_dialog)["type"], "confirm");
  });
  cdp(S::chromium(), S::session(), "Page.handleJavaScriptDialog", {{"accept", false}});
  // The opener writes its result without a lock, so it may be read only after the join.
  opener.join();
  EXPECT_EQ(waited["result"]["value"], false) << waited;
  // The state is cleared by an event, which need not have been handled when the command returns,
  // hence another wait.
  EXPECT_TRUE(eventually(
      [&] { return with_live(S::chromium(), [](LivePageState& l) { return !l.pending_dialog.has_value(); }); }, kWait));
}

void ScreencastFramesAreKeptAndAcknowledged() {
  // Chromium sends a frame when the picture changes, so the page keeps changing its background, or
  // a still page might give only one.
  S::evaluate("setInterval(() => { document.body.style.background = '#' + Math.floor(Math.random() * 4095).toString(16); }, 30)");
  const uint64_t before = with_live(S::chromium(), [](LivePageState& l) { return l.frame_sequence; });
  ASSERT_FALSE(cdp(S::chromium(), S::session(), "Page.startScreencast", {{"format", "jpeg"}, {"maxWidth", 320}, {"maxHeight", 200}})
                   .contains("failure"));
  // A second frame comes only after the first was acknowledged.
  EXPECT_TRUE(eventually(
      [&] { return with_live(S::chromium(), [&](LivePageState& l) { return l.frame_sequence >= before + 2; }); }, kWait));
  cdp(S::chromium(), S::session(), "Page.stopScreencast");
  with_live(S::chromium(), [](LivePageState& l) {
    // Stops the lambda when there is no frame, before the lines below dereference it.
    ASSERT_TRUE(l.latest_frame.has_value());
    EXPECT_EQ((*l.latest_frame)["format"], "jpeg");
    // No navigation happens during this step, so the frame still belongs to the current page.
    EXPECT_EQ((*l.latest_frame)["generation"], l.generation);
    EXPECT_FALSE((*l.latest_frame)["data"].get<std::string>().empty());
    EXPECT_TRUE((*l.latest_frame)["metadata"].is_object());
  });
}

// A surrogate without its partner has no UTF-8 form. It comes back as U+FFFD, the bytes EF BF BD,
// so the reply stays valid text and the caller does not run into its timeout.
void ALoneSurrogateIsAnsweredAtOnceAndErrorsCarryChromiumsText() {
  Json lone = S::evaluate("'x\\ud800'");
  EXPECT_EQ(lone["result"]["value"], "x\xef\xbf\xbd") << lone;
  Json failed = cdp(S::chromium(), S::session(), "Nothing.there");
  // A failure from Chromium itself carries this prefix, which sets it apart from texts such as a
  // timeout.
  EXPECT_EQ(failed.value("failure", "").rfind("Chromium: ", 0), 0u) << failed;
  // Neither the odd string nor the unknown method may end the connection.
  EXPECT_FALSE(S::chromium().connection->stopped.load());
}

// The steps run in this order on one page, so later ones work in the document that the events step
// loaded. A failed ASSERT in a step leaves only that step's function and the next one still runs.
// The trace names the step in a failure message, as the test's name is the same for all.
TEST_F(SharedChromium, OneChromiumServesTheCasesThatLeaveItRunning) {
  {
    SCOPED_TRACE("RunsWithItsArgumentsAndThePipesOnThreeAndFour");
    RunsWithItsArgumentsAndThePipesOnThreeAndFour();
  }
  {
    SCOPED_TRACE("EventsOfAFixturePageReachTheLivePageState");
    EventsOfAFixturePageReachTheLivePageState();
  }
  {
    SCOPED_TRACE("DialogsAreAnsweredAheadOnceThenWait");
    DialogsAreAnsweredAheadOnceThenWait();
  }
  {
    SCOPED_TRACE("ScreencastFramesAreKeptAndAcknowledged");
    ScreencastFramesAreKeptAndAcknowledged();
  }
  {
    SCOPED_TRACE("ALoneSurrogateIsAnsweredAtOnceAndErrorsCarryChromiumsText");
    ALoneSurrogateIsAnsweredAtOnceAndErrorsCarryChromiumsText();
  }
}

class OwnChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    handle_ = launch_test_chromium(folder_.path());
    ASSERT_NE(handle_, nullptr);
  }
  // Closes the handle and checks that nothing of ours is left unreaped.
  void close_and_check() {
    // The pid is copied first, so the checks after closing do not depend on what the handle still
    // holds.
    const pid_t pid = handle_->child->pid;
    browser::close_chromium(*handle_);
    EXPECT_TRUE(handle_->child->reaped);
    // A zombie still has its entry in /proc, so a missing entry shows that the process was reaped
    // and not just killed.
    EXPECT_NE(::access(("/proc/" + std::to_string(pid)).c_str(), F_OK), 0);
    // waitpid fails when the pid is no longer a child of this process, whereas 0 would mean that
    // it is still running.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  }
  // Declared before the handle, so the folder is destroyed after it.
  TempDir folder_{"qco"};
  std::shared_ptr<ChromiumHandle> handle_;
};

// The two messages differ by time: a command already waiting when the pipe breaks reports the lost
// connection, one sent later reports that the browser has stopped.
TEST_F(OwnChromium, AKilledChromiumFailsWaitersThenLaterCalls) {
  auto session = attach_page(*handle_);
  ASSERT_TRUE(session);
  browser::CdpResult waited;
  std::thread waiter([&] {
    // The promise never settles, so within its 60 s this command can end only through the loss of
    // Chromium.
    waited = browser::send_cdp_command(*handle_, session, "Runtime.evaluate",
                                       {{"expression", "new Promise(() => {})"}, {"awaitPromise", true}}, 60);
  });
  // Killing before the command is registered would test a later call and not a waiting one.
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard<std::mutex> lock(handle_->connection->pending_lock);
        return handle_->connection->pending.size() == 1;
      },
      kWait));
  ASSERT_EQ(::kill(handle_->child->pid, SIGKILL), 0);
  waiter.join();
  EXPECT_EQ(text_of(waited), browser::kBrowserDisconnectedText);
  EXPECT_EQ(text_of(browser::send_cdp_command(*handle_, std::nullopt, "Browser.getVersion", Json::object(), 5)),
            browser::kBrowserStoppedText);
  close_and_check();
}

TEST_F(OwnChromium, AStoppedChromiumCapsTimesOutAndIsKilledWhenThePipeFills) {
  // A stopped process keeps its pipe open but reads nothing, so commands are written and stay
  // unanswered.
  ASSERT_EQ(::kill(handle_->child->pid, SIGSTOP), 0);
  // Sized in advance so that each thread writes its own element. No lock is needed, and the join
  // below comes before the reading.
  std::vector<std::string> outcomes(browser::kMaxPendingCdpCommands);
  std::vector<std::thread> waiters;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    waiters.emplace_back([&, i] {
      outcomes[i] = text_of(browser::send_cdp_command(*handle_, std::nullopt, "Browser.getVersion", Json::object(), 5));
    });
  }
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard<std::mutex> lock(handle_->connection->pending_lock);
        return handle_->connection->pending.size() == browser::kMaxPendingCdpCommands;
      },
      kWait));
  // With the table full, this command is refused with its own message. It has to be sent while the
  // others still wait, that is within their 5 s.
  EXPECT_EQ(text_of(browser::send_cdp_command(*handle_, std::nullopt, "Browser.getVersion", Json::object(), 5)),
            "Browser has too many pending commands");
  for (auto& t : waiters) t.join();
  for (const auto& o : outcomes) EXPECT_EQ(o, "Chromium timed out running Browser.getVersion");
  // A timeout fails only its own command and leaves the connection usable, which the next step
  // needs.
  EXPECT_FALSE(handle_->connection->stopped.load());

  // More than the pipe holds: the write gives up and the group is killed.
  Json big = Json::object();
  // 1 << 20 is 1048576 bytes, while a Linux pipe holds 65536 by default, so the write cannot
  // finish with nobody reading.
  big["pad"] = std::string(1 << 20, 'x');
  EXPECT_EQ(text_of(browser::send_cdp_command(*handle_, std::nullopt, "Browser.getVersion", big, 5)),
            "Chromium stopped consuming commands");
  EXPECT_TRUE(handle_->connection->stopped.load());
  const pid_t pid = handle_->child->pid;
  // SIGKILL ends even a stopped process. It stays a zombie until the handle is closed, so 'Z'
  // shows that it is dead and not yet reaped.
  EXPECT_TRUE(eventually([&] { return proc_state(pid) == 'Z'; }, kWait)) << proc_state(pid);
  close_and_check();
}

// Uses Chromium's refusal to run its sandbox as root as a dependable way to make it exit during
// the launch.
TEST(ChromiumLaunch, AChromiumDyingAtStartIsReportedWithItsLog) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: Chromium refuses its sandbox only there";
  ::signal(SIGPIPE, SIG_IGN);
  TempDir folder("qcd");
  // As root Chromium refuses to start with its sandbox.
  auto launched = browser::launch_chromium(folder.file("browser.log"), chromium_executable(), folder.file("profile"), true);
  // Must hold before the std::get below, which throws when the launch succeeded.
  ASSERT_TRUE(std::holds_alternative<browser::LaunchFailure>(launched));
  const auto& failure = std::get<browser::LaunchFailure>(launched);
  EXPECT_EQ(failure.message, browser::kBrowserDisconnectedText);
  const std::string described = browser::describe_launch_failure(failure);
  EXPECT_EQ(described.rfind("Chrome exited while starting: ", 0), 0u) << described;
  // This phrase comes from Chromium's own output, so finding it shows that the log was added to
  // the description.
  EXPECT_NE(described.find("without --no-sandbox"), std::string::npos) << described;
}

}  // namespace
}  // namespace qm::test
