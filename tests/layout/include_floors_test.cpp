// The server's modules sit on floors: a file may include its own module, the
// modules of its floor and the floors below, and of another module only its
// headers. This reads every quoted include under src/ and names each one
// that breaks the rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/test_client.h"

namespace {

namespace fs = std::filesystem;

int floor_of(const std::string& module) {
  static const std::map<std::string, int> floors = {
      {"base", 0},          {"wire", 1},         {"git", 2},
      {"dispatch", 4},      {"remote_dev_cli", 4}, {"artifact_cli", 4},
      {"slack_cli", 4},     {"computer_remote", 4}, {"main", 5},
  };
  auto it = floors.find(module);
  return it == floors.end() ? 3 : it->second;  // every other module is a subsystem
}

// "file:line: text" for every include under `src` that runs upward or into
// another module's non-header file.
std::vector<std::string> include_violations(const fs::path& src) {
  std::vector<std::string> found;
  const std::regex include_line(R"(^\s*#\s*include\s*"([^"]+)\")");
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const fs::path relative = fs::relative(entry.path(), src);
    const std::string module = relative.begin()->string();
    if (module == relative.string()) continue;  // a file directly under src/
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      std::smatch match;
      if (!std::regex_search(line, match, include_line)) continue;
      const std::string target = match[1];
      const size_t slash = target.find('/');
      if (slash == std::string::npos) continue;  // beside the including file
      const std::string target_module = target.substr(0, slash);
      if (target_module == module || !fs::is_directory(src / target_module)) continue;
      const std::string where = relative.string() + ":" + std::to_string(number) + ": " + target;
      if (floor_of(target_module) > floor_of(module)) {
        found.push_back(where + " (upward)");
      } else if (fs::path(target).extension() != ".h") {
        found.push_back(where + " (not a header)");
      }
    }
  }
  return found;
}

TEST(IncludeFloors, NoFileUnderSrcIncludesUpwardOrIntoAnotherModulesSources) {
  const std::vector<std::string> found = include_violations(fs::path(QM_SOURCE_DIR) / "src");
  std::string listing;
  for (const auto& v : found) listing += v + "\n";
  EXPECT_TRUE(found.empty()) << listing;
}

TEST(IncludeFloors, TheCheckNamesEachBrokenIncludeOfAFixtureTree) {
  qm::test::TempDir dir("layout");
  const fs::path src = fs::path(dir.path()) / "src";
  auto write = [&](const std::string& name, const std::string& text) {
    fs::create_directories((src / name).parent_path());
    std::ofstream(src / name) << text;
  };
  write("base/json.h", "#pragma once\n");
  write("wire/frame.h", "#include \"base/json.h\"\n");
  write("git/runner.cpp", "#include \"wire/frame.h\"\n#include \"git/runner.h\"\n");
  write("terminal/screen.cpp", "#include \"git/runner.h\"\n#include \"watcher/other.h\"\n  #include \"dispatch/router.h\"\n");
  write("watcher/other.h", "#include \"terminal/screen.cpp\"\n#include <main/entry.h>\n");
  write("dispatch/router.h", "#include \"main/entry.h\"\n#include \"terminal/screen.h\"\n");
  write("main/entry.h", "#include \"dispatch/router.h\"\n#include \"missing_module/x.h\"\n#include \"local.h\"\n");
  std::vector<std::string> found = include_violations(src);
  std::sort(found.begin(), found.end());
  const std::vector<std::string> expected = {
      "dispatch/router.h:1: main/entry.h (upward)",
      "terminal/screen.cpp:3: dispatch/router.h (upward)",
      "watcher/other.h:1: terminal/screen.cpp (not a header)",
  };
  EXPECT_EQ(found, expected);
}

}  // namespace
