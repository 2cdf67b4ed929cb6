// The outbox folder on a real file system: loading and repairing it, the
// exact files a hold writes, keys and order groups, and holds killed midway.
#include "artifact_outbox/store.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "artifact_outbox/outbox.h"
#include "support/test_client.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using namespace artifact_outbox;

// The stream is a temporary, so the file is flushed and closed before the call returns, and a load
// that follows sees the whole text. An existing file is overwritten.
void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Builds the record by hand instead of with encode_outbox_record, so the loader is tested against
// fixed text. `extra` goes in just before the closing brace and must start with its own comma. The
// `bytes` value of 2 matches the "{}" that the tests store as the request.
std::string record_text(const std::string& id, uint64_t queued_at, const std::string& extra = "") {
  return "{\"version\":1,\"id\":\"" + id + "\",\"client_id\":\"app\",\"key\":\"k-" + id +
         "\",\"queued_at\":" + std::to_string(queued_at) + ",\"bytes\":2" + extra + "}";
}

std::vector<std::string> ids(const std::vector<OutboxRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.id);
  return out;
}

// directory_iterator gives no fixed order, so the names are sorted to make them comparable with a
// literal list.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(OutboxStore, LoadKeepsPairsAndRepairsTheRest) {
  TempDir dir;
  const std::string d = dir.path();
  put(d + "/a.json", record_text("a", 30));
  put(d + "/a.request.json", "{}");
  put(d + "/b.json", record_text("b", 10));  // no request: removed
  put(d + "/c.request.json", "{}");          // no record: removed
  // Names that an interrupted write of a record or of a request leaves behind. The load deletes
  // both, while notes.txt, which has none of the outbox's endings, stays.
  put(d + "/d.tmp", "x");
  put(d + "/e.request.tmp", "x");
  put(d + "/notes.txt", "stays");
  put(d + "/f.json", record_text("f", 10, ",\"extra\":[1]"));  // unknown members are ignored
  put(d + "/f.request.json", "{}");
  put(d + "/g.json", "{\"version\":1,\"id\":\"g\",\"client_id\":\"app\",\"key\":\"k\",\"queued_at\":20,\"bytes\":2}");
  put(d + "/g.request.json", "{}");
  auto records = load_outbox_records(d);
  // The order follows queued_at, not the names: f at 10, g at 20, a at 30.
  EXPECT_EQ(ids(records), (std::vector<std::string>{"f", "g", "a"}));
  EXPECT_EQ(records[1].order, "");  // no `order` reads as empty
  EXPECT_EQ(listing(d), (std::vector<std::string>{"a.json", "a.request.json", "f.json", "f.request.json", "g.json",
                                                   "g.request.json", "notes.txt"}));
}

TEST(OutboxStore, UnreadableRecordsAreMovedAsideWithTheirRequest) {
  // Each text is stored as x.json. The "duplicate" text already has a key `k-x` and gets a second
  // `key` member. The "other id" text is a well-formed record for y, so only the mismatch with its
  // file name makes it unusable.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"version 2", "{\"version\":2,\"id\":\"x\",\"client_id\":\"c\",\"key\":\"k\",\"queued_at\":1,\"bytes\":2}"},
      {"not JSON", "{\"version\":1,"},
      {"no bytes", "{\"version\":1,\"id\":\"x\",\"client_id\":\"c\",\"key\":\"k\",\"queued_at\":1}"},
      {"duplicate", record_text("x", 1, ",\"key\":\"again\"")},
      {"wrong type", "{\"version\":1,\"id\":\"x\",\"client_id\":\"c\",\"key\":\"k\",\"queued_at\":\"1\",\"bytes\":2}"},
      {"negative", "{\"version\":1,\"id\":\"x\",\"client_id\":\"c\",\"key\":\"k\",\"queued_at\":-1,\"bytes\":2}"},
      {"other id", record_text("y", 1)},
      {"array", "[]"},
  };
  for (const auto& [what, text] : cases) {
    TempDir dir;
    put(dir.file("x.json"), text);
    put(dir.file("x.request.json"), "{}");
    EXPECT_TRUE(load_outbox_records(dir.path()).empty()) << what;
    // Sorting puts "x.json..." ahead of "x.request.json...", so names[0] is the record and
    // names[1] its request.
    auto names = listing(dir.path());
    ASSERT_EQ(names.size(), 2u) << what;
    EXPECT_TRUE(names[0].starts_with("x.json.corrupt-")) << names[0];
    EXPECT_TRUE(names[1].starts_with("x.request.json.corrupt-")) << names[1];
    // Moved-aside files are left alone by the next load.
    EXPECT_TRUE(load_outbox_records(dir.path()).empty());
    EXPECT_EQ(listing(dir.path()).size(), 2u);
  }
}

TEST(OutboxStore, ARecordThatCannotBeReadIsLeftAsItIs) {
  // Permission bits don't stop root, so mode 0 would not make the record unreadable.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  TempDir dir;
  put(dir.file("x.json"), record_text("x", 1));
  put(dir.file("x.request.json"), "{}");
  ::chmod(dir.file("x.json").c_str(), 0);
  EXPECT_TRUE(load_outbox_records(dir.path()).empty());
  // Failing to open a record says nothing about its contents, so it is not moved aside as corrupt,
  // and its request is not deleted as one without a record.
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"x.json", "x.request.json"}));
  // A link in place of a record is not followed.
  TempDir other;
  // The target is a valid record whose id matches the name l.json. Following the link would
  // therefore load an item, and the empty result below shows that it was not followed.
  put(other.file("real.json"), record_text("l", 1));
  ASSERT_EQ(::symlink(other.file("real.json").c_str(), dir.file("l.json").c_str()), 0);
  put(dir.file("l.request.json"), "{}");
  EXPECT_TRUE(load_outbox_records(dir.path()).empty());
  EXPECT_TRUE(fs::is_symlink(dir.file("l.json")));
}

TEST(OutboxStore, OrderByQueuedAtWithTiesInListingOrder) {
  TempDir dir;
  for (auto [id, at] : std::vector<std::pair<std::string, uint64_t>>{{"r30", 30}, {"r10", 10}, {"r20", 20},
                                                                     {"s20", 20}}) {
    put(dir.file(id + ".json"), record_text(id, at));
    put(dir.file(id + ".request.json"), "{}");
  }
  // The file system decides how the two records of time 20 are listed, so the expected order of
  // the tie is read from the folder itself. The exact names leave out the request files, and
  // "r20.json" is cut to "r20".
  std::vector<std::string> listed_20;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const std::string n = e.path().filename();
    if (n == "r20.json" || n == "s20.json") listed_20.push_back(n.substr(0, 3));
  }
  auto got = ids(load_outbox_records(dir.path()));
  EXPECT_EQ(got, (std::vector<std::string>{"r10", listed_20[0], listed_20[1], "r30"}));
}

TEST(OutboxStore, RecordBytesAndFileModes) {
  OutboxRecord record;
  record.id = "0b7c1e9e-7d1c-4a4e-9d59-2a3c1e0f6b11";
  record.client_id = "app-1";
  record.key = "[\"app-1\",\"/w\",\"p\",\"\"]";
  record.order = record.key;
  record.queued_at = 1765900000;
  record.bytes = 42;
  const std::string text = encode_outbox_record(record);
  EXPECT_EQ(text, "{\"version\":1,\"id\":\"0b7c1e9e-7d1c-4a4e-9d59-2a3c1e0f6b11\",\"client_id\":\"app-1\","
                  "\"key\":\"[\\\"app-1\\\",\\\"/w\\\",\\\"p\\\",\\\"\\\"]\",\"order\":\"[\\\"app-1\\\",\\\"/w\\\","
                  "\\\"p\\\",\\\"\\\"]\",\"queued_at\":1765900000,\"bytes\":42}");
  auto back = decode_outbox_record(text);
  ASSERT_TRUE(back);
  // Encoding the decoded record again compares all the encoded members at once.
  EXPECT_EQ(encode_outbox_record(*back), text);

  TempDir dir;
  const std::string target = dir.file("i.request.json");
  // The leftover is 8 bytes and the new text 7, so writing over it without truncating would leave
  // a trailing "r". Its mode came from the umask, so the 0600 checked below has to come from the
  // write itself.
  put(dir.file("i.request.tmp"), "leftover");
  ASSERT_EQ(write_outbox_file(target, "{\"a\":1}"), std::nullopt);
  EXPECT_EQ(slurp(target), "{\"a\":1}");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir.file("i.request.tmp")));
  // A failed write leaves no temporary file and the old file as it was.
  fs::create_directories(dir.file("sub"));
  ASSERT_EQ(write_outbox_file(dir.file("sub/j.json"), "old"), std::nullopt);
  ::chmod(dir.file("sub").c_str(), 0500);
  // Without write permission on the folder no file can be created or renamed in it, except by
  // root, for whom the check is skipped.
  if (::geteuid() != 0) {
    auto failed = write_outbox_file(dir.file("sub/j.json"), "new");
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->starts_with("cannot write " + dir.file("sub/j.json") + ": ")) << *failed;
    EXPECT_EQ(slurp(dir.file("sub/j.json")), "old");
    EXPECT_FALSE(fs::exists(dir.file("sub/j.tmp")));
  }
  ::chmod(dir.file("sub").c_str(), 0700);
}

TEST(OutboxStore, KeysAndOrderGroups) {
  struct Case {
    Json envelope;
    std::string key;
    std::string order;
  };
  // For a publish, relative_path wins over the other two. A relative_path of 5 is not a string, so
  // source_path is used, and a non-string id becomes "". Message and launch ids keep their JSON
  // type instead: 7 stays a number and a missing one is null. An envelope without a method is
  // keyed like a publish.
  const std::vector<Case> cases = {
      {{{"method", "agent.message"}, {"params", {{"message_id", "m1"}, {"to", "bob"}}}},
       R"(["C","agent.message","m1"])", R"(["C","agent.message.to","bob"])"},
      {{{"method", "agent.message"}, {"params", Json::object()}}, R"(["C","agent.message",null])",
       R"(["C","agent.message.to",null])"},
      {{{"method", "agent.create"}, {"params", {{"request_id", 7}}}}, R"(["C","agent.create",7])",
       R"(["C","agent.create",7])"},
      {{{"method", "artifact.publish"}, {"worktree_path", "/w"},
        {"params", {{"relative_path", "r"}, {"source_path", "/w/r"}, {"path", "p"}, {"id", "a1"}}}},
       R"(["C","/w","r","a1"])", R"(["C","/w","r","a1"])"},
      {{{"method", "artifact.publish"}, {"params", {{"relative_path", 5}, {"source_path", "/s"}, {"id", 3}}}},
       R"(["C","","/s",""])", R"(["C","","/s",""])"},
      {{{"params", {{"path", "p\"q"}}}}, R"(["C","","p\"q",""])", R"(["C","","p\"q",""])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outbox_record_key("C", c.envelope), c.key) << c.envelope;
    // This is the order group, not the key that decides replacement. Messages m1 and m2 to bob
    // have different keys but share one group, so they stay in sequence; for the other methods
    // both values are equal.
    EXPECT_EQ(outbox_dedupe_key("C", c.envelope), c.order) << c.envelope;
  }
}

TEST(OutboxStore, HoldsKilledMidwayNeverLeaveAnythingHalfWritten) {
  TempDir dir;
  const std::string d = dir.file("outbox");
  // The rounds share one folder, so each child starts from what the previous kill and load left.
  // The kill comes 20 ms after the fork in the first round and 69 ms in the last, to hit different
  // points of a hold.
  for (int round = 0; round < 8; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::freopen("/dev/null", "w", stderr);
      auto outbox = new_artifact_outbox(d);
      // A large body makes each write take longer, so a kill is more likely to land inside one.
      const std::string big(200000, 'x');
      // The child never leaves this loop, so it cannot return into the test runner; only the kill
      // ends it. Paths repeat after 40 holds, which exercises replacement and stays below the
      // limit of 50 items.
      for (int i = 0;; ++i) {
        Json envelope = {{"action", "coordination"}, {"method", "artifact.publish"}, {"worktree_path", "/w"},
                         {"params", {{"path", "p" + std::to_string(i % 40)}, {"body", big}}}};
        hold_request_in_outbox(*outbox, "app", envelope, RpcError{-32005, "offline", std::nullopt});
      }
    }
    ::usleep(20000 + round * 7000);
    ::kill(child, SIGKILL);
    // The child is reaped before the load, so nothing is still writing while the folder is
    // repaired and checked.
    int status = 0;
    ::waitpid(child, &status, 0);
    for (const auto& record : load_outbox_records(d)) {
      const std::string request = slurp(outbox_request_path(d, record.id));
      EXPECT_EQ(request.size(), record.bytes) << record.id;
      EXPECT_TRUE(parse_json_strict(request)) << record.id;
    }
    // An early kill can come before the child has created the folder, and directory_iterator
    // throws on a missing one.
    if (!fs::exists(d)) continue;
    for (const auto& e : fs::directory_iterator(d)) {
      // A kill may well leave a temporary file, but the load above has to have deleted it by now.
      EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
    }
  }
}

}  // namespace
}  // namespace qm::test
