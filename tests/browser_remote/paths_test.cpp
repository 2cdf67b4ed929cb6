/*
 * Runs a table of environment settings through the choice of the browser's state folder, and
 * checks that the host's socket lies directly inside it. The override comes before HOME, a
 * trailing slash on HOME is not doubled, and with neither set the path is relative.
 */
#include <gtest/gtest.h>

#include "browser_remote/paths.h"
#include "support/scoped_env.h"

namespace qm::browser {
namespace {

using test::ScopedEnv;

TEST(BrowserPaths, HomeAndSocket) {
  struct Case {
    const char* browser_home;
    const char* home;
    const char* expected;
  };
  const Case cases[] = {
      {"/srv/b", "/home/u", "/srv/b"},
      {"", "/home/u", "/home/u/.quillmoret/browser"},  // empty counts as unset
      {nullptr, "/home/u/", "/home/u/.quillmoret/browser"},
      {nullptr, nullptr, ".quillmoret/browser"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    // A null pointer unsets the variable, while an empty string sets it to nothing.
    if (c.browser_home) env.set("QUILLMORET_BROWSER_HOME", c.browser_home);
    else env.unset("QUILLMORET_BROWSER_HOME");
    if (c.home) env.set("HOME", c.home);
    else env.unset("HOME");
    EXPECT_EQ(browser_home_dir(), c.expected);
    EXPECT_EQ(browser_host_socket_path(), std::string(c.expected) + "/browser-host.sock");
  }
}

}  // namespace
}  // namespace qm::browser
