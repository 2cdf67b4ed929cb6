/*
 * Checks the registry of workspaces and job routes through its life on disk: parsing, loading,
 * saving, moving old routes to files of their own, and lookup. Most tests write JSON text or fill
 * a Records value, run one step and then inspect the returned records together with the folder's
 * files and modes. A file with bad content is moved aside and loading goes on with empty records,
 * while a path that cannot be read is left in place and blocks later saves. Saves must leave
 * either the previous or the new registry whole, even if the process is killed.
 */
#include "cloud_bridge/registry.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/encoding.h"
#include "cloud_bridge/shared/ids.h"
#include "support/stderr_capture.h"
#include "support/test_client.h"

namespace qm::cloud_bridge {
namespace {

namespace fs = std::filesystem;
using test::StderrCapture;

const std::string kW1 = "0c1f4a52-7a43-4a8e-9a4b-2f7f1b9d0a01";
const std::string kW2 = "5d0e3b1c-2f0a-4c6e-8d7b-9a1b2c3d4e05";

// Standard error of this process, written to a file while the object lives.
unsigned mode_of(const std::string& path) {
  // Zeroed so that a failed lstat reads as mode 0, which matches none of the expected modes.
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The temporary stream closes at the end of the statement, so the text is in the file before the
// next call reads it. Existing content is replaced.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The extra text goes in just before the closing brace, so it must start with a comma. It can add
// a member or repeat one that is already there.
std::string mirror_json(const std::string& client, const std::string& extra = "") {
  return R"({"client_id":")" + client + R"(","device":"d","token":"t","automatic":false,"commands":true)" + extra + "}";
}

// Holds one mirror under the key "m". The extra text follows the mirrors and needs a leading
// comma, as in mirror_json.
std::string workspace_json(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","root":"/r","mirrors":{"m":)" + mirror_json("m") + "}" + extra + "}";
}

std::string records_json(const std::string& workspaces, const std::string& jobs = "{}") {
  return R"({"workspaces":)" + workspaces + R"(,"jobs":)" + jobs + "}";
}

JobRoute route(const std::string& id, uint64_t created_at) {
  JobRoute r;
  r.id = id;
  r.workspace = kW1;
  r.client_id = "mac-a";
  r.origin = "terminal_id:t1";
  r.body = Json{{"command", "make"}};
  r.created_at = created_at;
  return r;
}

// A route id for a number: a canonical UUID whose first digits are the number.
std::string route_id(unsigned n) {
  char buf[40];
  // For example 511 becomes 000001ff-0000-4000-8000-000000000000. Zero padding makes text order
  // equal numeric order, which the tie in the spill test relies on. The 36 characters and the
  // terminator fit the buffer.
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-000000000000", n);
  return buf;
}

class RegistryFiles : public ::testing::Test {
 protected:
  // Two levels below the temporary folder, so a first save has to create the parent "outbox" as
  // well.
  std::string bridge() const { return tmp.path() + "/outbox/cloud-bridge"; }
  std::string records_path() const { return bridge() + "/records.json"; }
  void put_records(const std::string& text) {
    fs::create_directories(bridge());
    ::chmod(bridge().c_str(), 0700);
    write_text(records_path(), text);
  }
  // Lists the files that a load has moved aside. The bridge folder must exist, since
  // directory_iterator throws on a missing path.
  std::vector<std::string> corrupt_copies() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(bridge())) {
      const std::string name = e.path().filename().string();
      if (name.rfind("records.json.corrupt-", 0) == 0) out.push_back(name);
    }
    return out;
  }

  test::TempDir tmp{"qmreg"};
};

TEST(CloudIds, EqualAsUuidsOrByteForByte) {
  // The spellings below differ in case, hyphens, braces or the urn prefix, and each is compared in
  // both directions.
  const std::string hyphenated = "0c1f4a52-7a43-4a8e-9a4b-2f7f1b9d0a01";
  for (const std::string other : {"0C1F4A52-7A43-4A8E-9A4B-2F7F1B9D0A01", "0c1f4a527a434a8e9a4b2f7f1b9d0a01",
                                  "{0c1f4a52-7a43-4a8e-9a4b-2f7f1b9d0a01}", "urn:uuid:0c1f4a52-7a43-4a8e-9a4b-2f7f1b9d0a01"}) {
    EXPECT_TRUE(cloud_ids_equal(hyphenated, other)) << other;
    EXPECT_TRUE(cloud_ids_equal(other, hyphenated)) << other;
  }
  EXPECT_FALSE(cloud_ids_equal(hyphenated, "0c1f4a52-7a43-4a8e-9a4b-2f7f1b9d0a02"));
  EXPECT_TRUE(cloud_ids_equal("abc", "abc"));
  // Text that is not a UUID gets no case folding.
  EXPECT_FALSE(cloud_ids_equal("abc", "ABC"));
  EXPECT_FALSE(cloud_ids_equal("", hyphenated));
}

TEST_F(RegistryFiles, LoadsOnlyWholeValidFiles) {
  // There are two kinds of failure. A fault in the structure rejects the whole file, while a
  // workspace whose key or id is not in the accepted form is dropped alone: the last case holds
  // two workspaces and loads one.
  struct Case {
    const char* name;
    std::string text;
    size_t workspaces;  // loaded; SIZE_MAX: refused (moved aside)
  } cases[] = {
      {"complete", records_json("{\"" + kW1 + "\":" + workspace_json(kW1) + "}"), 1},
      {"missing jobs", R"({"workspaces":{}})", SIZE_MAX},
      {"mirror without commands",
       records_json("{\"" + kW1 + R"(":{"id":")" + kW1 +
                    R"(","root":"/r","mirrors":{"m":{"client_id":"m","device":"d","token":"t","automatic":true}}}})"),
       SIZE_MAX},
      {"member repeated in a workspace", records_json("{\"" + kW1 + "\":" + workspace_json(kW1, R"(,"root":"/s")") + "}"),
       SIZE_MAX},
      {"member repeated in a mirror",
       records_json("{\"" + kW1 + R"(":{"id":")" + kW1 + R"(","root":"/r","mirrors":{"m":)" +
                    mirror_json("m", R"(,"device":"e")") + "}}}"),
       SIZE_MAX},
      {"repeated top member", R"({"workspaces":{},"jobs":{},"jobs":{}})", SIZE_MAX},
      {"trailing text", records_json("{}") + " x", SIZE_MAX},
      {"not json", "{", SIZE_MAX},
      {"workspace key not a UUID", records_json(R"({"w":)" + workspace_json("w") + "}"), 0},
      {"id in upper case",
       records_json("{\"" + kW1 + "\":" + workspace_json("0C1F4A52-7A43-4A8E-9A4B-2F7F1B9D0A01") + ",\"" + kW2 +
                    "\":" + workspace_json(kW2) + "}"),
       1},
  };
  for (const auto& c : cases) {
    // Start from an empty folder, or a copy moved aside by an earlier case would be counted again.
    fs::remove_all(bridge());
    put_records(c.text);
    std::string refusal;
    // Has to be in place before the load, because the complaint goes to standard error.
    StderrCapture log(tmp.file("log"));
    Records records = load_bridge_records(bridge(), &refusal);
    const std::string logged = log.text();
    // The refusal text stays empty even for a damaged file: once that is moved aside, nothing
    // stands in the way of a later save.
    EXPECT_TRUE(refusal.empty()) << c.name;
    if (c.workspaces == SIZE_MAX) {
      EXPECT_TRUE(records.workspaces.empty() && records.jobs.empty()) << c.name;
      EXPECT_EQ(corrupt_copies().size(), 1u) << c.name;
      EXPECT_FALSE(fs::exists(records_path())) << c.name;
      EXPECT_NE(logged.find("unreadable"), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(records.workspaces.size(), c.workspaces) << c.name;
      EXPECT_TRUE(corrupt_copies().empty()) << c.name;
      // Dropping a bad workspace happens in memory only; loading does not rewrite the file.
      EXPECT_EQ(test::slurp(records_path()), c.text) << c.name;
    }
  }
}

TEST_F(RegistryFiles, KeyedCollectionsKeepTheLastRepeatedKey) {
  const std::string first = workspace_json(kW1, R"(,"latest":"g1")");
  const std::string last = workspace_json(kW1, R"(,"latest":"g2")");
  // The second "m" carries conflict_count 7, so the count shows which of the two was kept.
  const std::string mirrors = R"({"m":)" + mirror_json("m") + R"(,"m":)" + mirror_json("m", R"(,"conflict_count":7)") + "}";
  const std::string ws = R"({"id":")" + kW1 + R"(","root":"/r","mirrors":)" + mirrors + "}";
  // Repeats are placed at both levels: the key kW1 among the workspaces, and "m" among the mirrors
  // of kW2.
  auto records = parse_bridge_records(records_json("{\"" + kW1 + "\":" + first + ",\"" + kW1 + "\":" + last + ",\"" + kW2 +
                                                   "\":" + ws + "}"));
  ASSERT_TRUE(records);
  EXPECT_EQ(records->workspaces.at(kW1).latest, "g2");
  EXPECT_EQ(records->workspaces.at(kW2).mirrors.at("m").conflict_count, 7u);
  // A repeated key inside a free-form value is still a fault.
  EXPECT_FALSE(parse_bridge_records(records_json(
      "{}", R"({"j":{"id":"j","workspace":"w","client_id":"c","origin":"o","body":{"a":1,"a":2}}})")));
}

TEST_F(RegistryFiles, DefaultsForMembersAnOlderFileLacks) {
  // The mirror has just its five basic members, and the job has a null body and no admission,
  // identity or creation time.
  put_records(records_json("{\"" + kW1 + "\":" + workspace_json(kW1) + "}",
                           R"({"j":{"id":"j","workspace":"w","client_id":"c","origin":"o","body":null}})"));
  Records records = load_bridge_records(bridge());
  const Workspace& w = records.workspaces.at(kW1);
  EXPECT_EQ(w.owner_client_id, "");
  EXPECT_FALSE(w.relay);
  EXPECT_FALSE(w.latest);
  EXPECT_TRUE(w.sessions.empty() && w.retired_sessions.empty());
  EXPECT_EQ(w.registry_revision, 0u);
  const Mirror& m = w.mirrors.at("m");
  EXPECT_FALSE(m.acknowledged || m.acknowledged_epoch || m.requested || m.acknowledged_status);
  EXPECT_EQ(m.acknowledged_revision + m.conflict_count, 0u);
  const JobRoute& j = records.jobs.at("j");
  EXPECT_TRUE(j.admission.is_null());
  EXPECT_FALSE(j.native_identity || j.shared_session_id);
  EXPECT_EQ(j.created_at, 0u);
}

TEST_F(RegistryFiles, AFolderAtTheFileNameIsLeftAloneAndNeverSavedOver) {
  // Makes a folder named records.json, so the read itself fails and no content can be judged
  // damaged.
  fs::create_directories(records_path());
  StderrCapture log(tmp.file("log"));
  auto state = new_cloud_bridge_state(bridge());
  EXPECT_NE(log.text().find("cannot read"), std::string::npos);
  EXPECT_TRUE(state->records.workspaces.empty());
  // Held across the save, so save_registry must not lock it again: std::mutex is not recursive.
  std::lock_guard<std::mutex> guard(state->records_lock);
  // The state remembers that its load failed. Saving its empty records would otherwise put them in
  // the place of something that was never read.
  auto refused = save_registry(*state);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("not saved"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(records_path()));
  EXPECT_TRUE(corrupt_copies().empty());
}

TEST_F(RegistryFiles, SavesTheFixedLayoutByteForByte) {
  Records records;
  Workspace w;
  w.id = kW1;
  // A non-ASCII letter and quotes, to fix how the saved text encodes and escapes them.
  w.root = "/srv/wörk \"quoted\"";
  w.owner_client_id = "mac-a";
  Mirror m;
  m.client_id = "mac-a";
  m.device = "Studio";
  m.token = std::string(32, 't');
  m.automatic = true;
  m.acknowledged = "gen-1";
  m.acknowledged_revision = 4;
  w.mirrors["mac-a"] = m;
  w.relay = Config{"https://cloud.example", "rt"};
  Session s;
  s.id = "s1";
  s.native_reference = Json{{"terminal_id", "t1"}, {"cwd", "/srv"}};
  s.epoch = 2;
  // The user and device ids stay unset, which lets the saved text show how absent values are
  // written.
  s.active_client_id = "mac-a";
  w.sessions["s1"] = s;
  w.registry_revision = 9;
  records.workspaces[kW1] = w;
  JobRoute j = route(route_id(1), 1700000000);
  j.native_identity = std::make_pair("claude", "sess-1");
  records.jobs[j.id] = j;

  ASSERT_FALSE(save_bridge_records(bridge(), records));
  const std::string saved = test::slurp(records_path());
  // The fixture pins the format to the byte, so a change in member order, spacing or escaping
  // fails here even if the file would still load.
  EXPECT_EQ(saved, test::slurp(std::string(QM_SOURCE_DIR) + "/tests/fixtures/cloud_bridge/records.json"));
  EXPECT_EQ(mode_of(records_path()), 0600u);
  EXPECT_EQ(mode_of(bridge()), 0700u);
  // The parent folder did not exist either, and it must be created just as private as the bridge
  // folder.
  EXPECT_EQ(mode_of(tmp.path() + "/outbox"), 0700u);

  // What was saved loads back the same and saves to the same bytes.
  Records again = load_bridge_records(bridge());
  ASSERT_FALSE(save_bridge_records(bridge(), again));
  EXPECT_EQ(test::slurp(records_path()), saved);
  // Unset optional fields are written as null and not left out.
  EXPECT_EQ(write_cloud_session(s), Json({{"id", "s1"},
                                          {"native_reference", s.native_reference},
                                          {"epoch", 2},
                                          {"active_client_id", "mac-a"},
                                          {"active_user_id", nullptr},
                                          {"active_device_id", nullptr}}));
}

TEST_F(RegistryFiles, RefusesRootsThatAreNotUtf8AndFoldersOpenToOthers) {
  Records records;
  Workspace w;
  w.id = kW1;
  // The byte 0xff cannot occur in UTF-8, so this root has no faithful form as JSON text.
  w.root = "/srv/\xff";
  records.workspaces[kW1] = w;
  EXPECT_EQ(save_bridge_records(bridge(), records).value_or(""), "path contains invalid UTF-8 characters");

  // Mode 0750 opens the folder to its group, which is enough for a refusal. The save reports the
  // folder, does not tighten its mode and writes nothing.
  fs::create_directories(bridge());
  ::chmod(bridge().c_str(), 0750);
  auto refused = save_bridge_records(bridge(), Records{});
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find(bridge()), std::string::npos);
  EXPECT_EQ(mode_of(bridge()), 0750u);
  EXPECT_FALSE(fs::exists(records_path()));
}

// A save killed at any point leaves the previous or the new registry whole.
TEST_F(RegistryFiles, SigkillDuringSavesNeverLeavesATornFile) {
  Records records;
  // These 300 routes are the baseline: each file found after a kill must still hold at least that
  // many.
  for (unsigned i = 0; i < 300; ++i) records.jobs[route_id(i)] = route(route_id(i), i);
  ASSERT_FALSE(save_bridge_records(bridge(), records));
  for (int round = 0; round < 5; ++round) {
    pid_t pid = ::fork();
    // The child never leaves its loop and ends only by the signal, so it cannot return into the
    // test runner and run the remaining tests a second time.
    if (pid == 0) {
      Records growing = records;
      // Starts above the baseline ids 0 to 299, so each save adds a route and replaces none.
      for (unsigned i = 1000;; ++i) {
        growing.jobs[route_id(i)] = route(route_id(i), i);
        save_bridge_records(bridge(), growing);
      }
    }
    ASSERT_GT(pid, 0);
    // Waits of 30, 50, 70, 90 and 110 ms make the kill land at different points of the save cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + 20 * round));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::string error;
    // Parsed directly, because load_bridge_records would move a torn file aside and carry on with
    // empty records. The child has been reaped by now, so nothing is writing.
    auto loaded = parse_bridge_records(test::slurp(records_path()), &error);
    ASSERT_TRUE(loaded) << error;
    EXPECT_GE(loaded->jobs.size(), 300u);
  }
}

TEST_F(RegistryFiles, FindsWorkspacesByAnyUuidSpelling) {
  auto state = new_cloud_bridge_state(bridge());
  Workspace w;
  w.id = kW1;
  w.root = "/r";
  state->records.workspaces[kW1] = w;
  // Upper case without hyphens still finds the entry, and the result carries the id as stored.
  EXPECT_EQ(find_local_bridge(*state, "0C1F4A527A434A8E9A4B2F7F1B9D0A01").value().id, kW1);
  EXPECT_EQ(find_local_bridge(*state, kW2).error(), "Cloud workspace has no local bridge");
}

TEST_F(RegistryFiles, RoutesSpillOldestFirstAt512) {
  Records records;
  // Created in reverse order of id: the spill must sort by time, then id.
  for (unsigned i = 0; i < 512; ++i) records.jobs[route_id(i)] = route(route_id(i), 10000 - i);
  // Both have the time 10000 - 511 = 9489, the lowest of all, so the id has to decide which of
  // them goes first.
  records.jobs[route_id(600)] = route(route_id(600), 10000 - 511);  // ties with route 511, larger id
  // 512 routes plus one minus one leaves exactly 512, the count at which a spill begins.
  records.jobs.erase(route_id(0));
  ASSERT_EQ(records.jobs.size(), 512u);

  ASSERT_FALSE(spill_job_routes(bridge(), records));
  // One route moves out, which makes room for one more below the limit.
  ASSERT_EQ(records.jobs.size(), 511u);
  EXPECT_EQ(records.jobs.count(route_id(511)), 0u);  // oldest, smaller id of the tie
  EXPECT_EQ(records.jobs.count(route_id(600)), 1u);
  const std::string file = bridge() + "/job-routes/00/" + route_id(511) + ".json";
  // The spilled file holds exactly what write_job_route gives for that route, with nothing lost on
  // the way.
  EXPECT_EQ(test::slurp(file), write_job_route(route(route_id(511), 10000 - 511)));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(bridge() + "/job-routes"), 0700u);
  EXPECT_EQ(mode_of(bridge() + "/job-routes/00"), 0700u);

  // Under 512 nothing moves.
  ASSERT_FALSE(spill_job_routes(bridge(), records));
  EXPECT_EQ(records.jobs.size(), 511u);

  // Found again in any spelling, from the file and from memory.
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // The file has a lower-case name, so the id asked for must be brought to that form before the
  // path is built.
  auto spilled = load_job_route(bridge(), records, upper(route_id(511)));
  ASSERT_TRUE(spilled.ok() && spilled.value());
  EXPECT_EQ(spilled.value()->created_at, 10000u - 511);
  auto held = load_job_route(bridge(), records, upper(route_id(600)));
  ASSERT_TRUE(held.ok() && held.value());
  EXPECT_EQ(held.value()->id, route_id(600));

  // The other way round: the key in memory is in upper case and the request in lower case, so an
  // exact map lookup would not be enough.
  Records upper_case;
  upper_case.jobs[upper(route_id(7))] = route(upper(route_id(7)), 1);
  EXPECT_TRUE(load_job_route(bridge(), upper_case, route_id(7)).value().has_value());

  // A route that is nowhere counts as success with an empty value. Errors are kept for bad ids and
  // bad files.
  auto missing = load_job_route(bridge(), records, route_id(9999));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing.value());
  // An id that is not a UUID is rejected by the lookup and by the path builder alike, so it never
  // becomes a file name.
  EXPECT_EQ(load_job_route(bridge(), records, "job-7").error(), "Invalid job identity");
  EXPECT_EQ(job_route_path(bridge(), "job-7").error(), "Invalid job identity");

  // The route was loaded from this file above; the new error shows that the file is read afresh on
  // each call. Its id is now a number where text is needed.
  write_text(file, "{\"id\":1}");
  auto damaged = load_job_route(bridge(), records, route_id(511));
  EXPECT_EQ(damaged.error(), "invalid type for `id`");
}

}  // namespace
}  // namespace qm::cloud_bridge
