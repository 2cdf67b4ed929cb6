// The dispatcher in-process: argv parsing, worktree and actor, selection,
// the verb sides, and the status document's rules.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "computer_host/command.h"
#include "computer_host/host_tools.h"
#include "computer_host/state_files.h"
#include "computer_host/status.h"
#include "computer_host/verbs.h"
#include "support/scoped_env.h"
#include "support/test_client.h"

namespace qm::computer {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Drives the dispatcher inside the test process, from argv words to a JSON answer or an error
// text, and checks helpers for state files, program lookup, input modes and screenshot export.
// Most tests use DispatcherTest: add places a computer in the shared state, with FakeRfb standing
// in when it should be live, and run sends words as an agent, or as the viewer when a viewer
// context is passed. Time comes from a clock the tests advance by hand, so leases run out without
// sleeping. Control changes raise a computer's generation, so tests read it again before comparing
// or acting.
Json argv_params(const std::vector<std::string>& words) {
  Json p = Json::object();
  p["argv"] = words;
  return p;
}

// An empty string means the words parsed, which is how the table below marks its accepted rows.
std::string parse_error(const Json& params) {
  auto r = parse_computer_command(params);
  return r.index() == 1 ? std::get<1>(r) : std::string();
}

TEST(ComputerCommandParse, Cases) {
  struct Case {
    Json params;
    std::string error;
  };
  // One word over the limit of 256; the first is a real verb, so only the count can be at fault.
  std::vector<std::string> too_many(257, "x");
  too_many[0] = "list";
  // 256 words of 4096 bytes, 1 MiB together, are accepted; a single byte more in one word is
  // refused.
  std::vector<std::string> at_limit(256, std::string(4096, 'x'));
  std::vector<std::string> over_limit = at_limit;
  over_limit[1] += "x";
  // Hyphens in an option name become underscores before the lookup, so --bar-baz is reported as
  // --bar_baz. The number 18446744073709551616 is 2 to the power 64, one more than an unsigned
  // 64-bit integer holds. A sign without digits and a negative generation are refused as well.
  const std::vector<Case> cases = {
      {Json::object(), "computer.command requires argv array"},
      {Json{{"argv", "list"}}, "computer.command requires argv array"},
      {Json{{"argv", Json::array({"list", 1})}}, "computer.command requires argv array"},
      {Json(nullptr), "computer.command requires argv array"},
      {argv_params(too_many), "Computer command exceeds limits"},
      {argv_params(at_limit), ""},
      {argv_params(over_limit), "Computer command exceeds limits"},
      {argv_params({"status", "--id"}), "--id needs a value"},
      {argv_params({"status", "--foo", "1"}), "Unknown option --foo"},
      {argv_params({"status", "--bar-baz=1"}), "Unknown option --bar_baz"},
      {argv_params({"status", "--generation=-1"}), "generation needs an integer"},
      {argv_params({"status", "--generation", "+"}), "generation needs an integer"},
      {argv_params({"status", "--count", "18446744073709551616"}), "count needs an integer"},
      {argv_params({"click", "1", "--"}), ""},
  };
  // The printed parameters are cut to 80 bytes, since two rows carry about 1 MiB each.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.params), c.error) << dump_json(c.params).substr(0, 80);

  // std::get throws when the result is an error, so a refused command fails the test instead of
  // giving an empty one.
  auto ok = [](const std::vector<std::string>& words) {
    return std::get<ComputerCommand>(parse_computer_command(argv_params(words)));
  };
  EXPECT_EQ(ok({}).verb, "list");
  // The first word is the verb even when it looks like an option.
  EXPECT_EQ(ok({"--id", "x"}).verb, "--id");
  // Both --name=value and --name value are read, --json takes no value, "+7" becomes the number 7,
  // and a lone "-" counts as a positional word.
  auto a = ok({"status", "--id=abc", "--json", "--password-file=p", "--generation", "+7", "-", "w"});
  EXPECT_EQ(a.options["id"], "abc");
  EXPECT_EQ(a.options["password_file"], "p");
  EXPECT_EQ(a.options["generation"], 7);
  EXPECT_EQ(a.positional, (std::vector<std::string>{"-", "w"}));
  // The "--" ends option parsing and is dropped, so the --id after it stays a plain word.
  auto b = ok({"click", "10", "20", "--", "--id", "x"});
  EXPECT_FALSE(b.options.contains("id"));
  EXPECT_EQ(b.positional, (std::vector<std::string>{"10", "20", "--id", "x"}));
  // When an option is repeated, the last value wins.
  EXPECT_EQ(ok({"status", "--id", "a", "--id", "b"}).options["id"], "b");
  // An option that needs a value takes the next word whatever it looks like, so --json here is the
  // id and not a flag.
  EXPECT_EQ(ok({"status", "--id", "--json"}).options["id"], "--json");
}

TEST(ComputerCommand, HelpNeedsNoWorktreeAndIsExact) {
  ComputerHostState state;
  for (const char* verb : {"help", "--help", "-h"}) {
    // The parameters hold only argv, so a worktree lookup before the help answer would turn this
    // into an error.
    auto r = run_computer_command(state, argv_params({verb}));
    ASSERT_EQ(r.index(), 0u);
    EXPECT_EQ(std::get<Json>(r), Json({{"usage", kComputerUsage}}));
  }
  const std::string usage = kComputerUsage;
  EXPECT_EQ(usage.rfind("dev computer open [--app NAME] [--mode background|foreground]   # this host's", 0), 0u);
  EXPECT_TRUE(usage.ends_with("\nClosing a tab detaches; stop ends the computer and retains evidence."));
  // 20 line breaks and none at the end make 21 lines of usage text.
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 20);
  // The refusal comes without a worktree or a selected computer, like the help answer.
  auto unlock = run_computer_command(state, argv_params({"unlock"}));
  EXPECT_EQ(std::get<std::string>(unlock), "unlock_unavailable: Only a Mac's lock screen can be unlocked.");
}

TEST(ComputerCommand, WorktreeRules) {
  TempDir dir("qcw");
  fs::create_directories(dir.file("repo/sub/deeper"));
  // The .git entry marks the root: a search that starts in repo/sub/deeper climbs up to repo.
  fs::create_directories(dir.file("repo/.git"));
  { std::ofstream(dir.file("file")) << "x"; }
  struct Case {
    Json params;
    std::string root_or_error;
  };
  // The resolver answers with symlinks resolved, so the expected path is made canonical too.
  const std::string real_root = fs::canonical(dir.file("repo")).string();
  // An empty worktree_path counts as absent. In the last row worktree_path wins over cwd; /nowhere
  // would give an error if it were used.
  const std::vector<Case> cases = {
      {Json::object(), "Computer commands require a worktree or cwd"},
      {Json{{"worktree_path", ""}}, "Computer commands require a worktree or cwd"},
      {Json{{"worktree_path", "file:///x"}}, "Worktree must be a path on the execution host"},
      {Json{{"cwd", dir.file("file")}}, "Computer worktree must be a directory"},
      {Json{{"cwd", dir.file("repo/sub/deeper")}}, real_root},
      {Json{{"worktree_path", dir.file("repo")}, {"cwd", "/nowhere"}}, real_root},
  };
  for (const auto& c : cases) {
    auto r = resolve_computer_worktree(c.params);
    EXPECT_EQ(r.index() == 0 ? std::get<0>(r) : std::get<1>(r), c.root_or_error) << dump_json(c.params);
  }
  auto missing = resolve_computer_worktree(Json{{"cwd", dir.file("none")}});
  EXPECT_EQ(std::get<1>(missing).rfind("Cannot resolve computer worktree: ", 0), 0u);

  // A chat run id comes before a terminal id. An empty run id does not fall through to the
  // terminal: it gives the general worktree actor.
  EXPECT_EQ(agent_actor(Json{{"chat_run_id", "r1"}, {"terminal_id", "t1"}}), "agent:r1");
  EXPECT_EQ(agent_actor(Json{{"terminal_id", "t1"}}), "agent:t1");
  EXPECT_EQ(agent_actor(Json{{"chat_run_id", ""}, {"terminal_id", "t1"}}), "agent:worktree");
  EXPECT_EQ(agent_actor(Json::object()), "agent:worktree");
}

// A live stand-in backend for selection and status.
struct FakeRfb : ComputerBackend {
  // Null: an attached VNC server, which runs no display of its own.
  std::optional<std::string> display = ":7";
  // Reaches a launched program as XAUTHORITY; LaunchedProgramsStartClean sets it.
  std::optional<std::string> xauthority;
  Kind kind() const override { return Kind::kRfb; }
  std::optional<std::string> display_name() const override { return display; }
  std::optional<std::string> xauthority_path() const override { return xauthority; }
};

// Gives each test its own folder, state and clock. The state's time function captures this
// fixture, so moving clock takes effect at the dispatcher's next reading.
struct DispatcherTest : ::testing::Test {
  TempDir dir{"qcd"};
  ComputerHostState state;
  Instant clock = Clock::now();
  std::string root;
  void SetUp() override {
    // Makes wt a worktree root of its own, so the search for a root stops here.
    fs::create_directories(dir.file("wt/.git"));
    // Computers store this path and commands resolve to a canonical one; the two must be the same
    // text for a computer to belong to the worktree.
    root = fs::canonical(dir.file("wt")).string();
    state.home = dir.file("home");
    state.now = [this] { return clock; };
  }
  // The returned handle and the state share one object, so a test can change a computer between
  // commands. Without live the backend stays null, which the dispatcher treats as stopped. An
  // empty worktree means the fixture's root. The state folder is only named here, not created.
  ComputerHandle add(const std::string& id, const std::string& owner, bool live, std::string worktree = "") {
    auto c = std::make_shared<Computer>();
    c->computer_id = id;
    c->name = id;
    c->owner = owner;
    c->backend = "desktop";
    c->worktree_path = worktree.empty() ? root : worktree;
    c->state_dir = dir.file(id);
    if (live) c->live = std::make_unique<FakeRfb>();
    state.computers[id] = c;
    return c;
  }
  // The extra parameters are a copy, so adding argv and the default worktree does not touch the
  // caller's. A null viewer means the words come from an agent, identified by terminal_id when one
  // is given.
  JsonOutcome run(const std::vector<std::string>& words, Json extra = Json::object(),
                  const ComputerViewerContext* viewer = nullptr) {
    extra["argv"] = words;
    if (!extra.contains("worktree_path")) extra["worktree_path"] = root;
    return run_computer_command(state, extra, viewer);
  }
  // Gives an empty string on success, so comparing it with an expected refusal also fails when the
  // command went through.
  static std::string error(const JsonOutcome& r) { return r.index() == 1 ? std::get<1>(r) : ""; }
};

// Without --id a command picks a computer only if the actor owns exactly one live computer in this
// worktree. The steps below go through none, one, another owner's, two, and one that is stopped.
TEST_F(DispatcherTest, SelectionAndSides) {
  const std::string select = "Select a computer with --id; use dev computer list";
  EXPECT_EQ(error(run({"status"})), select);
  auto a = add("a", "agent:t1", true);
  EXPECT_EQ(std::get<Json>(run({"status"}, {{"terminal_id", "t1"}}))["computer_id"], "a");
  EXPECT_EQ(error(run({"status"}, {{"terminal_id", "t2"}})), select);
  add("b", "agent:t1", true);
  EXPECT_EQ(error(run({"status"}, {{"terminal_id", "t1"}})), select);
  add("c", "agent:t3", false);
  EXPECT_EQ(error(run({"status"}, {{"terminal_id", "t3"}})), select);  // stopped only
  EXPECT_EQ(error(run({"status", "--id", "zzz"})), select);

  TempDir other("qco");
  // The owner matches but the worktree does not, so naming the id is not enough.
  auto foreign = add("f", "agent:t1", true, other.path());
  const Instant before = foreign->last_activity;
  // Time moves first, so a refusal that refreshed last_activity would show as a difference from
  // before, and the accepted command below must store the new time.
  clock += std::chrono::seconds(5);
  EXPECT_EQ(error(run({"status", "--id", "f"})), "Computer belongs to another worktree");
  EXPECT_EQ(foreign->last_activity, before);
  ASSERT_EQ(run({"status", "--id", "a"}).index(), 0u);
  EXPECT_EQ(a->last_activity, clock);

  // Three of these verbs exist for the viewer, yet an agent gets the same answer as for the
  // made-up "bogus".
  for (const char* verb : {"take", "resume", "frame", "bogus"}) {
    EXPECT_EQ(error(run({verb, "--id", "a"})), std::string("Unknown or unavailable computer command: ") + verb);
  }
  ComputerViewerContext viewer{"a", "viewer:1", root};
  // The reverse side: verbs that agents use and a viewer context is refused.
  for (const char* verb : {"list", "open", "view", "wait-control", "help"}) {
    EXPECT_EQ(error(run({verb}, Json::object(), &viewer)),
              std::string("Unknown or unavailable computer command: ") + verb);
  }
  // The viewer's id wins over the words.
  EXPECT_EQ(std::get<Json>(run({"status", "--id", "b"}, Json::object(), &viewer))["computer_id"], "a");

  auto list = std::get<Json>(run({"list"}));
  // a, b and the stopped c are listed; f is left out because it lives in another worktree.
  EXPECT_EQ(list["computers"].size(), 3u);
  // No words at all means list.
  EXPECT_EQ(std::get<Json>(run({})), list);
}

TEST_F(DispatcherTest, StatusDocument) {
  auto c = add("a", "agent:t1", false);
  // The moment is passed in, because the controller entry depends on the age of its claim.
  Json s = computer_status_json(*c, clock);
  EXPECT_EQ(s["state"], "stopped");
  EXPECT_EQ(s["display"], nullptr);
  EXPECT_EQ(s["input"]["target"], Json({{"kind", "desktop"}}));
  EXPECT_EQ(s["input"]["notice"], nullptr);
  EXPECT_EQ(s["capabilities"]["launch"], false);
  EXPECT_EQ(s["capabilities"]["windows"], false);
  EXPECT_EQ(s["coordinate_space"], "screenshot_pixels");
  EXPECT_EQ(s["input"]["modes"], Json::array({"foreground"}));
  EXPECT_EQ(s["input"]["mode"], "foreground");
  // Keys are written in alphabetical order without spaces, so the text can be compared from its
  // first byte.
  EXPECT_EQ(dump_json(s).rfind("{\"artifacts\":[],\"backend\":\"desktop\",\"capabilities\":{\"accessibility\"", 0), 0u);

  c->live = std::make_unique<FakeRfb>();
  // Pending setup decides the state even though a live backend is present.
  c->setup = ComputerSetup{"installing", "wait"};
  s = computer_status_json(*c, clock);
  EXPECT_EQ(s["state"], "setup");
  EXPECT_EQ(s["setup"]["retrying"], true);
  EXPECT_EQ(s["setup"]["macos"], false);
  EXPECT_EQ(s["display"], ":7");
  EXPECT_EQ(computer_unavailable_reason(*c), "Computer setup is pending (installing): wait");
  c->setup.reset();
  // A pause shows in the state but is no reason for being unavailable; the input check refuses on
  // it separately.
  c->paused = true;
  EXPECT_EQ(computer_status_json(*c, clock)["state"], "paused");
  EXPECT_EQ(computer_unavailable_reason(*c), std::nullopt);

  // The actor's prefix decides the label shown, human or agent, and a null means nobody is shown
  // in control. The viewer's claim still counts at 119 seconds and is gone at 120. An agent's
  // claim of 119 seconds is still shown, although another agent may take over after 30.
  struct ControllerCase {
    std::string actor;
    int age;
    Json shown;
  };
  for (const auto& k : std::vector<ControllerCase>{{"viewer:x", 119, "human"},
                                                   {"agent:t", 119, "agent"},
                                                   {"viewer:x", 120, nullptr},
                                                   {"agent:t", 0, "agent"}}) {
    // Dating the claim back gives it the wanted age without moving the clock.
    c->controller = ComputerController{k.actor, clock - std::chrono::seconds(k.age)};
    EXPECT_EQ(computer_status_json(*c, clock)["controller"], k.shown) << k.actor << " " << k.age;
  }

  // This computer is stopped, so these capabilities follow from the backend's name and not from a
  // running one.
  auto native = add("n", "agent:t1", false);
  native->backend = "native";
  s = computer_status_json(*native, clock);
  EXPECT_EQ(s["capabilities"]["accessibility"], true);
  EXPECT_EQ(s["input"]["modes"], Json::array({"background", "foreground"}));
  EXPECT_EQ(s["capabilities"]["background_input"], true);
}

// Control with the injected clock: leases, take, hand-off, pause and resume.
TEST_F(DispatcherTest, ControlLeasesAndHandOff) {
  auto c = add("a", "agent:t1", true);
  fs::create_directories(c->state_dir);
  ComputerViewerContext viewer{"a", "viewer:1", root};
  // Asking is not free of effects: an accepted call claims control for the actor or renews its
  // claim. Passing the current generation makes sure that a refusal here comes from control and
  // not from a stale number.
  auto input = [&](const std::string& actor) { return check_computer_input_allowed(*c, actor, c->generation, clock); };
  auto generation = [&] { return c->generation; };
  const std::string other_agent = "Computer is controlled by another participant. Wait for control to be returned.";
  // This text is for a lease the viewer holds; the next one is for a hand-off, and it wins when
  // both apply.
  const std::string user_holds = "user_in_control: wait for the user to return control, then observe again. Use wait-control.";
  const std::string handed_off = "user_in_control: waiting for the user to take control and return it. Use wait-control.";

  // Generations: none and stale are refused; the holder is never blocked by its own claim.
  EXPECT_EQ(check_computer_input_allowed(*c, "agent:t1", std::nullopt, clock).value_or(""),
            "Stale or missing generation. Take a screenshot and use its generation before acting.");
  // The number must match exactly, so one that is too high is refused like an old one.
  EXPECT_TRUE(check_computer_input_allowed(*c, "agent:t1", c->generation + 1, clock).has_value());
  EXPECT_EQ(input("agent:t1"), std::nullopt);
  // An agent's claim lasts 30 seconds from its last accepted input. Agent t1 claims at 0 and
  // renews at 29, so t2 is still refused at 58, which is 29 seconds after the renewal, and gets
  // control at 59.
  clock += std::chrono::seconds(29);
  EXPECT_EQ(input("agent:t2").value_or(""), other_agent);
  EXPECT_EQ(input("agent:t1"), std::nullopt);  // renews t1's claim
  clock += std::chrono::seconds(29);
  EXPECT_EQ(input("agent:t2").value_or(""), other_agent);
  clock += std::chrono::seconds(1);
  EXPECT_EQ(input("agent:t2"), std::nullopt);
  EXPECT_EQ(c->controller->actor, "agent:t2");
  EXPECT_EQ(c->last_activity, clock);

  // The viewer takes over an agent's claim; agents wait 120 s.
  uint64_t g = generation();
  EXPECT_EQ(std::get<Json>(run({"take"}, Json::object(), &viewer))["controller"], "human");
  EXPECT_EQ(generation(), g + 1);
  clock += std::chrono::seconds(119);
  EXPECT_EQ(input("agent:t2").value_or(""), user_holds);
  EXPECT_EQ(computer_status_json(*c, clock)["controller"], "human");
  // At exactly 120 seconds the lease is over for the status and the input check alike, and t2 can
  // claim again without a release.
  clock += std::chrono::seconds(1);
  EXPECT_EQ(computer_status_json(*c, clock)["controller"], nullptr);
  EXPECT_EQ(input("agent:t2"), std::nullopt);
  EXPECT_EQ(computer_status_json(*c, clock)["controller"], "agent");

  // Release by a non-holder changes nothing; by the holder it frees at once.
  g = generation();
  // The command itself succeeds and answers with the status, which still names the agent t2 as
  // controller.
  EXPECT_EQ(std::get<Json>(run({"release", "--id", "a"}, {{"terminal_id", "t9"}}))["controller"], "agent");
  EXPECT_EQ(generation(), g);
  run({"release", "--id", "a"}, {{"terminal_id", "t2"}});
  EXPECT_EQ(c->controller, std::nullopt);
  EXPECT_EQ(generation(), g + 1);

  // Hand-off: agents are refused whatever the leases; the viewer acts at once, takes and releases.
  EXPECT_EQ(input("agent:t1"), std::nullopt);
  g = generation();
  // The words left after the options are joined with single spaces to form the intent.
  Json handed = std::get<Json>(run({"handoff", "--id", "a", "log", "in", "please"}, {{"terminal_id", "t1"}}));
  EXPECT_EQ(handed["handoff"], true);
  EXPECT_EQ(handed["intent"], "log in please");
  EXPECT_EQ(generation(), g + 1);
  EXPECT_EQ(input("agent:t1").value_or(""), handed_off);
  // The viewer needs no take before acting, although t1 claimed control just before the hand-off.
  EXPECT_EQ(input("viewer:1"), std::nullopt);
  run({"take"}, Json::object(), &viewer);
  EXPECT_EQ(input("agent:t1").value_or(""), handed_off);
  // The viewer's release ends the hand-off and clears its intent, so t1 may act at once instead of
  // waiting out 120 seconds.
  Json released = std::get<Json>(run({"release"}, Json::object(), &viewer));
  EXPECT_EQ(released["handoff"], false);
  EXPECT_EQ(released["intent"], "");
  EXPECT_EQ(input("agent:t1"), std::nullopt);

  // Pause stops everyone until the viewer resumes; setup is reported before the pause.
  g = generation();
  // Pausing also drops the current claim, whoever held it.
  EXPECT_EQ(std::get<Json>(run({"pause", "--id", "a"}, {{"terminal_id", "t1"}}))["state"], "paused");
  EXPECT_EQ(c->controller, std::nullopt);
  EXPECT_EQ(generation(), g + 1);
  EXPECT_EQ(input("viewer:1").value_or(""), "Computer is paused; resume it from the viewer");
  // With both setup and pause in force, input and resume report the setup. The refused resume
  // leaves the computer paused.
  c->setup = ComputerSetup{"installing", "tools"};
  EXPECT_EQ(input("agent:t1").value_or(""), "Computer setup is pending (installing): tools");
  EXPECT_EQ(error(run({"resume"}, Json::object(), &viewer)), "Computer setup is pending (installing): tools");
  c->setup.reset();
  EXPECT_EQ(std::get<Json>(run({"resume"}, Json::object(), &viewer))["state"], "running");
  // One step for the pause and one for the resume; the refused resume added none.
  EXPECT_EQ(generation(), g + 2);
  EXPECT_EQ(input("agent:t1"), std::nullopt);

  // task keeps 500 scalars and never splits one; done empties it without a new generation.
  g = generation();
  // Each accented letter takes two bytes in UTF-8, so 600 of them are 1200 bytes and the kept 500
  // are 1000. A limit counted in bytes would keep only 250 letters.
  std::string accents;
  for (int i = 0; i < 600; ++i) accents += "\u00e9";
  Json long_task = std::get<Json>(run({"task", "--id", "a", accents}, {{"terminal_id", "t1"}}));
  std::string kept;
  for (int i = 0; i < 500; ++i) kept += "\u00e9";
  EXPECT_EQ(long_task["intent"], kept);
  EXPECT_EQ(std::get<Json>(run({"task", "--id", "a", std::string(600, 'x')}, {{"terminal_id", "t1"}}))["intent"],
            std::string(500, 'x'));
  EXPECT_EQ(std::get<Json>(run({"done", "--id", "a"}, {{"terminal_id", "t1"}}))["intent"], "");
  EXPECT_EQ(generation(), g);
}

TEST_F(DispatcherTest, WaitControl) {
  auto c = add("a", "agent:t1", true);
  ComputerViewerContext viewer{"a", "viewer:1", root};
  const std::string still = "Still waiting for user control; call wait-control again when appropriate";
  c->paused = true;
  // With a timeout of 0 the command looks once and answers; a paused computer counts as still
  // waiting for the user.
  EXPECT_EQ(error(run({"wait-control", "--id", "a", "--timeout", "0"})), still);
  c->paused = false;
  // Neither paused nor held by the viewer, so there is nothing to wait for.
  EXPECT_EQ(std::get<Json>(run({"wait-control", "--id", "a", "--timeout", "0"}))["state"], "running");
  // A stopped computer nobody holds answers at once.
  auto stopped = add("s", "agent:t1", false);
  EXPECT_EQ(std::get<Json>(run({"wait-control", "--id", "s"}))["state"], "stopped");

  // The viewer's release lands between two looks (the waiter holds no lock while it sleeps).
  run({"take"}, Json::object(), &viewer);
  // The thread uses the fixture and the viewer by reference, so it must be joined before either
  // goes away.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    run({"release"}, Json::object(), &viewer);
  });
  auto waited = run({"wait-control", "--id", "a", "--timeout", "20"});
  // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  releaser.join();
  ASSERT_EQ(waited.index(), 0u) << error(waited);
  EXPECT_EQ(std::get<Json>(waited)["controller"], nullptr);
}

// Viewer-only observation: frame answers the latest picture in Base64.
TEST_F(DispatcherTest, FrameAndArtifactsFromTheViewer) {
  auto c = add("a", "agent:t1", true);
  // The byte 0x89 is not valid UTF-8 on its own, so the picture can travel in JSON only in encoded
  // form.
  c->frame_png = "\x89PNG-bytes";
  ComputerViewerContext viewer{"a", "viewer:1", root};
  Json frame = std::get<Json>(run({"frame"}, Json::object(), &viewer));
  EXPECT_EQ(frame["image"], encode_base64(c->frame_png));
  EXPECT_EQ(std::get<Json>(run({"artifacts"}, Json::object(), &viewer)), Json({{"artifacts", Json::array()}}));
  // The path would be written on this host, which only the agent's side of screenshot may ask for.
  EXPECT_EQ(error(run({"screenshot", "out.png"}, Json::object(), &viewer)),
            "A viewer cannot export a screenshot to a path");
  EXPECT_EQ(c->frame_png, "\x89PNG-bytes");  // nothing was captured
}

// windows, window and launch: agent-only, the input check first, then the
// refusals of a screen seen through RFB.
TEST_F(DispatcherTest, WindowsWindowAndLaunchRefusals) {
  auto c = add("a", "agent:t1", true);
  auto vnc = add("v", "agent:t1", true);
  // Without a display name this computer stands for an attached VNC server. The cast is sound
  // because add made the live backend a FakeRfb.
  static_cast<FakeRfb&>(*vnc->live).display.reset();
  const std::string one_screen_list = "This computer shows one screen; windows are listed on a Mac through CuaDriver";
  const std::string one_screen_pick = "This computer shows one screen; choosing a window needs a Mac through CuaDriver";
  const std::string stale = "Stale or missing generation. Take a screenshot and use its generation before acting.";
  // Read once and used to the end, as none of the commands below raises the generation, not even
  // the one that claims control.
  const std::string g = std::to_string(c->generation);

  ComputerViewerContext viewer{"a", "viewer:1", root};
  for (const char* verb : {"windows", "window", "launch"}) {
    // The words after "--" give launch a program, so the refusal is about the viewer's side and
    // not about a missing argument.
    EXPECT_EQ(error(run({verb, "--", "true"}, Json::object(), &viewer)),
              std::string("Unknown or unavailable computer command: ") + verb);
  }
  // Listing claims nothing: this call has no terminal id, and t1 still gets control right after
  // it.
  EXPECT_EQ(error(run({"windows", "--id", "a", "--app", "Finder"})), one_screen_list);
  // window uses the computer's own generation: no generation is needed, and it claims control.
  EXPECT_EQ(error(run({"window", "desktop", "--id", "a"}, {{"terminal_id", "t1"}})), one_screen_pick);
  // The claim stands although the command was refused, because the input check runs before the
  // backend is asked.
  EXPECT_EQ(c->controller->actor, "agent:t1");
  EXPECT_EQ(error(run({"window", "--app", "Finder", "--id", "a"}, {{"terminal_id", "t2"}})),
            "Computer is controlled by another participant. Wait for control to be returned.");
  // Holding control does not replace the generation, which launch needs from its caller.
  EXPECT_EQ(error(run({"launch", "--id", "a", "--", "true"}, {{"terminal_id", "t1"}})), stale);
  EXPECT_EQ(error(run({"launch", "--id", "a", "--generation", g}, {{"terminal_id", "t1"}})),
            "launch needs a program after --");
  // This computer has no display of its own to start a program on, so the refusal comes before
  // "true" is looked for.
  EXPECT_EQ(error(run({"launch", "--id", "v", "--generation", std::to_string(vnc->generation), "--", "true"},
                      {{"terminal_id", "t1"}})),
            "launch -- PROGRAM runs programs on managed Linux desktops. On a Mac, start an app in the background "
            "with launch --app NAME.");
  // The failure to start the program comes back as the answer to launch, with error number 2 for a
  // missing file.
  EXPECT_EQ(error(run({"launch", "--id", "a", "--generation", g, "--", "/nonexistent/program"},
                      {{"terminal_id", "t1"}})),
            "No such file or directory (os error 2)");
  // Setup and pause refuse before anything else.
  c->paused = true;
  EXPECT_EQ(error(run({"window", "desktop", "--id", "a"}, {{"terminal_id", "t1"}})),
            "Computer is paused; resume it from the viewer");
  c->paused = false;
  // Dropping the backend turns the computer into a stopped one while t1's claim remains.
  c->live.reset();
  EXPECT_EQ(error(run({"windows", "--id", "a"})), "Computer has stopped");
  // The caller is not the holder t1, yet hears that the computer has stopped: that check comes
  // before the one for control.
  EXPECT_EQ(error(run({"launch", "--id", "a", "--generation", g, "--", "true"})), "Computer has stopped");
}

// A launched program sees only its three null streams, default signal
// dispositions, an empty mask, the display's variables and the worktree,
// whatever this process holds; and it is reaped when it exits.
TEST_F(DispatcherTest, LaunchedProgramsStartClean) {
  auto c = add("a", "agent:t1", true);
  static_cast<FakeRfb&>(*c->live).xauthority = "/tmp/x-authority";
  // A value in this process makes the later "unset" meaningful: the launch has to remove the
  // variable.
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/host-bus");
  // Opened without O_CLOEXEC, so an ordinary fork and exec would hand it to the program.
  const int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  // A number below 3 would be one of the standard streams and could not show up as an extra
  // descriptor.
  ASSERT_GE(leaked, 3);
  struct sigaction ignore {}, old_pipe {};
  // Ignored signals and the blocked mask both survive exec, so the launcher has to reset them for
  // the child.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  const std::string out = dir.file("seen");
  // The text goes to a .tmp file that is then renamed, so once the file is visible it is complete.
  // The exec puts sleep in the shell's place under the same pid, which keeps the reported process
  // alive for the checks below.
  const std::string script = "printf '%s|%s|%s|%s\\n' \"$DISPLAY\" \"$XAUTHORITY\" \"${DBUS_SESSION_BUS_ADDRESS-unset}\" "
                             "\"$(pwd -P)\" > " + out + ".tmp && mv " + out + ".tmp " + out + " && exec sleep 60";
  auto launched = run({"launch", "--id", "a", "--generation", std::to_string(c->generation), "--", "sh", "-c", script},
                      {{"terminal_id", "t1"}});
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::close(leaked);
  // Checked only after the mask, the handler and the descriptor are restored, since a failed
  // ASSERT leaves the test at once.
  ASSERT_EQ(launched.index(), 0u) << error(launched);
  const Json answer = std::get<Json>(launched);
  EXPECT_EQ(answer["display"], ":7");
  const pid_t pid = answer["pid"].get<pid_t>();
  ASSERT_TRUE(test::eventually([&] { return fs::exists(out); }, std::chrono::seconds(60)));
  EXPECT_EQ(test::slurp(out), ":7|/tmp/x-authority|unset|" + root + "\n");
  const std::string proc = "/proc/" + std::to_string(pid);
  // The output file appears before the shell turns into sleep, so the test waits for the exec
  // before it reads descriptors and masks.
  ASSERT_TRUE(test::eventually(
      [&] {
        // The overload with an error code does not throw if the link cannot be read yet; the next
        // try follows.
        std::error_code e;
        return fs::read_symlink(proc + "/exe", e).filename() == "sleep";
      },
      std::chrono::seconds(60)));
  std::map<std::string, std::string> fds;
  for (const auto& e : fs::directory_iterator(proc + "/fd")) {
    fds[e.path().filename().string()] = fs::read_symlink(e.path()).string();
  }
  // Comparing the whole map also rules out extras: the leaked descriptor would be a fourth entry.
  EXPECT_EQ(fds, (std::map<std::string, std::string>{{"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}}));
  const std::string status = test::slurp(proc + "/status");
  // The masks are hexadecimal with one bit for each signal. A blocked SIGUSR1, number 10, would
  // show as 200 here, and an ignored SIGPIPE, number 13, as 1000 in the next line.
  EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_NE(status.find("SigIgn:\t0000000000000000\n"), std::string::npos) << status;
  // Starting a program does not begin a new generation, so the number the agent holds stays
  // usable.
  EXPECT_EQ(c->generation, std::get<Json>(run({"status", "--id", "a"}))["generation"]);
  // Its reaper, not the computer, waits for it: no zombie stays behind.
  ::kill(pid, SIGTERM);
  // An ended process keeps its /proc entry until its parent waits for it, so the entry going away
  // proves that it was reaped.
  EXPECT_TRUE(test::eventually([&] { return !fs::exists(proc); }, std::chrono::seconds(60)));
}

TEST(ComputerInputMode, SandboxAndRules) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* backend;
    bool sandbox;
  };
  // Unset leaves the backend's default: on for desktop, off for vnc. Spaces and case are ignored,
  // so "  TRUE " switches it on. The word "on" is not recognised and falls back to the default,
  // which is why it gives false for vnc and true for desktop.
  for (const auto& c : std::vector<Case>{{nullptr, "desktop", true},
                                         {nullptr, "vnc", false},
                                         {"  TRUE ", "vnc", true},
                                         {"on", "vnc", false},
                                         {"on", "desktop", true},
                                         {"No", "desktop", false},
                                         {"1", "native", true}}) {
    test::ScopedEnv env("QUILLMORET_COMPUTER_SANDBOX", c.value);
    EXPECT_EQ(read_computer_sandbox_flag(c.backend), c.sandbox) << (c.value ? c.value : "unset") << c.backend;
  }
  auto vnc = resolve_input_mode("vnc", false, false, "background");
  EXPECT_EQ(vnc.error.value_or(""),
            "This computer has no background input: it is a VNC screen, where input always reaches whoever is at "
            "it. Use foreground input.");
  // With the third argument set, a background request on a desktop resolves to foreground.
  EXPECT_EQ(resolve_input_mode("desktop", false, true, "background").mode, "foreground");
  EXPECT_EQ(resolve_input_mode("native", true, false, "background").mode, "background");
  // Differs from the call above only in the second argument, which decides whether native has
  // background input. The text names this host, so the expected string is built at run time.
  EXPECT_EQ(resolve_input_mode("native", false, false, "background").error,
            "This computer has no background input: it shows " + host_display_name() +
                "'s screen through Screen Sharing, where input always reaches whoever is at the Mac. Use foreground "
                "input.");
  EXPECT_EQ(resolve_input_mode("vnc", false, false, "sideways").error, "Input mode must be background or foreground");
}

TEST(ComputerStateFiles, PrivateFoldersAndFiles) {
  TempDir dir("qcp");
  // Missing parents are created too, and the check of a/b shows that they are as private as the
  // last folder.
  EXPECT_EQ(ensure_private_state_dir(dir.file("a/b/c")), std::nullopt);
  struct stat st {};
  ::stat(dir.file("a/b").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::symlink(dir.file("a").c_str(), dir.file("link").c_str());
  // The link leads to a folder that would pass, so it is the link itself that is examined and not
  // its target.
  EXPECT_EQ(ensure_private_state_dir(dir.file("link")), "Computer state must be a directory owned by this user");
  { std::ofstream(dir.file("file")) << "x"; }
  EXPECT_EQ(ensure_private_state_dir(dir.file("file")), "Computer state must be a directory owned by this user");
  ::mkdir(dir.file("shared").c_str(), 0755);
  ::chmod(dir.file("shared").c_str(), 0755);
  // An existing folder that others can read is refused and left alone; the mode is still 0755
  // afterwards.
  EXPECT_EQ(ensure_private_state_dir(dir.file("shared")),
            "Computer state must be a private directory: " + dir.file("shared"));
  ::stat(dir.file("shared").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  EXPECT_EQ(write_private_file_atomically(dir.file("a/f.json"), "one"), std::nullopt);
  EXPECT_EQ(test::slurp(dir.file("a/f.json")), "one");
  ::stat(dir.file("a/f.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The writer does not create a missing parent folder; it returns an error.
  EXPECT_TRUE(write_private_file_atomically(dir.file("missing/f.json"), "x").has_value());
  size_t entries = 0;
  // Counts names that start with a dot, the form a leftover temporary file would have; the
  // iterator itself skips "." and "..".
  for (auto& e : fs::directory_iterator(dir.file("a"))) entries += e.path().filename().string().starts_with(".");
  EXPECT_EQ(entries, 0u);
}

TEST(ComputerTools, FindExecutable) {
  TempDir dir("qcx");
  { std::ofstream(dir.file("tool")) << "#!/bin/sh\n"; }
  ::mkdir(dir.file("dirtool").c_str(), 0700);
  // The empty entry and the folder that does not exist must not end the search or raise an error.
  test::ScopedEnv path("PATH", (dir.path() + "::/nonexistent").c_str());
  EXPECT_EQ(find_executable("tool"), dir.file("tool"));
  // The folder's mode includes the execute bit, so permission alone is not enough to count as a
  // program.
  EXPECT_EQ(find_executable("dirtool"), std::nullopt);
  EXPECT_EQ(find_executable("surely-not-a-program-here"), std::nullopt);
}

}  // namespace
}  // namespace qm::computer

namespace qm::computer {
namespace {

// An export whose write fails leaves no partial file at the user's path.
TEST(ScreenshotExport, FailedWriteRemovesTheFile) {
  TempDir dir("qce");
  const std::string png(4096, 'p');
  const std::string existing = dir.file("kept.png");
  { std::ofstream(existing) << "old"; }
  const std::string refused = "Cannot export screenshot (existing files are preserved): ";
  // The export never replaces a file, and the old content is read back to show it.
  EXPECT_EQ(export_screenshot_file(existing, png).value_or("").rfind(refused, 0), 0u);
  EXPECT_EQ(test::slurp(existing), "old");
  ::symlink(dir.file("elsewhere.png").c_str(), dir.file("link.png").c_str());
  // The link's target does not exist; following the link would create elsewhere.png, so the name
  // being taken is enough for a refusal.
  EXPECT_EQ(export_screenshot_file(dir.file("link.png"), png).value_or("").rfind(refused, 0), 0u);
  EXPECT_FALSE(fs::exists(dir.file("elsewhere.png")));

  struct rlimit old_limit {};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  // Writing past the file size limit raises SIGXFSZ, which by default ends the process; ignored,
  // the write fails with an error instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered, so it can be raised again without privileges. Of the 4096
  // bytes at most 1000 fit, so the write fails after the file was created.
  small.rlim_cur = 1000;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // The limit holds for the whole process, so it is lifted right after this call, before any
  // assertion can print or return.
  auto failed = export_screenshot_file(dir.file("big.png"), png);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(failed.value_or("").rfind("File too large", 0), 0u) << failed.value_or("");
  EXPECT_FALSE(fs::exists(dir.file("big.png")));

  // The same bytes go through once the limit is back, so the failure above was due to the limit
  // alone.
  ASSERT_EQ(export_screenshot_file(dir.file("new.png"), png), std::nullopt);
  EXPECT_EQ(test::slurp(dir.file("new.png")), png);
  struct stat st {};
  ::stat(dir.file("new.png").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace qm::computer
