/*
 * Checks what new_server_state() returns and what it leaves on disk: the execution context id, the
 * outbox, bridge and task folders, and the bridge records. A HomeFixture points HOME and TMPDIR
 * into a temporary folder; each test using it arranges variables, files and modes first, because
 * they are read while the state is built. Several tests build the state twice to tell a stored id
 * from one that lasts for a single build. The last test feeds JSON text straight to the records
 * parser.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cloud_bridge/registry.h"
#include "base/encoding.h"
#include "dispatch/server_state.h"
#include "support/scoped_env.h"
#include "support/test_client.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives empty text, so a missing file shows up as a failed comparison
// in the caller.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A new file gets its mode from the umask, so a test that depends on the mode must chmod
// afterwards.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// lstat does not follow links, so a link put in place of the file would show its own mode. The
// mask drops the file type bits but keeps setuid, setgid and sticky, so 0600 means exactly that.
// If lstat fails, the zeroed struct gives 0.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A temporary HOME with the state variables cleared.
struct HomeFixture {
  // Declaration order matters: home is built from tmp, state_dir from home and id_file from
  // state_dir.
  test::TempDir tmp{"qmss"};
  test::ScopedEnv env;
  std::string home = tmp.path() + "/home";
  std::string state_dir = home + "/.quillmoret";
  std::string id_file = state_dir + "/execution-context-id";

  HomeFixture() {
    // Only the home folder is made here. The state folder stays absent, which is the first-run
    // condition.
    fs::create_directory(home);
    env.set("HOME", home);
    env.set("TMPDIR", tmp.path());
    // Values inherited from the shell that runs the tests would move these folders away from HOME.
    env.unset("QUILLMORET_ARTIFACT_OUTBOX_DIR");
    env.unset("QUILLMORET_SCHEDULED_TASKS_DIR");
  }
  // The chmod makes the mode exact, because create_directory is subject to the umask: with umask
  // 022 it would leave 0755, which counts as open to others.
  void make_state_dir(mode_t mode = 0700) {
    fs::create_directory(state_dir);
    ::chmod(state_dir.c_str(), mode);
  }
};

TEST(ExecutionContextId, FreshHomeCreatesPrivateFileAndLaterRunsReadIt) {
  HomeFixture f;
  auto state = new_server_state();
  const std::string stored = read_text(f.id_file);
  EXPECT_TRUE(is_valid_uuid(stored));
  EXPECT_EQ(stored.size(), 36u);  // bare hyphenated form, no line end
  // Upper-case digits are accepted when an id is read, as the next test shows, but a generated id
  // has to be lower case.
  for (char c : stored) EXPECT_FALSE(c >= 'A' && c <= 'F');
  EXPECT_EQ(state->execution_context_id, "remote:" + stored);
  EXPECT_EQ(state->agents->execution_context_id, state->execution_context_id);
  EXPECT_EQ(mode_of(f.id_file), 0600u);
  EXPECT_EQ(mode_of(f.state_dir), 0700u);
  // Only the one file: no temporary left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(f.state_dir), fs::directory_iterator()), 1);

  EXPECT_EQ(new_server_state()->execution_context_id, state->execution_context_id);
}

// The id is "remote:" plus the file's text with only the surrounding white space removed. In the
// second case two spaces, a tab, CR and LF go but the braces stay, so the same UUID written in two
// forms gives two different ids.
TEST(ExecutionContextId, AcceptedFormsAreReadAsWrittenAndNotRewritten) {
  const std::string upper = "6F9619FF-8B86-D011-B42D-00CF4FC964FF";
  struct Case {
    std::string content;
    std::string expected_id;
  } cases[] = {
      {upper + "\n", "remote:" + upper},
      {"  {6f9619ff-8b86-d011-b42d-00cf4fc964ff}\t\r\n", "remote:{6f9619ff-8b86-d011-b42d-00cf4fc964ff}"},
      {"6f9619ff8b86d011b42d00cf4fc964ff", "remote:6f9619ff8b86d011b42d00cf4fc964ff"},
      {"urn:uuid:6f9619ff-8b86-d011-b42d-00cf4fc964ff", "remote:urn:uuid:6f9619ff-8b86-d011-b42d-00cf4fc964ff"},
  };
  for (const auto& c : cases) {
    HomeFixture f;
    f.make_state_dir();
    write_text(f.id_file, c.content);
    ::chmod(f.id_file.c_str(), 0644);
    struct stat before {};
    ASSERT_EQ(::stat(f.id_file.c_str(), &before), 0);

    EXPECT_EQ(new_server_state()->execution_context_id, c.expected_id) << c.content;

    struct stat after {};
    ASSERT_EQ(::stat(f.id_file.c_str(), &after), 0);
    // Replacing the file by a rename would change the inode, and normalising it in place would
    // change the text. The mode must stay 0644 as well: a file readable by others is accepted when
    // its folder is private.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0644u);
    EXPECT_EQ(read_text(f.id_file), c.content);
  }
}

TEST(ExecutionContextId, TextThatIsNoUuidIsKeptAsideAndReplaced) {
  HomeFixture f;
  f.make_state_dir();
  write_text(f.id_file, "not-a-uuid\n");

  const std::string id = new_server_state()->execution_context_id;
  const std::string stored = read_text(f.id_file);
  EXPECT_TRUE(is_valid_uuid(stored));
  EXPECT_EQ(id, "remote:" + stored);
  EXPECT_EQ(mode_of(f.id_file), 0600u);

  bool kept_aside = false;
  for (const auto& entry : fs::directory_iterator(f.state_dir)) {
    // The end of the name is not fixed here, so the file is found by prefix; rfind with position 0
    // matches only at the start.
    if (entry.path().filename().string().rfind("execution-context-id.corrupt-", 0) == 0) {
      kept_aside = read_text(entry.path().string()) == "not-a-uuid\n";
    }
  }
  EXPECT_TRUE(kept_aside);
  // The replacement is stored, so the next build reads the same id.
  EXPECT_EQ(new_server_state()->execution_context_id, id);
}

TEST(ExecutionContextId, FolderOpenToOthersIsNeitherReadNorChanged) {
  HomeFixture f;
  // 0755 lets others read but not write, and that is already enough for refusal. The file holds a
  // valid UUID, so the folder's mode is the only reason for not using it.
  f.make_state_dir(0755);
  const std::string uuid = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";
  write_text(f.id_file, uuid);

  const std::string first = new_server_state()->execution_context_id;
  const std::string second = new_server_state()->execution_context_id;
  EXPECT_NE(first, "remote:" + uuid);
  EXPECT_NE(first, second);  // valid for one process only
  EXPECT_EQ(read_text(f.id_file), uuid);
  EXPECT_EQ(mode_of(f.state_dir), 0755u);
}

TEST(ServerStateFolders, FollowTheEnvironmentAndCreateNothingUnderHome) {
  HomeFixture f;
  // An empty value counts as unset, so the paths fall back to the state folder under HOME.
  f.env.set("QUILLMORET_ARTIFACT_OUTBOX_DIR", "");
  f.env.set("QUILLMORET_SCHEDULED_TASKS_DIR", "");
  auto state = new_server_state();
  EXPECT_EQ(state->artifact_outbox_state->outbox_dir, f.state_dir + "/artifact-outbox");
  EXPECT_EQ(state->cloud_bridge_state->bridge_dir, f.state_dir + "/artifact-outbox/cloud-bridge");
  EXPECT_EQ(state->scheduled_task_store->directory, f.state_dir + "/scheduled-tasks");
  EXPECT_FALSE(fs::exists(f.state_dir + "/artifact-outbox"));
  EXPECT_FALSE(fs::exists(f.state_dir + "/scheduled-tasks"));

  // Each variable gives the whole path of its folder. The bridge folder follows the outbox, as its
  // cloud-bridge subfolder.
  f.env.set("QUILLMORET_ARTIFACT_OUTBOX_DIR", f.tmp.path() + "/outbox");
  f.env.set("QUILLMORET_SCHEDULED_TASKS_DIR", f.tmp.path() + "/tasks");
  state = new_server_state();
  EXPECT_EQ(state->artifact_outbox_state->outbox_dir, f.tmp.path() + "/outbox");
  EXPECT_EQ(state->cloud_bridge_state->bridge_dir, f.tmp.path() + "/outbox/cloud-bridge");
  EXPECT_EQ(state->scheduled_task_store->directory, f.tmp.path() + "/tasks");
  EXPECT_FALSE(fs::exists(f.tmp.path() + "/outbox"));
}

TEST(ServerStateFolders, WithoutHomeTheTemporaryFolderIsUsedOnlyWhenPrivate) {
  HomeFixture f;
  // TMPDIR now takes the place of HOME. The state folder keeps its name there, while the other two
  // get a quillmoret- prefix.
  f.env.unset("HOME");
  const std::string tasks = f.tmp.path() + "/quillmoret-scheduled-tasks";
  fs::create_directory(tasks);
  ::chmod(tasks.c_str(), 0777);

  auto state = new_server_state();
  const std::string id_file = f.tmp.path() + "/.quillmoret/execution-context-id";
  EXPECT_EQ(state->execution_context_id, "remote:" + read_text(id_file));
  EXPECT_EQ(mode_of(f.tmp.path() + "/.quillmoret"), 0700u);
  EXPECT_EQ(state->artifact_outbox_state->outbox_dir, f.tmp.path() + "/quillmoret-artifact-outbox");
  // Unlike under HOME, the outbox folder is created during the build, with mode 0700.
  EXPECT_EQ(mode_of(f.tmp.path() + "/quillmoret-artifact-outbox"), 0700u);
  // Someone else could have made the open folder: the store's load refuses
  // it later; building the state leaves it as it is.
  EXPECT_EQ(state->scheduled_task_store->directory, tasks);
  EXPECT_EQ(mode_of(tasks), 0777u);
}

TEST(ServerStateFolders, RegistryIsLoadedFromTheBridgeFolder) {
  HomeFixture f;
  const std::string bridge = f.state_dir + "/artifact-outbox/cloud-bridge";
  fs::create_directories(bridge);
  // All three levels are made private, so the later chmod of the bridge folder is the only
  // difference between the two builds.
  for (auto p : {f.state_dir, f.state_dir + "/artifact-outbox", bridge}) ::chmod(p.c_str(), 0700);
  fs::copy_file(std::string(QM_SOURCE_DIR) + "/tests/fixtures/core2/records.json", bridge + "/records.json");
  EXPECT_EQ(new_server_state()->cloud_bridge_state->records.workspaces.size(), 2u);

  // A bridge folder open to others is not trusted.
  ::chmod(bridge.c_str(), 0777);
  auto state = new_server_state();
  EXPECT_TRUE(state->cloud_bridge_state->records.workspaces.empty());
  // The path is emptied along with the records, so the state no longer names the refused folder.
  EXPECT_EQ(state->cloud_bridge_state->bridge_dir, "");
}

TEST(BridgeRecords, ParseIsStrictOnRequiredMembersAndLenientOnOthers) {
  const std::string mirror =
      R"({"client_id":"m","device":"d","token":"t","automatic":false,"commands":true})";
  // The closing braces end the mirrors object and the workspace.
  const std::string ws = R"({"id":"w","root":"/r","mirrors":{"m":)" + mirror + "}}";
  struct Case {
    std::string text;
    bool loads;
  } cases[] = {
      {R"({"workspaces":{},"jobs":{}})", true},
      {R"({"workspaces":{"w":)" + ws + R"(},"jobs":{},"extra":1})", true},
      {R"([{"w":)" + ws + "},{}]", true},
      {R"({"workspaces":{}})", false},
      {R"({"jobs":{}})", false},
      {R"({"workspaces":{},"jobs":{}} x)", false},
      {R"({"workspaces":{"w":{"id":"w","root":"/r","mirrors":{"m":{"client_id":"m","device":"d","token":"t","automatic":false}}}},"jobs":{}})",
       false},
      {R"({"workspaces":{"w":{"id":"w","root":"/r","mirrors":{},"sessions":{"s":{"id":"s","native_reference":null}}}},"jobs":{}})",
       false},
      {R"({"workspaces":{"w":{"id":"w","root":"/r","mirrors":{},"registry_revision":-1}},"jobs":{}})", false},
      {R"({"workspaces":{},"jobs":{"j":{"id":"j","workspace":"w","client_id":"c","origin":"o"}}})", false},
      {R"({"workspaces":{},"jobs":{},"jobs":{}})", false},
      {"[{}]", false},
  };
  // Unknown members such as "extra" are ignored, and an array of workspaces and jobs is accepted
  // in place of the object. A missing "jobs", a mirror without "commands", a negative revision, a
  // repeated key or text after the closing brace makes the whole parse fail.
  for (const auto& c : cases) EXPECT_EQ(cloud_bridge::parse_bridge_records(c.text).has_value(), c.loads) << c.text;

  auto records = cloud_bridge::parse_bridge_records(R"({"workspaces":{"w":)" + ws + R"(},"jobs":{}})");
  ASSERT_TRUE(records);
  const auto& w = records->workspaces.at("w");
  // The workspace text sets none of these four members, so they show the defaults of a record that
  // leaves them out.
  EXPECT_EQ(w.owner_client_id, "");
  EXPECT_FALSE(w.relay);
  EXPECT_TRUE(w.sessions.empty());
  EXPECT_EQ(w.registry_revision, 0u);
  EXPECT_TRUE(w.mirrors.at("m").commands);
}

}  // namespace
}  // namespace qm
