// Running the built program as `dev` or `da2` in a temporary HOME.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_daemon.h"
#include "support/test_client.h"

namespace qm::test {

inline std::string fixture_path(const std::string& name) {
  return std::string(QM_SOURCE_DIR) + "/tests/fixtures/remote_dev_cli/" + name;
}

// A temporary HOME with links `dev` and `da2` to the built program.
class DevHome {
 public:
  // The links live in a directory of their own, so the temporary HOME starts without them.
  DevHome() : links_("qmdl") {
    for (const char* name : {"dev", "da2"}) {
      EXPECT_EQ(::symlink(binary_path().c_str(), links_.file(name).c_str()), 0);
    }
  }
  const std::string& path() const { return home_.path(); }
  std::string file(const std::string& name) const { return home_.file(name); }
  std::string program(const std::string& name = "dev") const { return links_.file(name); }
  std::string managed_dir() const { return home_.path() + "/.quillmoret/bin"; }

  ProgramRun run(const std::vector<std::string>& words, const std::vector<std::string>& extra_env = {},
                 const std::string& name = "dev") const {
    // The first word is the path of the link, which is how the program gets to see the name it was
    // run by.
    std::vector<std::string> argv{program(name)};
    argv.insert(argv.end(), words.begin(), words.end());
    return run_program_once(argv, test_environment(home_.path(), extra_env));
  }

 private:
  TempDir home_{"qmdh"};
  TempDir links_;
};

// Uses lstat, so a symbolic link reports its own mode and not its target's. A missing path gives
// 0.
inline mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// readlink adds no terminating null, so the length comes from its result. A path that is missing
// or not a link gives an empty string.
inline std::string link_target(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// Removing the old entry first keeps the write from following a link or failing on a read-only
// file. The final chmod sets the exact mode, which the umask would otherwise trim.
inline void write_text(const std::string& path, const std::string& text, mode_t mode = 0600) {
  ::unlink(path.c_str());
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  std::fputs(text.c_str(), f);
  std::fclose(f);
  ::chmod(path.c_str(), mode);
}

}  // namespace qm::test
