// The page record of a browser session: its identity, the DevTools session of
// its page target and the Chromium behind it. The page verbs add their own
// fields as they come.
#pragma once

#include <memory>
#include <string>

namespace qm::browser {

struct ChromiumHandle;

struct BrowserPage {
  std::string browser_id;
  std::string session_id;
  std::string worktree_path;
  std::string owner_id;
  std::string profile;
  std::string cdp_session_id;
  std::string runtime_generation;
  std::string downloads_path;
  std::shared_ptr<ChromiumHandle> browser;
  bool chrome_sandbox = false;
};

}  // namespace qm::browser
