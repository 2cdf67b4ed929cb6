// Windows of a bound session's history file, through agentSession/history
// and through the reader with a change made between the file's status and
// its read.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agent_session/history.h"
#include "base/encoding.h"
#include "dispatch/method_families.h"
#include "dispatch/router.h"
#include "dispatch/server_state.h"
#include "support/test_client.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

// Reads a small history file in process, without a daemon. HistoryTest writes ten digits under a
// temporary root, and bind registers that file for client-a, which has to happen before a read can
// succeed. history_call takes a hand-built request through the handler of the method table, and
// window_text turns success or failure into one line, so that a table can hold both. The last test
// calls the reader directly, because it passes a function that changes the file between the status
// and the read.
constexpr const char* kTerminal = "0d6b0b52-3333-4c6d-8e7f-901a2b3c4d5e";
constexpr const char* kLaunch = "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e";
constexpr const char* kSession = "0199a8f2-1c3d-7e4f-8a9b-0c1d2e3f4a5b";

// Resolves links and throws if the path does not exist. The reader compares resolved paths, so a
// temporary folder behind a link would otherwise look like a changed one.
std::string canonical(const std::string& path) { return fs::canonical(path).string(); }

void write_file(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  // Truncates in place, so an existing file keeps its inode; tests that need another inode write a
  // new file and rename it. The stream closes at the end of the statement.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = new_server_state();
    // Only the temporary folder is resolved, because "projects" does not exist until write_file
    // creates it.
    root_ = canonical(dir_.path()) + "/projects";
    history_ = root_ + "/-work/" + kSession + ".jsonl";
    write_file(history_, "0123456789");
  }

  // A binding of the caller for `history`; with a root, or confined to the
  // default root registration kept.
  void bind(const std::string& history, bool given_root) {
    agent_session::SessionBinding b;
    b.owner_client_id = "client-a";
    b.terminal_id = kTerminal;
    b.launch_id = kLaunch;
    b.provider = "claude";
    b.provider_session_id = kSession;
    b.history_path = history;
    // Exactly one of the two roots is set, and a vanished file is treated differently for each.
    if (given_root) b.history_root_path = root_;
    else b.default_history_root = root_;
    // Replaces an earlier binding of the terminal, so a loop can bind again for each case.
    state_->agents->bindings.insert_or_assign(kTerminal, b);
  }

  RpcResult history_call(const Json& extra = Json::object(), const std::string& client = "client-a") {
    Json params = {{"terminalId", kTerminal}, {"launchId", kLaunch}, {"providerSessionId", kSession}};
    // Members of `extra` win over the defaults, which is how a case sends a wrong launch or
    // session id.
    for (const auto& [k, v] : extra.items()) params[k] = v;
    RpcRequest request{"2.0", 1, "agentSession/history", params};
    ClientContext context{client, std::chrono::system_clock::now(), ChannelRole::kControl};
    RequestContext ctx{request, *state_, tokens_, context, 1};
    return run_method_handler(find_method_row("agentSession/history")->handler, ctx);
  }
  // "<start>-<next>/<size> <bytes>" or the failure.
  static std::string window_text(const RpcResult& r) {
    // The error's data is optional; without it the text ends after the colon.
    if (!r.ok()) return r.error().message + ": " + r.error().data.value_or("");
    const Json& v = r.value();
    return std::to_string(v["startOffset"].get<uint64_t>()) + "-" + std::to_string(v["nextOffset"].get<uint64_t>()) +
           "/" + std::to_string(v["fileSize"].get<uint64_t>()) + " " + *decode_base64(v["data"].get<std::string>());
  }
  // Builds the expected generation as device:inode:size:mtime in whole seconds, for example
  // "5:77:10:1700000000". EXPECT is used because ASSERT cannot leave a function that returns a
  // value.
  static std::string generation_of(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec);
  }

  TempDir dir_;
  std::shared_ptr<ServerState> state_;
  SessionTokenRegistry tokens_;
  std::string root_;
  std::string history_;
};

TEST_F(HistoryTest, WindowsStayInsideTheFile) {
  bind(history_, true);
  struct Case {
    Json params;
    std::string expected;
  };
  // In the ten-byte file, offset 9 with 5 bytes is cut at the end to 9-10. A maxBytes of 0 is
  // raised to 1, and offset 11 is pulled back to 10 and gives an empty window. The first eight
  // characters of the session id are refused: the ids must match in full.
  const std::vector<Case> cases = {
      {Json::object(), "0-10/10 0123456789"},
      {{{"offset", 4}, {"maxBytes", 3}}, "4-7/10 456"},
      {{{"offset", 9}, {"maxBytes", 5}}, "9-10/10 9"},
      {{{"maxBytes", 0}}, "0-1/10 0"},
      {{{"offset", 11}}, "10-10/10 "},
      {{{"launchId", "7a1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e"}},
       "Failed to read provider history: launch generation no longer owns this terminal"},
      {{{"providerSessionId", std::string(kSession).substr(0, 8)}},
       "Failed to read provider history: provider session no longer owns this terminal"},
  };
  for (const auto& c : cases) EXPECT_EQ(window_text(history_call(c.params)), c.expected) << c.params.dump();
  EXPECT_EQ(history_call().value()["generation"], generation_of(history_));
  // The answer goes out as written: compact, members in name order.
  auto answer = history_call({{"offset", 2}});
  ASSERT_TRUE(answer.text());
  EXPECT_EQ(*answer.text(), dump_json(answer.value()));
  EXPECT_EQ(window_text(history_call(Json::object(), "client-b")),
            "Failed to read provider history: terminal binding belongs to another remote client");

  // A window never passes 4 MiB.
  std::string large(agent_session::kMaxHistoryWindow + 100, 'a');
  // Marks the last byte inside the largest window; a window one byte off would end in 'a'.
  large[agent_session::kMaxHistoryWindow - 1] = 'z';
  write_file(history_, large);
  auto r = history_call({{"maxBytes", 8 * 1024 * 1024}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value()["nextOffset"], agent_session::kMaxHistoryWindow);
  const std::string bytes = *decode_base64(r.value()["data"].get<std::string>());
  EXPECT_EQ(bytes.size(), agent_session::kMaxHistoryWindow);
  EXPECT_EQ(bytes.back(), 'z');
  // Without maxBytes the smaller default applies, even though the file has more to give.
  EXPECT_EQ(history_call().value()["nextOffset"], agent_session::kDefaultHistoryWindow);
}

TEST_F(HistoryTest, TheRegisteredFileMustStillBeTheOneRead) {
  const std::string failed = "Failed to read provider history: ";
  const std::string outside = canonical(dir_.path()) + "/outside.jsonl";
  const std::string sibling = root_ + "/-work/other.jsonl";
  write_file(outside, "secret");
  // A file inside the root, so the case that links to it is refused for the changed path and not
  // for leaving the root.
  write_file(sibling, "other");
  struct Case {
    std::string name;
    bool given_root;
    std::function<void()> change;
    std::string expected;
  };
  // The changes run after bind. A missing file is an empty success only with a given root and
  // while its folder exists; with the default root it is an error. When the root becomes a link,
  // the same bytes are still reachable, but the resolved path runs through projects.old and no
  // longer equals the registered one.
  const std::vector<Case> cases = {
      {"not written yet, in a root", true, [&] { fs::remove(history_); }, "missing 0-0/0 "},
      {"its folder gone too", true, [&] { fs::remove_all(root_ + "/-work"); },
       failed + "historyPath parent could not be resolved: No such file or directory (os error 2)"},
      {"gone, without a root", false, [&] { fs::remove(history_); },
       failed + "provider history path disappeared after registration"},
      {"a link to a file in the root", true, [&] { fs::remove(history_); fs::create_symlink(sibling, history_); },
       failed + "provider history path changed after registration"},
      {"a link out of the given root", true, [&] { fs::remove(history_); fs::create_symlink(outside, history_); },
       failed + "historyPath is outside its provider history root"},
      {"a link out of the default root", false, [&] { fs::remove(history_); fs::create_symlink(outside, history_); },
       failed + "historyPath is outside its provider history root"},
      {"the root replaced by a link", true,
       [&] {
         fs::rename(root_, root_ + ".old");
         fs::create_directory_symlink(root_ + ".old", root_);
       },
       failed + "provider history path changed after registration"},
      {"a folder in its place", true, [&] { fs::remove(history_); fs::create_directory(history_); },
       failed + "historyPath is not a regular file"},
  };
  for (const auto& c : cases) {
    // One case leaves the root as a link. remove_all deletes the link and not its target, so the
    // renamed folder has to be removed separately.
    fs::remove_all(root_);
    fs::remove_all(root_ + ".old");
    write_file(history_, "0123456789");
    write_file(sibling, "other");
    bind(history_, c.given_root);
    c.change();
    auto r = history_call();
    std::string got = window_text(r);
    // Only a success has a generation; for an absent file it is "missing", giving "missing 0-0/0
    // ".
    if (r.ok()) got = r.value()["generation"].get<std::string>() + " " + got;
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST_F(HistoryTest, GenerationChangesWhenTheFileIsReplacedBySameSizeBytes) {
  bind(history_, true);
  const std::string first = history_call().value()["generation"];
  const std::string replacement = history_ + ".new";
  // Written while the first file still exists, so the two cannot share an inode. The size is ten
  // bytes again and the mtime may fall in the same second, which leaves the inode to tell them
  // apart.
  write_file(replacement, "abcdefghij");
  fs::rename(replacement, history_);
  auto r = history_call();
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r.value()["generation"], first);
  EXPECT_EQ(r.value()["generation"], generation_of(history_));
  EXPECT_EQ(window_text(r), "0-10/10 abcdefghij");
}

// The file changes after its status was taken: the window is refused
// rather than read from other bytes than the generation describes.
TEST_F(HistoryTest, AFileChangedBetweenStatusAndReadFails) {
  const std::string outside = canonical(dir_.path()) + "/outside.jsonl";
  // The same bytes and size as the history file, so that only the link itself can be the reason
  // for the refusal.
  write_file(outside, "0123456789");
  struct Case {
    std::string name;
    std::function<void(const std::string&)> change;
    std::string expected;
  };
  // An empty `expected` means success. Growth is harmless because the window is bounded by the
  // size taken first: from offset 2 it is still "23456789" of 10 bytes. After the cut to 4 bytes
  // that window can no longer be filled. The swapped link fails at the open, which does not follow
  // it.
  const std::vector<Case> cases = {
      {"shrunk", [](const std::string& p) { ::truncate(p.c_str(), 4); }, "provider history shrank while it was read"},
      {"grown", [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; }, ""},
      {"replaced, same size",
       [](const std::string& p) {
         write_file(p + ".new", "abcdefghij");
         fs::rename(p + ".new", p);
       },
       "provider history was replaced while it was read"},
      {"a link swapped in",
       [&](const std::string& p) {
         fs::remove(p);
         fs::create_symlink(outside, p);
       },
       "provider history could not be opened: Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    // The last change may have left a link or another file here. Removing it first makes
    // write_file create a regular file instead of writing through a link.
    fs::remove(history_);
    write_file(history_, "0123456789");
    bind(history_, true);
    agent_session::HistoryWindowRequest request{kTerminal, kLaunch, kSession, 2, std::nullopt};
    // c.change is called by the reader with the history path, once the status has been taken and
    // before the bytes are read.
    auto window = agent_session::read_provider_history(*state_->agents, "client-a", request, c.change);
    if (c.expected.empty()) {
      ASSERT_TRUE(window.ok()) << c.name << ": " << window.error().message;
      EXPECT_EQ(*decode_base64(window->data), "23456789") << c.name;
      EXPECT_EQ(window->file_size, 10u) << c.name;
    } else {
      EXPECT_EQ(window.ok() ? "ok" : window.error().message, c.expected) << c.name;
    }
  }
}

}  // namespace
}  // namespace qm::test
