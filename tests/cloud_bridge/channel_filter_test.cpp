// What a Mac that came through a relay channel may ask of the daemon, as a
// table over a small workspace on disk: its files, a protected file or two,
// links into and out of it.
#include "cloud_bridge/relay/channel_filter.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/scoped_env.h"
#include "support/test_client.h"

namespace qm::cloud_bridge {
namespace {

// The registry built in SetUp has the first conversation active on kClient and the second one on
// another Mac.
const std::string kWorkspace = "0c1f4a52-7a43-4a8e-9a4b-2f7f1b9d0a01";
const std::string kSession = "5d0c3c0e-8f4b-4c53-9b59-1f2a3b4c5d6e";
const std::string kOtherSession = "6e1d4d1f-9a5c-4d64-8c6a-2a3b4c5d6e7f";
const std::string kClient = "mac-client-7";

// Two refusals for a missing edit right: this one for terminal and admin methods, the next for
// changes to files. Methods under admin/ get it even when the right is there.
constexpr char kNeedsEdit[] = "Use this Mac before controlling the shared agent";
constexpr char kChanging[] = "Use this Mac before changing cloud files";
constexpr char kOutside[] = "Source access is outside this workspace";
constexpr char kProtected[] = "Protected cloud path";

// What the relay says about the connected Mac: its client id and the conversations it was admitted
// to, each with its can_edit flag.
Json admission(const Json& sessions) { return Json{{"client_id", kClient}, {"sessions", sessions}}; }
Json call(const std::string& method, const Json& params = Json::object()) {
  return Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
}

// Builds a small project on disk and the matching registry entry, then passes single requests
// through the filter. The filter reads real links and folders, so the paths in the tests have to
// exist or be missing as their case needs.
class ChannelFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The filter answers with resolved paths. The temporary directory may itself lie behind a
    // link, so it is resolved first, or the comparisons with root would fail.
    home = real(scratch.path());
    root = home + "/project";
    // Parents come before their children, because mkdir creates only the last part of a path.
    for (const char* dir : {"/project", "/project/src", "/project/.git", "/outside", "/.ssh"}) {
      ASSERT_EQ(::mkdir((home + dir).c_str(), 0700), 0) << dir;
    }
    // The bytes ef bc 8e are the full-width full stop, which the filter must treat like a plain
    // dot. The literal is split there because the "e" of "env" would otherwise be read as another
    // hex digit. The name with ff is not valid UTF-8; the writes are not checked, so a file system
    // that refuses such a name does not stop the setup.
    for (const char* file : {"/project/README.md", "/project/.env", "/project/.git/config", "/project/.ENV.production",
                             "/project/src/.envrc", "/project/\xef\xbc\x8e" "env", "/outside/secret", "/.ssh/id_rsa",
                             "/project/\xff"}) {
      std::ofstream(home + file) << "x";
    }
    // Three links: one to a folder outside, one to a file inside, and one to an outside file that
    // does not exist. A write through the last would create a file outside the project, so it has
    // to be refused although there is nothing there to resolve.
    ASSERT_EQ(::symlink((home + "/outside").c_str(), (root + "/out").c_str()), 0);
    ASSERT_EQ(::symlink("README.md", (root + "/readme-link").c_str()), 0);
    ASSERT_EQ(::symlink((home + "/outside/new-file").c_str(), (root + "/dangling").c_str()), 0);

    state = new_cloud_bridge_state();
    Workspace w;
    w.id = kWorkspace;
    w.root = root;
    Session mine;
    mine.id = kSession;
    mine.active_client_id = kClient;
    Session theirs;
    theirs.id = kOtherSession;
    theirs.active_client_id = "another-mac";
    w.sessions = {{kSession, mine}, {kOtherSession, theirs}};
    // The registry and the fixture each hold a copy of the workspace. A test can therefore change
    // the live one while the filter is still handed the older one.
    state->records.workspaces[kWorkspace] = w;
    workspace = w;
  }

  // Given no buffer, realpath allocates the result, which has to be freed here. If the path cannot
  // be resolved it is returned unchanged.
  static std::string real(const std::string& path) {
    char* r = ::realpath(path.c_str(), nullptr);
    std::string out = r ? r : path;
    std::free(r);
    return out;
  }

  // Returns the refusal, or nothing if the request may go on. An allowed message is rewritten in
  // place, with resolved paths and the allowed root, so callers pass a copy when they need the
  // original.
  TextError filter(Json& message, const Json& admitted) {
    return filter_channel_request(message, admitted, workspace, *state);
  }

  test::TempDir scratch{"qmfilter"};
  std::string home;
  std::string root;
  std::shared_ptr<CloudBridgeState> state;
  Workspace workspace;

  // Has the edit right in full: the admission allows editing and the registry shows the
  // conversation active on this client. Both are needed; the bystander below has only the first.
  const Json editor = admission(Json::array({Json{{"id", kSession}, {"can_edit", true}}}));
  const Json reader = admission(Json::array({Json{{"id", kSession}, {"can_edit", false}}}));
  // Editable, but the conversation is active on another Mac.
  const Json bystander = admission(Json::array({Json{{"id", kOtherSession}, {"can_edit", true}}}));
};

TEST_F(ChannelFilterTest, DecidesEachRequestAsTheTableSays) {
  // Paths that start with "~" are resolved through HOME, so it has to point at the scratch
  // directory while the table runs.
  test::ScopedEnv home_var("HOME", home.c_str());
  const std::string ws_upper = "0C1F4A52-7A43-4A8E-9A4B-2F7F1B9D0A01";
  // Some rows look alike but test separate rules. The path "-other" begins with the root's text
  // but is a sibling, so a plain prefix match is not enough. In the copy and rename rows "path" is
  // harmless, and "from" or "to" decides.
  struct Case {
    // Link targets count from the folder of the link: "../outside/secret" in a link directly under
    // the root leaves the project, while "../README.md" in src ends at the root's README. The
    // allowed target is passed on as written, not resolved.
    const char* name;
    // Without the edit right, protected names such as .env are refused for reading too; the same
    // request from the editor passes.
    Json admitted;
    // The Mac's own limits are not taken over: its allowedRoot is replaced by the project root,
    // and a request for shared state of another conversation is cut down to the admitted ones.
    Json message;
    std::string refusal;  // empty: allowed
    // Only the members listed here are compared. An empty entry is null and has nothing to loop
    // over, so such a row checks the decision alone.
    Json params;          // members the daemon must see
  } cases[] = {
      {"read via ~", reader, call("fs/readFile", {{"path", "~/project/README.md"}}), "",
       {{"path", root + "/README.md"}, {"allowedRoot", root}}},
      {"read through a link inside", reader, call("fs/readFile", {{"path", root + "/readme-link"}}), "",
       {{"path", root + "/README.md"}}},
      {"allowedRoot from the Mac is replaced", reader,
       call("fs/readFile", {{"path", root + "/README.md"}, {"allowedRoot", root + "/src"}}), "",
       {{"allowedRoot", root}}},
      {".env", reader, call("fs/readFile", {{"path", root + "/.env"}}), kProtected, {}},
      {".git/config", reader, call("fs/readFile", {{"path", root + "/.git/config"}}), kProtected, {}},
      {".ENV.production", reader, call("fs/readFile", {{"path", root + "/.ENV.production"}}), kProtected, {}},
      {"full-width dot env", reader, call("fs/stat", {{"path", root + "/\xef\xbc\x8e" "env"}}), kProtected, {}},
      {".envrc is not protected", reader, call("fs/readFile", {{"path", root + "/src/.envrc"}}), "", {}},
      {".env with the edit right", editor, call("fs/readFile", {{"path", root + "/.env"}}), "", {}},
      {"write without the edit right", reader, call("fs/writeFile", {{"path", root + "/src/new.txt"}}), kChanging, {}},
      {"write with the edit right", editor, call("fs/writeFile", {{"path", root + "/src/new.txt"}}), "",
       {{"path", root + "/src/new.txt"}}},
      {"write, editor active elsewhere", bystander, call("fs/writeFile", {{"path", root + "/src/new.txt"}}), kChanging,
       {}},
      {"link out of the root", editor, call("fs/readFile", {{"path", root + "/out/secret"}}), kOutside, {}},
      {"missing parent", editor, call("fs/writeFile", {{"path", root + "/missing/new.txt"}}),
       "Source parent is unavailable", {}},
      {"no last name", editor, call("fs/mkdir", {{"path", root + "/missing/.."}}), "Invalid source path", {}},
      {"dangling link out of the root", editor, call("fs/writeFile", {{"path", root + "/dangling"}}),
       "Source path is unavailable", {}},
      {"not UTF-8", reader, call("fs/stat", {{"path", root + "/\xff"}}), "Invalid source path", {}},
      {"the root itself", reader, call("fs/listDir", {{"directory", "~/project"}}), "", {{"directory", root}}},
      {"no path", reader, call("fs/listDir", {{"recursive", true}}), "Missing source path", {}},
      {"outside by name", editor, call("fs/readFile", {{"path", home + "/outside/secret"}}), kOutside, {}},
      {"root as a prefix of a name", editor, call("fs/stat", {{"path", root + "-other"}}), kOutside, {}},
      {"copy from a decoy path", editor,
       call("fs/copy", {{"path", root + "/README.md"}, {"from", "~/.ssh/id_rsa"}, {"to", root + "/stolen"}}), kOutside,
       {}},
      {"copy inside", editor,
       call("fs/copy", {{"path", root + "/README.md"}, {"from", "~/project/README.md"}, {"to", "~/project/src/copy"}}),
       "", {{"from", root + "/README.md"}, {"to", root + "/src/copy"}}},
      {"rename out", editor,
       call("fs/rename", {{"path", root + "/README.md"}, {"from", root + "/README.md"}, {"to", home + "/outside/r"}}),
       kOutside, {}},
      {"link target outside", editor, call("fs/symlink", {{"path", root + "/l"}, {"target", "../outside/secret"}}),
       kOutside, {}},
      {"link target inside, kept as written", editor,
       call("fs/symlink", {{"path", root + "/src/l"}, {"target", "../README.md"}}), "",
       {{"path", root + "/src/l"}, {"target", "../README.md"}}},
      {"cloud.bridge.call", editor, call("cloud.bridge.call", {{"workspace_id", kWorkspace}}),
       "This operation is not available through a shared cloud connection", {}},
      {"read, upper-case id", reader, call("cloud.bridge.read", {{"workspace_id", ws_upper}}), "", {}},
      {"another workspace", reader,
       call("cloud.bridge.read", {{"workspace_id", "1c1f4a52-7a43-4a8e-9a4b-2f7f1b9d0a02"}}),
       "RPC belongs to another cloud workspace", {}},
      {"no workspace id", reader, call("cloud.bridge.manifest"), "RPC belongs to another cloud workspace", {}},
      {"shared state covers the admission only", reader,
       call("cloud.bridge.sharedState", {{"workspace_id", kWorkspace}, {"session_ids", Json::array({kOtherSession})}}),
       "", {{"session_ids", Json::array({kSession})}}},
      {"presentation of another conversation", editor,
       call("cloud.bridge.presentation.get", {{"workspace_id", kWorkspace}, {"session_id", kOtherSession}}),
       "This conversation is not included in the admission", {}},
      {"presentation without a conversation", editor,
       call("cloud.bridge.presentation.put", {{"workspace_id", kWorkspace}}),
       "This conversation is not included in the admission", {}},
      {"presentation of the admitted one", reader,
       call("cloud.bridge.presentation.get", {{"workspace_id", kWorkspace}, {"session_id", kSession}}), "", {}},
      {"terminal/write without the edit right", reader, call("terminal/write"), kNeedsEdit, {}},
      {"terminal/write with it", editor, call("terminal/write"), "", {}},
      {"admin/ with it", editor, call("admin/shutdownIfIdle"), kNeedsEdit, {}},
      {"terminal.control with it", editor, call("terminal.control"), kNeedsEdit, {}},
      {"ping", reader, call("session/ping"), "", {}},
      {"terminal/list", bystander, call("terminal/list"), "", {}},
      {"fs/unwatch", bystander, call("fs/unwatch", {{"id", 3}}), "", {}},
      {"no method", editor, Json{{"id", 1}}, "Missing RPC method", {}},
      {"no sessions", Json{{"client_id", kClient}}, call("session/ping"), "Missing session admission", {}},
      {"no client", Json{{"sessions", Json::array()}}, call("session/ping"), "Missing admitted client", {}},
  };
  for (auto& c : cases) {
    // The filter changes the message it is given, so the row's own copy stays as the reference.
    Json message = c.message;
    TextError refused = filter(message, c.admitted);
    EXPECT_EQ(refused.value_or(""), c.refusal) << c.name;
    if (refused) {
      // A refused request must come back untouched, with no path half rewritten before the check
      // that failed.
      EXPECT_EQ(message, c.message) << c.name;
      continue;
    }
    // A member that the filter dropped reads as null here and fails the comparison.
    for (auto& [key, value] : c.params.items()) EXPECT_EQ(message["params"][key], value) << c.name << ": " << key;
    if (!c.params.contains("target") && c.message["params"].contains("target")) {
      EXPECT_EQ(message["params"]["target"], c.message["params"]["target"]) << c.name;
    }
  }
}

TEST_F(ChannelFilterTest, TheEditRightFollowsTheLiveRegistry) {
  // Kept as a pattern: each step filters a fresh copy, because an allowed message comes back
  // rewritten.
  Json write = call("fs/writeFile", {{"path", root + "/src/new.txt"}});
  Json first = write;
  EXPECT_EQ(filter(first, editor), std::nullopt);
  {
    // The registry is read and written under this lock. The block ends before the next filter
    // call, so the lock is free again by then.
    std::lock_guard<std::mutex> lock(state->records_lock);
    // Only the registry changes. The admission and the fixture's copy of the workspace still name
    // this Mac as the editor, so the refusal below can come only from the live entry.
    state->records.workspaces[kWorkspace].sessions[kSession].active_client_id = "another-mac";
  }
  Json second = write;
  EXPECT_EQ(filter(second, editor).value_or(""), kChanging);
  {
    std::lock_guard<std::mutex> lock(state->records_lock);
    // With the workspace gone there is no edit right to look up. The request is refused with the
    // message for an unknown workspace and does not fall back to the copy that was passed in.
    state->records.workspaces.clear();
  }
  Json third = write;
  EXPECT_EQ(filter(third, editor).value_or(""), "Cloud workspace has no local bridge");
}

}  // namespace
}  // namespace qm::cloud_bridge
