/*
 * Tests the code that stores provider routes, API keys and the Quillmoret sign-in on a host. The
 * fixture tests call the functions directly with a small environment map, then compare the files
 * left behind, as text or parsed JSON, along with their mode bits. The setters return an optional
 * error, so an empty result means success. Steps within a test often build on the file the step
 * before left, so their order matters. The last test sends such requests to a running daemon,
 * where concurrent writers, a held lock and the daemon's log come into play.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent_provider_settings/provider_settings.h"
#include "base/encoding.h"
#include "support/fake_daemon.h"
#include "support/test_client.h"

namespace qm::agent_provider_settings {
namespace {

namespace fs = std::filesystem;

// lstat looks at the entry itself, so a link would report its own mode and not its target's. The
// mask drops the file type and the set-id and sticky bits, leaving values such as 0644. If lstat
// fails, the zeroed struct makes the result 0 and the failure names the path.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Token parts use the URL-safe base64 alphabet without padding, so the trailing = signs are cut
// and + and / are replaced by - and _.
std::string base64url(const std::string& bytes) {
  std::string text = encode_base64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

// Joins a header, the claims and a fixed third part with dots, the shape of a JSON Web Token.
// Callers vary the claims, so a refusal can be pinned on one of them, such as a missing exp.
std::string token_with(const std::string& claims) {
  return base64url(R"({"alg":"none"})") + "." + base64url(claims) + ".c2ln";
}

// gtest builds a new fixture object for each test, so each has its own home_ and starts without
// product files.
class ProviderSettingsTest : public ::testing::Test {
 protected:
  // HOME is the sole variable here, so the paths under test fall back to their defaults below it.
  // Tests of an override build their own map.
  EnvironmentMap env() const { return {{"HOME", home_.path()}}; }
  std::string product(const std::string& name) const { return home_.path() + "/.quillmoret/" + name; }
  test::TempDir home_{"qmps"};
};

TEST_F(ProviderSettingsTest, RoutesInSettingsJson) {
  EXPECT_FALSE(set_provider_route(env(), "open-router", "api"));
  EXPECT_EQ(test::slurp(product("settings.json")),
            "{\n  \"auth\": {\n    \"providers\": {\n      \"open-router\": \"api\"\n    }\n  }\n}\n");
  // A new settings file is readable by others, while the folder created around it is private to
  // the owner.
  EXPECT_EQ(mode_of(product("settings.json")), 0644u);
  EXPECT_EQ(mode_of(home_.path() + "/.quillmoret"), 0700u);

  // Other members stay as found, in their order; the file keeps its mode.
  std::ofstream(product("settings.json"), std::ios::trunc)
      << R"({"zeta": 1, "auth": {"providers": {"open-router": "api", "x": "sub"}, "keep": [1, 2]}, "alpha": {"n": null}})";
  // Truncating kept the 0644 mode from the first write. Setting 0600 here makes the later check
  // meaningful: a rewrite that applied the creation mode would bring back 0644.
  fs::permissions(product("settings.json"), fs::perms::owner_read | fs::perms::owner_write);
  // The existing route changes in place, so "open-router" stays ahead of "x". The one-line input
  // comes back indented by two spaces and ending in a newline.
  EXPECT_FALSE(set_provider_route(env(), "open-router", "disabled"));
  EXPECT_EQ(test::slurp(product("settings.json")),
            "{\n  \"zeta\": 1,\n  \"auth\": {\n    \"providers\": {\n      \"open-router\": \"disabled\",\n"
            "      \"x\": \"sub\"\n    },\n    \"keep\": [\n      1,\n      2\n    ]\n  },\n  \"alpha\": {\n"
            "    \"n\": null\n  }\n}\n");
  EXPECT_EQ(mode_of(product("settings.json")), 0600u);

  // A link is updated at its target and stays a link.
  const std::string target = home_.file("elsewhere/settings.json");
  fs::create_directories(home_.file("elsewhere"));
  // The rename carries the 0600 mode along, which is why the target is expected to have it at the
  // end.
  fs::rename(product("settings.json"), target);
  fs::create_symlink(target, product("settings.json"));
  EXPECT_FALSE(set_provider_route(env(), "meta", "sub"));
  // Replacing the path by renaming a new file over it would turn the link into a regular file, and
  // this check would fail.
  EXPECT_TRUE(fs::is_symlink(product("settings.json")));
  EXPECT_NE(test::slurp(target).find("\"meta\": \"sub\""), std::string::npos);
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST_F(ProviderSettingsTest, ErrorTextsAndCodes) {
  // The call is a closure so that a case can write its own settings.json just before the function
  // runs, not while the table is being built.
  struct Case {
    std::function<std::optional<SettingsError>()> call;
    int32_t code;
    std::string message;
  };
  // An ofstream does not create folders, hence the first step. Truncating means each case sees its
  // own text and nothing from the case before.
  auto with_settings = [&](const std::string& text) {
    fs::create_directories(home_.path() + "/.quillmoret");
    std::ofstream(product("settings.json"), std::ios::trunc) << text;
  };
  // 1893456000 seconds is 2030-01-01T00:00:00Z. Cases that use this token have their fault
  // somewhere else, in the environment, the refresh token or the user object.
  const std::string good = token_with(R"({"exp": 1893456000})");
  // Code -32602 marks a refused request or environment, and -32003 marks a settings.json whose
  // present content can't be edited. Sizes sit one past a round figure: 1048577 is 1024 * 1024 +
  // 1, and 8193 is 8 * 1024 + 1, just over the 8 KB the message names. The cases share one home
  // folder and run in table order.
  const Case cases[] = {
      {[&] { return set_provider_route({}, "x", "api"); }, -32602, "This host has no home directory for Quillmoret"},
      {[&] { return set_provider_route(env(), "OpenAI", "api"); }, -32602, "Invalid provider route"},
      {[&] { return set_provider_route(env(), std::string(65, 'a'), "api"); }, -32602, "Invalid provider route"},
      {[&] { return set_provider_route(env(), "x", "API"); }, -32602, "Invalid provider route"},
      {[&] { with_settings("[1]"); return set_provider_route(env(), "x", "api"); }, -32003,
       "settings.json does not hold a JSON object"},
      {[&] { with_settings(R"({"auth": []})"); return set_provider_route(env(), "x", "api"); }, -32003,
       "settings.json does not hold a JSON object"},
      {[&] { with_settings(R"({"auth": {"providers": 3}})"); return set_provider_route(env(), "x", "api"); }, -32003,
       "settings.json does not hold a JSON object"},
      {[&] { with_settings("{\"auth\": "); return set_provider_route(env(), "x", "api"); }, -32003,
       "settings.json is not valid JSON; fix it or remove it"},
      {[&] { with_settings(std::string(1048577, ' ')); return set_provider_route(env(), "x", "api"); }, -32003,
       "settings.json is too large to edit"},
      {[&] { with_settings("{\"a\": \"\xff\"}"); return set_provider_route(env(), "x", "api"); }, -32003,
       "Could not read settings.json: stream did not contain valid UTF-8"},
      {[&] { return set_provider_key(env(), "HOME", "x"); }, -32602, "Only provider credential keys can be set"},
      {[&] { return set_provider_key(env(), "OPENAI_API_KEY", "a\nb"); }, -32602,
       "A key must be non-empty, on one line, and at most 8 KB"},
      {[&] { return set_provider_key(env(), "OPENAI_API_KEY", std::string(8193, 'k')); }, -32602,
       "A key must be non-empty, on one line, and at most 8 KB"},
      {[&] { return set_provider_key(env(), "OPENAI_API_KEY", ""); }, -32602,
       "A key must be non-empty, on one line, and at most 8 KB"},
      {[&] { return set_provider_key(env(), "OPENAI_API_KEY", "it's mine"); }, -32602,
       "A key containing a single quote can't be stored in .env"},
      {[&] { return save_quillmoret_session({}, {good, "r"}); }, -32602, "This host has no home directory for Quillmoret"},
      {[&] { return save_quillmoret_session(env(), {"a..c", "r"}); }, -32602, "Incomplete Quillmoret session"},
      {[&] { return save_quillmoret_session(env(), {token_with(R"({"sub": 1})"), "r"}); }, -32602,
       "Incomplete Quillmoret session"},
      {[&] { return save_quillmoret_session(env(), {token_with(R"({"exp": 1.5})"), "r"}); }, -32602,
       "Incomplete Quillmoret session"},
      {[&] { return save_quillmoret_session(env(), {token_with(R"({"exp": 0})"), "r"}); }, -32602,
       "Incomplete Quillmoret session"},
      {[&] { return save_quillmoret_session(env(), {good, "refresh token"}); }, -32602, "Incomplete Quillmoret session"},
      {[&] { return save_quillmoret_session(env(), {good + ".d", "r"}); }, -32602, "Incomplete Quillmoret session"},
      {[&] {
         // The token and refresh text are acceptable here, so the refusal comes from the user
         // object with its 16400-character string. It gets the same message as a bad token.
         return save_quillmoret_session(env(), {good, "r", OrderedJson{{"n", std::string(16400, 'x')}}});
       }, -32602, "Incomplete Quillmoret session"},
      {[&] { return save_quillmoret_session({{"QUILLMORET_AUTH_FILE", "/"}}, {good, "r"}); }, -32602,
       "Invalid Quillmoret auth path"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto error = cases[i].call();
    // An ASSERT is needed, since reading code or message from an empty optional is undefined. The
    // index in the output counts from 0 in table order.
    ASSERT_TRUE(error) << "case " << i;
    EXPECT_EQ(error->code, cases[i].code) << "case " << i;
    EXPECT_EQ(error->message, cases[i].message) << "case " << i;
  }
  // A folder others may write is refused; one of another mode is kept.
  fs::create_directories(home_.file("open"));
  // The mode is set explicitly because the umask would normally strip the write bits from a newly
  // created folder.
  fs::permissions(home_.file("open"), fs::perms::all);
  auto refused = set_provider_route({{"QUILLMORET_HOME", home_.file("open")}}, "x", "api");
  ASSERT_TRUE(refused);
  // The message gives the last path component, "open", and not the full path.
  EXPECT_EQ(refused->message, "Could not create open: it is writable by other users");
  fs::create_directories(home_.file("shared"));
  // This is 0750: the group may list and enter the folder but not write to it. That is accepted,
  // and the mode is not tightened to the 0700 a new folder gets.
  fs::permissions(home_.file("shared"), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_FALSE(set_provider_route({{"QUILLMORET_HOME", home_.file("shared")}}, "x", "api"));
  EXPECT_EQ(mode_of(home_.file("shared")), 0750u);
}

TEST_F(ProviderSettingsTest, KeysInTheEnvFile) {
  // A value of nullopt removes the key. With no file yet, the call still succeeds and leaves an
  // empty .env with mode 0600.
  EXPECT_FALSE(set_provider_key(env(), "OPENAI_API_KEY", std::nullopt));  // removing from nothing
  EXPECT_EQ(test::slurp(product(".env")), "");
  EXPECT_EQ(mode_of(product(".env")), 0600u);

  // The text mixes a CRLF line, a duplicate key with blanks around its =, an export prefix, a line
  // that is no assignment, and a last line without a newline.
  std::ofstream(product(".env"), std::ios::trunc)
      << "# keys\r\nOPENAI_API_KEY=old\nexport XAI_API_KEY=x\n\nbroken line\nOPENAI_API_KEY = again";
  // The first OPENAI_API_KEY line takes the new value in its place and the later duplicate goes.
  // CRLF becomes a plain newline, and the broken line stays as it was. The value holds the
  // punctuation that is written without quotes.
  EXPECT_FALSE(set_provider_key(env(), "OPENAI_API_KEY", "sk-new_1.2:3/4+5=6@7~8,9%"));
  EXPECT_EQ(test::slurp(product(".env")),
            "# keys\nOPENAI_API_KEY=sk-new_1.2:3/4+5=6@7~8,9%\nexport XAI_API_KEY=x\n\nbroken line\n");
  // A blank forces single quotes around the value, and a key not yet in the file goes at the end.
  // Those quotes are why a value containing a single quote is refused.
  EXPECT_FALSE(set_provider_key(env(), "MORPH_API_KEY", "with blank"));
  // Removal also finds a line that starts with export.
  EXPECT_FALSE(set_provider_key(env(), "XAI_API_KEY", std::nullopt));
  EXPECT_EQ(test::slurp(product(".env")),
            "# keys\nOPENAI_API_KEY=sk-new_1.2:3/4+5=6@7~8,9%\n\nbroken line\nMORPH_API_KEY='with blank'\n");
  EXPECT_EQ(mode_of(product(".env")), 0600u);

  Json summary = provider_settings_result(env());
  EXPECT_EQ(summary["platform"], "linux");
  // Names come in alphabetical order, not file order: OPENAI_API_KEY stands first in .env but
  // second here. The broken line adds no entry.
  EXPECT_EQ(summary["environmentFile"], (Json{"MORPH_API_KEY", "OPENAI_API_KEY"}));
  // Keys from .env are merged into the environment passed in, with "1" standing for a value that
  // is set, so the secret itself is not returned. HOME keeps its real value.
  EXPECT_EQ(summary["environment"],
            (Json{{"MORPH_API_KEY", "1"}, {"OPENAI_API_KEY", "1"}, {"HOME", home_.path()}}));
}

TEST_F(ProviderSettingsTest, SignInFileRevisionsAndPlaces) {
  const std::string token = token_with(R"({"exp": 1893456000, "sub": "u"})");
  EXPECT_EQ(sign_in_file_path(env()), home_.path() + "/.config/quillmoret/config/auth.json");
  // An absolute XDG_CONFIG_HOME replaces HOME/.config. A relative one is ignored, and
  // QUILLMORET_AUTH_FILE takes the place of the whole computed path.
  EXPECT_EQ(sign_in_file_path({{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/x"}}), "/x/quillmoret/config/auth.json");
  EXPECT_EQ(sign_in_file_path({{"HOME", "/h"}, {"XDG_CONFIG_HOME", "relative"}}), "/h/.config/quillmoret/config/auth.json");
  EXPECT_EQ(sign_in_file_path({{"HOME", "/h"}, {"QUILLMORET_AUTH_FILE", "/a/b"}}), "/a/b");
  // The lock name swaps the extension for .lock. A leading dot does not start an extension, so
  // .auth becomes .auth.lock.
  EXPECT_EQ(sign_in_lock_path("/a/auth.json"), "/a/auth.lock");
  EXPECT_EQ(sign_in_lock_path("/a/auth"), "/a/auth.lock");
  EXPECT_EQ(sign_in_lock_path("/a/.auth"), "/a/.auth.lock");

  EnvironmentMap e = {{"HOME", home_.path()}, {"XDG_CONFIG_HOME", home_.file("xdg")}};
  const std::string auth = home_.file("xdg/quillmoret/config/auth.json");
  EXPECT_FALSE(save_quillmoret_session(e, {token, "refresh-1", OrderedJson{{"name", "N"}}, OrderedJson{{"p", 1}}}));
  Json first = Json::parse(test::slurp(auth));
  // With no file to read, the count of revisions starts at 1. The expires_at below is copied from
  // the token's exp claim, as the caller passes no expiry of its own.
  EXPECT_EQ(first["revision"], 1);
  EXPECT_EQ(first["tokens"], (Json{{"access_token", token}, {"refresh_token", "refresh-1"}, {"expires_at", 1893456000}}));
  EXPECT_EQ(first["refreshed_by"], "quillmoret-dev");
  EXPECT_EQ(first["profile"], (Json{{"p", 1}}));
  EXPECT_EQ(mode_of(auth), 0600u);
  // The lock file stays behind after the save, with the same private mode as the sign-in file.
  EXPECT_EQ(mode_of(home_.file("xdg/quillmoret/config/auth.lock")), 0600u);
  EXPECT_EQ(mode_of(home_.file("xdg/quillmoret/config")), 0700u);
  EXPECT_EQ(test::slurp(auth).back(), '\n');

  // Other members are kept; profile is dropped when the request has none.
  Json edited = first;
  edited["other"] = {{"kept", true}};
  std::ofstream(auth, std::ios::trunc) << edited.dump();
  // No user or profile is passed this time. Both must vanish rather than survive from the first
  // save, while the unrelated member stays and the revision goes from 1 to 2.
  EXPECT_FALSE(save_quillmoret_session(e, {token, "refresh-2"}));
  Json second = Json::parse(test::slurp(auth));
  EXPECT_EQ(second["revision"], 2);
  EXPECT_EQ(second["other"], (Json{{"kept", true}}));
  EXPECT_FALSE(second.contains("profile"));
  EXPECT_FALSE(second.contains("user"));

  // This is the largest unsigned 64-bit value. Adding 1 would wrap it to 0, so the save leaves it
  // unchanged.
  std::ofstream(auth, std::ios::trunc) << R"({"revision": 18446744073709551615})";
  EXPECT_FALSE(save_quillmoret_session(e, {token, "r"}));
  EXPECT_EQ(Json::parse(test::slurp(auth))["revision"], 18446744073709551615ull);
  // A revision stored as text counts as none, so numbering starts again at 1 instead of reaching
  // 8.
  std::ofstream(auth, std::ios::trunc) << R"({"revision": "7"})";
  EXPECT_FALSE(save_quillmoret_session(e, {token, "r"}));
  EXPECT_EQ(Json::parse(test::slurp(auth))["revision"], 1);
  // A file that parses but holds an array is refused with an error, unlike the odd revisions
  // above, which are repaired or kept.
  std::ofstream(auth, std::ios::trunc) << "[]";
  auto not_object = save_quillmoret_session(e, {token, "r"});
  ASSERT_TRUE(not_object);
  EXPECT_EQ(not_object->message, "The Quillmoret sign-in file on this host is not a JSON object");

  // QUILLMORET_AUTH_FILE names the file itself.
  EXPECT_FALSE(save_quillmoret_session({{"QUILLMORET_AUTH_FILE", home_.file("custom/sign-in")}}, {token, "r"}));
  EXPECT_TRUE(fs::exists(home_.file("custom/sign-in")));
  // The name has no extension, so .lock is appended, beside the file. No HOME is needed when the
  // path is given outright.
  EXPECT_TRUE(fs::exists(home_.file("custom/sign-in.lock")));
}

TEST(ProviderSettingsTime, Rfc3339) {
  using namespace std::chrono;
  // A whole second has no fraction. Otherwise trailing zeros are cut, so 250 ms prints as .25,
  // while 1 ns needs all nine digits.
  EXPECT_EQ(rfc3339_utc(system_clock::time_point(seconds(1700000000))), "2023-11-14T22:13:20Z");
  EXPECT_EQ(rfc3339_utc(system_clock::time_point(seconds(1700000000) + milliseconds(250))),
            "2023-11-14T22:13:20.25Z");
  // This compiles where the system clock counts in nanoseconds, as in libstdc++; a coarser clock
  // would not accept the value without a cast.
  EXPECT_EQ(rfc3339_utc(system_clock::time_point(seconds(0) + nanoseconds(1))), "1970-01-01T00:00:00.000000001Z");
}

// Through the daemon: concurrent key updates, the lock held by flock(1),
// the request readers, and no secret anywhere.
TEST(ProviderSettingsDaemon, ConcurrentKeysLockWaitAndNoSecrets) {
  test::TestDaemon daemon({"SHELL=/bin/sh"});
  ASSERT_TRUE(daemon.ready());
  const char* keys[] = {"QUILLMORET_API_KEY", "QUILLMORET_OAUTH_ACCESS_TOKEN", "OPENAI_API_KEY", "ANTHROPIC_API_KEY",
                        "CLAUDE_CODE_OAUTH_TOKEN", "XAI_API_KEY", "XAI_OAUTH_ACCESS_TOKEN", "XAI_ACCESS_TOKEN",
                        "XAI_SUBSCRIPTION_TOKEN", "META_API_KEY", "ZAI_API_KEY", "Z_AI_API_KEY", "ZAI_CODING_API_KEY",
                        "ZAI_SUBSCRIPTION_API_KEY", "OPENROUTER_API_KEY", "MORPH_API_KEY"};
  std::vector<std::thread> writers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 16; ++i) {
    // The index is captured by value because the loop changes it while threads run. The rest is
    // captured by reference, which holds because the threads are joined before those variables go
    // away. Each thread opens its own client.
    writers.emplace_back([&, i] {
      test::TestClient client = daemon.client("keys-" + std::to_string(i));
      auto r = client.call("agent/setProviderKey", {{"key", keys[i]}, {"value", "secret-value-" + std::to_string(i)}});
      if (r && (*r)["result"] == Json::object()) ++answered;
    });
  }
  // Joining comes before the count and the file are read, so both are final.
  for (auto& t : writers) t.join();
  EXPECT_EQ(answered.load(), 16);
  const std::string env_file = test::slurp(daemon.home() + "/.quillmoret/.env");
  for (int i = 0; i < 16; ++i) {
    // Each update rewrites a shared file, so unserialised writers would lose one another's lines.
    // The newline in the search text keeps secret-value-1 from matching secret-value-10.
    EXPECT_NE(env_file.find(std::string(keys[i]) + "=secret-value-" + std::to_string(i) + "\n"), std::string::npos)
        << keys[i];
  }

  test::TestClient client = daemon.client("settings");
  auto settings = client.call("agent/providerSettings", Json::array());
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["result"]["environmentFile"].size(), 16u);

  struct Bad {
    const char* method;
    Json params;
  };
  // The bad requests cover an extra member, a missing key, a route with one item, a refresh token
  // that is a number and a user that is a string.
  for (const auto& bad : std::vector<Bad>{{"agent/setProviderKey", {{"key", "OPENAI_API_KEY"}, {"extra", 1}}},
                                          {"agent/setProviderKey", {{"value", "secret-in-bad-request"}}},
                                          {"agent/setProviderRoute", {"x"}},
                                          {"agent/saveQuillmoretSession", {{"accessToken", "a"}, {"refreshToken", 1}}},
                                          {"agent/saveQuillmoretSession", {{"accessToken", "a"}, {"refreshToken", "b"}, {"user", "u"}}}}) {
    auto r = client.call(bad.method, bad.params);
    ASSERT_TRUE(r);
    // The reply is the same fixed text for each bad request, so it does not repeat the submitted
    // value.
    EXPECT_EQ((*r)["error"], (Json{{"code", -32602}, {"message", "Invalid provider settings request"}})) << bad.method;
  }
  auto route = client.call("agent/setProviderRoute", Json{"openrouter", "sub"});
  ASSERT_TRUE(route);
  EXPECT_EQ((*route)["result"], Json::object());

  // flock(1) holds the sign-in lock (itself, not its child: -o), so the
  // save waits, then gives up.
  const std::string config = daemon.home() + "/.config/quillmoret/config";
  // flock(1) creates the lock file but not its folder.
  std::filesystem::create_directories(config);
  test::ChildProcess holder = test::ChildProcess::spawn(
      {"/usr/bin/flock", "-o", config + "/auth.lock", "/bin/sleep", "30"}, {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(config + "/auth.lock"); }));
  // The file appears when flock opens it, a moment before the lock is taken, so its existence
  // alone does not prove the lock is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string token = token_with(R"({"exp": 1893456000})");
  // The client's 30 seconds must outlast the daemon's own wait for the lock; otherwise the call
  // would end without the error reply checked below.
  auto waited = client.call("agent/saveQuillmoretSession", {{"accessToken", token}, {"refreshToken", "refresh-secret-x"}},
                            std::chrono::seconds(30));
  ASSERT_TRUE(waited);
  EXPECT_EQ((*waited)["error"],
            (Json{{"code", -32003}, {"message", "Timed out waiting for another Quillmoret process to update its sign-in"}}));
  // Since the child does not hold the lock, killing flock releases it even though sleep may run
  // on. Waiting for the exit makes sure the lock is gone before the same request is sent again.
  holder.kill(SIGKILL);
  holder.wait(std::chrono::seconds(5));
  auto saved = client.call("agent/saveQuillmoretSession", {{"accessToken", token}, {"refreshToken", "refresh-secret-x"}});
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["result"], Json::object());

  // The log is read last so that it covers the earlier requests, refused ones included.
  const std::string log = daemon.read_log();
  for (const char* secret : {"secret-value-", "secret-in-bad-request", "refresh-secret-x"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    // The settings reply was fetched after the keys were stored, so a returned key value would
    // show up here.
    EXPECT_EQ(dump_json(*settings).find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(log.find(token), std::string::npos);
}

}  // namespace
}  // namespace qm::agent_provider_settings
