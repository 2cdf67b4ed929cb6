// The platform layer and the Mac deliverables include only the platform
// layer, the base floor of the server and themselves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// One include line. The path is relative to the source root, lines count from 1, and quoted tells
// "x" from <x>, which are judged by different rules.
struct Include {
  std::string file;
  int line;
  std::string target;
  bool quoted;
};

std::vector<Include> includes_under(const fs::path& folder) {
  // Just blanks may stand before the #, so an include commented out with // does not match.
  static const std::regex kInclude(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
  std::vector<Include> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const auto extension = entry.path().extension();
    if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp" && extension != ".c")) continue;
    std::ifstream in(entry.path());
    std::string text;
    for (int number = 1; std::getline(in, text); ++number) {
      std::smatch match;
      if (std::regex_search(text, match, kInclude)) {
        found.push_back({fs::relative(entry.path(), QM_SOURCE_DIR).string(), number, match[2], match[1] == "\""});
      }
    }
  }
  return found;
}

// The module folders of the server under src/.
std::set<std::string> server_modules() {
  // Read from disk on each run, so a new module folder is covered without a list to update.
  std::set<std::string> modules;
  for (const auto& entry : fs::directory_iterator(fs::path(QM_SOURCE_DIR) / "src")) {
    if (entry.is_directory()) modules.insert(entry.path().filename().string());
  }
  return modules;
}

TEST(MacLayering, DeliverablesIncludeOnlyThePlatformTheBaseFloorAndThemselves) {
  const std::set<std::string> modules = server_modules();
  size_t checked = 0;
  for (const std::string deliverable : {"platform", "chromium_bridge", "runtime_launcher", "stream_bridges"}) {
    const fs::path folder = fs::path(QM_SOURCE_DIR) / deliverable;
    if (!fs::exists(folder)) continue;
    for (const Include& include : includes_under(folder)) {
      ++checked;
      // Without a slash, find gives npos and top becomes the whole name, "x.h" for instance, which
      // is why nested is kept separately.
      const std::string top = include.target.substr(0, include.target.find('/'));
      const bool nested = include.target.find('/') != std::string::npos;
      const bool own = top == deliverable || top == "platform" || top == "base";
      // A quoted include must carry its folder, even for a file beside it. In angle brackets
      // <sys/socket.h> passes as long as src/ has no module named sys, while <git/x.h> fails if
      // git is one.
      if (include.quoted) {
        EXPECT_TRUE(nested && own) << include.file << ":" << include.line << " includes \"" << include.target
                                   << "\"";
      } else if (nested && top != "base") {
        // A system header must not be a server module reached another way.
        EXPECT_EQ(modules.count(top), 0u)
            << include.file << ":" << include.line << " includes <" << include.target << ">";
      }
    }
  }
  // Missing folders are skipped above, so without this the test would pass when none was found.
  EXPECT_GT(checked, 0u);
}

}  // namespace
