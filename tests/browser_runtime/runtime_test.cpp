// The pinned manifest, the download settings, the marker check and the
// start check of a browser executable.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "browser_runtime/libraries.h"
#include "browser_runtime/runtime.h"
#include "support/scoped_env.h"
#include "support/test_client.h"

namespace qm::browser {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// The parent folders come first because opening an output stream does not create them. The stream
// is a temporary, so the file is closed before the mode is set, and a script written here can be
// executed at once. Setting the mode explicitly also keeps the umask out of the final bits. An
// existing file is truncated, and the default mode has no execute bit.
void write_file(const std::string& path, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                                       fs::perms::owner_write) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, perms);
}

// Well formed as a digest setting: 64 lower-case hexadecimal digits. These tests compare it as
// text and do not hash a file to obtain it.
const std::string kDigest(64, 'a');

TEST(BrowserRuntimeManifest, EmbeddedManifestHoldsTheFourPinnedBuilds) {
  auto parsed = parse_browser_runtime_manifest(embedded_browser_runtime_manifest());
  // The parser returns either a manifest or an error text. The message expression runs only when
  // the assertion fails, so taking the string there cannot throw on success.
  ASSERT_TRUE(std::holds_alternative<Manifest>(parsed)) << std::get<std::string>(parsed);
  const auto& manifest = std::get<Manifest>(parsed);
  EXPECT_EQ(manifest.version, "156.0.8078.47");
  const std::string app = "Google Chrome for Testing.app/Contents/MacOS/Google Chrome for Testing";
  // Rows are compared by index, so their order is part of what is pinned. The size assertion below
  // has to stop the test before the loop indexes past a shorter list.
  const std::vector<std::tuple<std::string, std::string, uint64_t>> rows = {
      {"linux-arm64", "chrome-linux-arm64/chrome", 199726566},
      {"linux64", "chrome-linux64/chrome", 200206486},
      {"mac-arm64", "chrome-mac-arm64/" + app, 194932023},
      {"mac-x64", "chrome-mac-x64/" + app, 205405847},
  };
  ASSERT_EQ(manifest.artifacts.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& [platform, executable, size] = rows[i];
    EXPECT_EQ(manifest.artifacts[i].platform, platform);
    EXPECT_EQ(manifest.artifacts[i].executable, executable);
    EXPECT_EQ(manifest.artifacts[i].size, size);
    // The manifest holds a path without an origin. For linux64 it comes to
    // /chrome-for-testing-public/156.0.8078.47/linux64/chrome-linux64.zip, and selection later
    // puts the configured origin in front.
    EXPECT_EQ(manifest.artifacts[i].url,
              "/chrome-for-testing-public/156.0.8078.47/" + platform + "/chrome-" + platform + ".zip");
  }
}

TEST(BrowserRuntimeManifest, ParseErrorsNameWhatIsWrong) {
  // A complete row. Placed ahead of a faulty one, it shows that the index in the message counts
  // from zero: the second row is reported as artifact 1.
  const std::string row = R"({"platform":"p","url":"/u","sha256":"","executable":"e","size":1})";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"artifacts":[]})", "missing field \"version\""},
      {R"({"version":"1"})", "missing field \"artifacts\""},
      {R"({"version":"1","artifacts":[{"platform":"p","url":"/u","executable":"e","size":1}]})",
       "artifact 0: missing field \"sha256\""},
      {R"({"version":"1","artifacts":[)" + row + R"(,{"platform":"p","url":"/u","sha256":"","executable":"e"}]})",
       "artifact 1: missing field \"size\""},
      {R"({"version":"1","artifacts":[{"platform":"p","url":"/u","sha256":"","executable":"e","size":-1}]})",
       "artifact 0: \"size\" must be a whole number of bytes"},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = parse_browser_runtime_manifest(text);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << text;
    EXPECT_EQ(std::get<std::string>(parsed), message) << text;
  }
  // For text that is not JSON, just the kind of result is checked, not the wording. The last line
  // then parses the complete row alone, so the errors above come from the field each case leaves
  // out or spoils.
  EXPECT_TRUE(std::holds_alternative<std::string>(parse_browser_runtime_manifest("{")));
  EXPECT_TRUE(std::holds_alternative<Manifest>(parse_browser_runtime_manifest(R"({"version":"1","artifacts":[)" + row + "]}")));
}

// Selection takes its input from the environment, so each case sets the three variables and then
// calls it without arguments. Origin and digest are both required, while size is optional and
// falls back to the manifest.
TEST(BrowserRuntimeSelection, DownloadSettingsAreCheckedAndApplied) {
  TempDir home;
  ScopedEnv env;
  env.set("QUILLMORET_BROWSER_HOME", home.path());
  struct Case {
    // nullopt stands for a setting that is not given and appears as "-" in the label.
    std::optional<std::string> origin, digest, size;
    std::string error;  // empty: selected
  };
  const std::string none = kBrowserRuntimeNotConfiguredText;
  // Bad digests are split by cause: 64 capital letters have the right length but the wrong case,
  // and 63 small ones the reverse. The twenty-digit size exceeds the largest unsigned 64-bit
  // value, 18446744073709551615, so it has to be refused and not wrapped. The last row is the one
  // that is accepted.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, none},
      {"https://h", std::nullopt, std::nullopt, none},
      {std::nullopt, kDigest, "5", none},
      {"", kDigest, std::nullopt, none},
      {"http://h", kDigest, std::nullopt, "QUILLMORET_BROWSER_RUNTIME_ORIGIN must be an https:// origin: http://h"},
      {"https://h/path", kDigest, std::nullopt,
       "QUILLMORET_BROWSER_RUNTIME_ORIGIN must be an https:// origin: https://h/path"},
      {"https://", kDigest, std::nullopt, "QUILLMORET_BROWSER_RUNTIME_ORIGIN must be an https:// origin: https://"},
      {"https://h", std::string(64, 'A'), std::nullopt,
       "QUILLMORET_BROWSER_RUNTIME_SHA256 must be 64 lower-case hexadecimal digits"},
      {"https://h", std::string(63, 'a'), std::nullopt,
       "QUILLMORET_BROWSER_RUNTIME_SHA256 must be 64 lower-case hexadecimal digits"},
      {"https://h", kDigest, "-3", "QUILLMORET_BROWSER_RUNTIME_SIZE must be a whole number of bytes: -3"},
      {"https://h", kDigest, "99999999999999999999",
       "QUILLMORET_BROWSER_RUNTIME_SIZE must be a whole number of bytes: 99999999999999999999"},
      {"https://h:8443/", kDigest, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    ScopedEnv origin(kBrowserRuntimeOriginVariable, c.origin);
    ScopedEnv digest(kBrowserRuntimeSha256Variable, c.digest);
    ScopedEnv size(kBrowserRuntimeSizeVariable, c.size);
    const std::string label = c.origin.value_or("-") + " " + c.digest.value_or("-") + " " + c.size.value_or("-");
    // The expected size and path are those of linux64, so this test holds on a host for which
    // selection picks that build.
    auto selected = select_browser_runtime_artifact();
    if (!c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<SelectionFailure>(selected)) << label;
      const auto& failure = std::get<SelectionFailure>(selected);
      EXPECT_EQ(failure.message, c.error) << label;
      EXPECT_FALSE(failure.unsupported) << label;
      // A failure still carries the manifest's size, even when the size setting itself is the bad
      // one, so a caller can name the download size next to the error.
      EXPECT_EQ(failure.download_bytes, 200206486u) << label;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<RuntimeSelection>(selected)) << label;
    const auto& s = std::get<RuntimeSelection>(selected);
    EXPECT_EQ(s.artifact.url, "https://h:8443/chrome-for-testing-public/156.0.8078.47/linux64/chrome-linux64.zip");
    EXPECT_EQ(s.artifact.sha256, kDigest);
    EXPECT_EQ(s.artifact.size, 200206486u);
    EXPECT_EQ(s.runtime_dir, home.path() + "/runtimes/156.0.8078.47/linux64");
  }
  // The loop's variables went out of scope with it, so all three are set again. This time a size
  // is given, and 1234 replaces the manifest's 200206486.
  ScopedEnv origin(kBrowserRuntimeOriginVariable, "https://h");
  ScopedEnv digest(kBrowserRuntimeSha256Variable, kDigest);
  ScopedEnv size(kBrowserRuntimeSizeVariable, "1234");
  auto selected = select_browser_runtime_artifact();
  ASSERT_TRUE(std::holds_alternative<RuntimeSelection>(selected));
  EXPECT_EQ(std::get<RuntimeSelection>(selected).artifact.size, 1234u);
}

// The check returns the full path of the executable when the marker matches and the file can be
// executed, and nothing otherwise.
TEST(BrowserRuntimeVerification, MarkerAndExecutableMustBothHold) {
  TempDir dir;
  // Size 1 and this digest have no relation to the ten-byte script written below. A positive
  // result therefore shows that the check goes by the marker text and the file mode and does not
  // measure or hash the executable.
  const Artifact artifact{"linux64", "", kDigest, "chrome-linux64/chrome", 1};
  const std::string exe = dir.file("chrome-linux64/chrome");
  write_file(exe, "#!/bin/sh\n", fs::perms::owner_all);
  struct Case {
    std::optional<std::string> marker;
    bool verified;
  };
  // Whitespace after the digest is ignored, but the digest itself must match exactly: capitals
  // fail, and so does a text one digit short.
  const Case cases[] = {
      {std::nullopt, false},
      {kDigest + "\n", true},
      {kDigest + "  \n\n ", true},
      {std::string(64, 'A') + "\n", false},
      {kDigest.substr(1) + "\n", false},
  };
  for (const auto& c : cases) {
    // Clears the previous case's marker, so that the case without one really has none. Removing an
    // absent file is not an error.
    fs::remove(dir.file(".verified-sha256"));
    if (c.marker) write_file(dir.file(".verified-sha256"), *c.marker);
    EXPECT_EQ(read_verified_sha256(dir.path(), artifact).has_value(), c.verified) << c.marker.value_or("(none)");
  }
  write_file(dir.file(".verified-sha256"), kDigest + "\n");
  EXPECT_EQ(read_verified_sha256(dir.path(), artifact), exe);
  // The marker stays valid here, so the missing execute bit alone must turn the result to nothing.
  fs::permissions(exe, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(read_verified_sha256(dir.path(), artifact));
}

TEST(BrowserLibraries, StartCheckTellsWhyTheBrowserCannotStart) {
  TempDir dir;
  const std::string long_line(700, 'x');
  // The reason is taken from standard error: the first line that is not blank, trimmed, and cut to
  // 600 characters, so the 700-character line loses 100. A loader message is reduced to the
  // library's name. Output made of blank lines counts as silence, and a zero exit gives no reason
  // at all.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"echo 156.0.8078.47", std::nullopt},
      {"echo 'chrome: error while loading shared libraries: libnss3.so: cannot open shared object file' >&2; exit 127",
       "the system library libnss3.so is missing"},
      {"exit 1", "it exited without saying why"},
      {"printf '\\n  \\n' >&2; exit 3", "it exited without saying why"},
      {"printf '\\n   first words  \\nsecond\\n' >&2; exit 1", "first words"},
      {"echo " + long_line + " >&2; exit 1", std::string(600, 'x')},
  };
  int n = 0;
  for (const auto& [body, expected] : cases) {
    // A new name for each case, so a script that has already run is not overwritten.
    const std::string program = dir.file("browser-" + std::to_string(n++));
    write_file(program, "#!/bin/sh\n" + body + "\n", fs::perms::owner_all);
    EXPECT_EQ(check_browser_runtime_starts(program), expected) << body;
  }
  // A program that cannot be run must also give a reason, and that reason has to name the path.
  // The rest of its wording is left open.
  auto missing = check_browser_runtime_starts(dir.file("absent"));
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->find("absent"), std::string::npos) << *missing;
}

TEST(BrowserLibraries, InstallationWithoutAptAndOnceDone) {
  TempDir dir;
  const std::string home = dir.file("browser");
  const std::string bin = dir.file("bin");
  fs::create_directories(bin);
  // Just these three tools can be found by name. Putting /usr/bin itself on PATH would bring
  // apt-get back on a Debian test host.
  for (const char* tool : {"uname", "tr", "sed"}) fs::create_symlink(std::string("/usr/bin/") + tool, bin + "/" + tool);
  ScopedEnv env;
  env.set("QUILLMORET_BROWSER_HOME", home);
  env.set("PATH", bin);  // a host without apt-get
  const std::string browser = dir.file("browser-bin");
  // The script succeeds once a file named after itself plus ".works" exists, so the test can
  // repair the browser later without rewriting it.
  write_file(browser, "#!/bin/sh\n[ -e \"$0.works\" ] && exit 0\nexit 1\n", fs::perms::owner_all);

  auto failed = install_browser_libraries(browser);
  ASSERT_TRUE(failed);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // message begins with this text. More may follow. The start check's reason comes first and the
  // installer's own message after it.
  EXPECT_EQ(failed->rfind("Chrome cannot start on this host: it exited without saying why. Automatic browser setup "
                          "supports Debian and Ubuntu.",
                          0),
            0u)
      << *failed;
  EXPECT_EQ(library_install_state().phase, LibraryInstallState::Phase::kFailed);
  EXPECT_EQ(library_install_state().message, *failed);
  struct stat st {};
  // Nothing created this folder beforehand, so its private mode comes from the installation, as
  // does that of the script written into it.
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((home + "/browser-libraries.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The installer's problem alone does not fail a browser that starts.
  write_file(browser + ".works", "");
  // A failed phase is not final: this call tries again. PATH still lacks apt-get, so it is the
  // successful start that decides the result.
  EXPECT_EQ(install_browser_libraries(browser), std::nullopt);
  EXPECT_EQ(library_install_state().phase, LibraryInstallState::Phase::kDone);
  // Done is final: nothing runs any more.
  EXPECT_EQ(install_browser_libraries(dir.file("absent")), std::nullopt);
}

TEST(BrowserLibraries, ARefusedHomeIsTheInstallerMessage) {
  TempDir dir;
  const std::string home = dir.file("browser");
  fs::create_directories(home);
  // Group access is added after creation, so the umask cannot strip it and the home is certain to
  // be refused.
  fs::permissions(home, fs::perms::owner_all | fs::perms::group_all);
  ScopedEnv env("QUILLMORET_BROWSER_HOME", home.c_str());
  const std::string browser = dir.file("browser-bin");
  write_file(browser, "#!/bin/sh\nexit 1\n", fs::perms::owner_all);
  // This call needs an installation state that is not yet done. Once done, it returns nothing
  // without running, whichever browser is named, as the test above shows.
  auto failed = install_browser_libraries(browser);
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, "Chrome cannot start on this host: it exited without saying why. Cannot create browser home: "
                     "Browser state must be a private directory owned by this user: " + home);
  // The refusal has to come before the installer script is written into a folder others can
  // change.
  EXPECT_FALSE(fs::exists(home + "/browser-libraries.sh"));
}

TEST(BrowserLibraries, FirstErrorLineCutsCharactersNotBytes) {
  EXPECT_EQ(first_error_line(""), std::nullopt);
  EXPECT_EQ(first_error_line(" \n\t\n"), std::nullopt);
  std::string wide;
  // Each character takes two bytes, so the line is 700 characters but 1400 bytes. Cutting at 600
  // characters leaves 1200 bytes, whereas a cut at 600 bytes would leave 300 characters.
  for (int i = 0; i < 700; ++i) wide += "\xc3\xa9";
  const auto cut = first_error_line(wide);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 1200u);
}

TEST(BrowserLibraries, FontsAreFoundDownToDepthFour) {
  TempDir dir;
  struct Case {
    std::string file;
    bool found;
  };
  // Depth counts the folders below the starting one: a/b/c/d is four down and still searched,
  // while a/b/c/d/e is five and is not. Extensions match in either case. A compressed .pcf.gz
  // counts, but a plain .pcf or a .woff does not.
  const Case cases[] = {
      {"a/b/c/d/x.TTF", true},
      {"a/b/c/d/e/x.ttf", false},
      {"x.pcf.gz", true},
      {"a/x.OTF", true},
      {"a/b/x.ttc", true},
      {"a/x.pfb", true},
      {"a/b/c/d/x.woff", false},
      {"a/b/c/d/x.pcf", false},
  };
  for (const auto& c : cases) {
    // Without this, a font left by an earlier case could make a later one pass.
    fs::remove_all(dir.file("fonts"));
    write_file(dir.file("fonts/" + c.file), "font");
    EXPECT_EQ(dir_has_font_files(dir.file("fonts"), 4), c.found) << c.file;
  }
  // A link to a folder is followed.
  fs::remove_all(dir.file("fonts"));
  // The font lies outside the searched tree, so it can be reached only through the link. A missing
  // starting folder, checked last, gives false and not an exception.
  write_file(dir.file("elsewhere/y.ttf"), "font");
  fs::create_directories(dir.file("fonts"));
  fs::create_directory_symlink(dir.file("elsewhere"), dir.file("fonts/link"));
  EXPECT_TRUE(dir_has_font_files(dir.file("fonts"), 4));
  EXPECT_FALSE(dir_has_font_files(dir.file("missing"), 4));
}

}  // namespace
}  // namespace qm::browser
