// The pure parts of terminals: id forms, the output limit, the shell's
// environment, shell lookup and the retained-output window.
#include <gtest/gtest.h>

#include "terminal/terminal_create.h"
#include "terminal/terminal_output.h"
#include "terminal_fixture.h"

namespace qm::terminal {
namespace {

// Case, hyphens, braces and the urn:uuid: prefix are ironed out into one lowercase hyphenated
// string, so ids can then be compared as plain text. Among the refused forms, a leading space is
// not trimmed, and braces are not accepted around the form without hyphens.
TEST(CanonicalUuid, AcceptsStandardFormsAndRefusesTheRest) {
  const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (const char* form : {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
                           "0f8fad5bd9cb469fa16570867728950e", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                           "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
                           "URN:UUID:0F8FAD5B-D9CB-469F-A165-70867728950E"}) {
    EXPECT_EQ(canonical_uuid(form), canonical) << form;
  }
  // The form with a trailing hyphen has the right 36 characters, 32 hex digits and 4 hyphens, but
  // they stand after digits 8, 16, 20 and 32 instead of 8, 12, 16 and 20. A check of length and
  // counts alone would let it through.
  for (const char* bad : {"", "not-a-uuid", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5bd9cb469fa16570867728950g",
                          "0f8fad5b-d9cb469f-a165-70867728950e-", "{0f8fad5bd9cb469fa16570867728950e}",
                          " 0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    EXPECT_EQ(canonical_uuid(bad), std::nullopt) << bad;
  }
}

// The whole text must be a number, so 12x gives the default and not 12. Zero also means the
// default, so it cannot be used to ask for no output. The range is that of uint64_t:
// 18446744073709551615 is kept, while twenty nines overflow and fall back.
TEST(OutputLimit, ParsesDecimalWithOptionalPlusAndFallsBack) {
  const struct {
    std::optional<std::string> text;
    uint64_t limit;
  } cases[] = {
      {std::nullopt, kDefaultOutputLimit}, {"0", kDefaultOutputLimit},   {"abc", kDefaultOutputLimit},
      {"-5", kDefaultOutputLimit},         {"", kDefaultOutputLimit},    {"+1024", 1024},
      {"1024", 1024},                      {"12x", kDefaultOutputLimit}, {"99999999999999999999", kDefaultOutputLimit},
      {"+", kDefaultOutputLimit},          {"18446744073709551615", UINT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_output_limit(c.text), c.limit) << c.text.value_or("(unset)");
}

// Values are layered: the request overrides the daemon's own entries, so TERM goes from dumb to
// vt100, and the managed entries override both once the daemon has a socket. That is why the id in
// the request survives in the first half and gives way to real-id in the second.
TEST(TerminalEnvironment, ManagedEntriesOnlyWithADaemonSocket) {
  const EnvironmentMap daemon = {{"HOME", "/home/u"}, {"PATH", "/usr/bin:/bin"}, {"TERM", "dumb"}, {"KEEP", "1"}};
  const EnvironmentMap request = {{"TERM", "vt100"}, {"QUILLMORET_TERMINAL_ID", "asked"}};

  EnvironmentMap plain = build_terminal_environment(daemon, request, "real-id", "/work");
  EXPECT_EQ(plain["TERM"], "vt100");
  EXPECT_EQ(plain["COLORTERM"], "truecolor");
  EXPECT_EQ(plain["KEEP"], "1");
  EXPECT_EQ(plain["QUILLMORET_TERMINAL_ID"], "asked");
  EXPECT_EQ(plain["PATH"], "/usr/bin:/bin");
  // Absence is checked with count because operator[] on a map inserts the missing key.
  for (const char* absent : {"QUILLMORET_SOCKET_PATH", "QUILLMORET_WORKTREE_PATH", "QUILLMORET_REMOTE",
                             "QUILLMORET_DAEMON_VERSION", "TERM_PROGRAM"}) {
    EXPECT_EQ(plain.count(absent), 0u) << absent;
  }

  EnvironmentMap with_socket = daemon;
  with_socket["QUILLMORET_DAEMON_SOCKET_PATH"] = "/tmp/d.sock";
  EnvironmentMap managed = build_terminal_environment(with_socket, request, "real-id", "/work");
  EXPECT_EQ(managed["QUILLMORET_TERMINAL_ID"], "real-id");
  EXPECT_EQ(managed["QUILLMORET_SOCKET_PATH"], "/tmp/d.sock");
  EXPECT_EQ(managed["QUILLMORET_WORKTREE_PATH"], "/work");
  EXPECT_EQ(managed["QUILLMORET_REMOTE"], "1");
  EXPECT_EQ(managed["QUILLMORET_DAEMON_VERSION"], "0.9.61");
  EXPECT_EQ(managed["TERM_PROGRAM"], "DEV");
  EXPECT_EQ(managed["TERM"], "vt100");
  EXPECT_EQ(managed["PATH"], "/home/u/.quillmoret/bin:/usr/bin:/bin");

  EXPECT_EQ(build_terminal_environment(with_socket, request, "id", "/w", false)["PATH"], "/usr/bin:/bin");
}

// A folder already on the path stays where it is and is not added again. The comparison ignores
// doubled slashes, a trailing slash and . segments, and the path text comes back as it was. A
// folder with a colon gives no result, since PATH would split /we:ird into two entries.
TEST(TerminalEnvironment, ManagedFolderGoesFirstOnceOnPath) {
  const struct {
    std::optional<std::string> path;
    std::string folder;
    std::optional<std::string> result;
  } cases[] = {
      {"/usr/bin", "/h/.quillmoret/bin", "/h/.quillmoret/bin:/usr/bin"},
      {std::nullopt, "/h/.quillmoret/bin", "/h/.quillmoret/bin"},
      {"/usr/bin:/h/.quillmoret/bin/", "/h/.quillmoret/bin", "/usr/bin:/h/.quillmoret/bin/"},
      {"/usr/bin://h//.quillmoret/./bin", "/h/.quillmoret/bin", "/usr/bin://h//.quillmoret/./bin"},
      {"/usr/bin", "/we:ird/.quillmoret/bin", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(prepend_path_entry(c.path, c.folder), c.result) << c.path.value_or("(unset)");
}

TEST(ShellLookup, NamesPathsAndFallbacks) {
  test::ScopedEnv shell_env("SHELL", std::string("/custom/shell"));
  EXPECT_EQ(resolve_user_shell(std::nullopt).value(), "/custom/shell");
  EXPECT_EQ(resolve_user_shell(std::string("   ")).value(), "/custom/shell");
  {
    test::ScopedEnv blank("SHELL", std::string("  "));
    EXPECT_EQ(resolve_user_shell(std::nullopt).value(), "/bin/sh");
  }
  // A shell that was asked for by name gets no fallback, and the message shows the name with its
  // spaces trimmed.
  auto missing = resolve_user_shell(std::string("  no-such-shell-here "));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Shell not found: no-such-shell-here");

  // Folders are tried in PATH order and a missing one is skipped, so dash is found in /bin before
  // /usr/bin. The machine running this needs /bin/dash.
  test::ScopedEnv path("PATH", std::string("/nonexistent:/bin:/usr/bin"));
  EXPECT_EQ(search_path_for_program("dash"), std::optional<std::string>("/bin/dash"));
  EXPECT_EQ(search_path_for_program("/bin/dash"), std::optional<std::string>("/bin/dash"));
  EXPECT_EQ(search_path_for_program("/etc/passwd"), std::nullopt);  // not executable
  EXPECT_EQ(search_path_for_program("/bin"), std::nullopt);         // not a file
  test::ScopedEnv empty_path("PATH", std::string(""));
  EXPECT_EQ(search_path_for_program("sh"), std::optional<std::string>("/usr/bin/sh"));
}

class DeltaTest : public ::testing::Test {
 protected:
  Terminal terminal{"id", "/bin/sh", "/", 0, -1, -1};
  void append(int n, size_t size = 10) {
    // The lock is held for the whole batch and released on return, before a test reads the window.
    std::lock_guard<std::mutex> guard(terminal.lock);
    for (int i = 0; i < n; ++i) append_output_chunk(terminal, std::make_shared<const std::string>(size, 'x'));
  }
  std::vector<uint64_t> sequences(const TerminalDelta& d) {
    std::vector<uint64_t> out;
    for (const auto& c : d.chunks) out.push_back(c.sequence);
    return out;
  }
};

TEST_F(DeltaTest, FreshTerminalHasAnEmptyWindow) {
  TerminalDelta d = terminal_delta(terminal, 0);
  EXPECT_TRUE(d.chunks.empty());
  EXPECT_EQ(d.base_seq, 1u);
  EXPECT_EQ(d.latest_seq, 0u);
  EXPECT_FALSE(d.wrapped);
  EXPECT_EQ(terminal_buffer(terminal), "");
}

TEST_F(DeltaTest, ChunksAfterTheGivenSequence) {
  append(5);
  TerminalDelta d = terminal_delta(terminal, 3);
  EXPECT_EQ(sequences(d), (std::vector<uint64_t>{4, 5}));
  EXPECT_EQ(d.base_seq, 1u);
  EXPECT_EQ(d.latest_seq, 5u);
  EXPECT_FALSE(d.wrapped);
  EXPECT_TRUE(terminal_delta(terminal, 5).chunks.empty());
  EXPECT_EQ(terminal_buffer(terminal).size(), 50u);
}

TEST_F(DeltaTest, DroppedChunksMarkTheWindowWrapped) {
  terminal.output_limit = 25;  // two chunks of 10 fit, a third pushes the oldest out
  append(5);
  EXPECT_EQ(terminal.output_bytes, 20u);
  // Chunks 4 and 5 are left. A nonzero sequence below base_seq sets wrapped, so 2 and 3 do and 4
  // does not. Zero takes whatever is retained and leaves wrapped false, although chunks 1 to 3 are
  // gone.
  const struct {
    uint64_t since;
    bool wrapped;
    std::vector<uint64_t> seqs;
  } cases[] = {{0, false, {4, 5}}, {2, true, {4, 5}}, {3, true, {4, 5}}, {4, false, {5}}, {5, false, {}}};
  for (const auto& c : cases) {
    TerminalDelta d = terminal_delta(terminal, c.since);
    EXPECT_EQ(d.base_seq, 4u);
    EXPECT_EQ(d.latest_seq, 5u);
    EXPECT_EQ(d.wrapped, c.wrapped) << c.since;
    EXPECT_EQ(sequences(d), c.seqs) << c.since;
  }
}

// A dropped chunk still uses up its sequence number, so three of them bring latest_seq to 3 and
// base_seq to 4. One past the latest is the same empty-window form that a fresh terminal shows
// with 1 and 0.
TEST_F(DeltaTest, AChunkLargerThanTheLimitIsDroppedAtOnce) {
  terminal.output_limit = 4;
  append(3, 8);
  TerminalDelta d = terminal_delta(terminal, 0);
  EXPECT_TRUE(d.chunks.empty());
  EXPECT_EQ(d.latest_seq, 3u);
  EXPECT_EQ(d.base_seq, d.latest_seq + 1);
  EXPECT_EQ(terminal.output_bytes, 0u);
}

}  // namespace
}  // namespace qm::terminal
