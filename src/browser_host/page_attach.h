// Turning a session folder into a live page: Chromium started with or
// without its sandbox, its page target attached and prepared; and the JSON
// form of a page that the host's methods answer with.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "base/json.h"
#include "browser_host/page.h"

namespace qm::browser {

struct PageIdentity {
  std::string browser_id;
  std::string session_id;
  std::string profile;
  std::string owner_id;
  std::string worktree_path;
};

// Starts Chromium on <session_folder>/profile (log <session_folder>/browser.log),
// attaches to its page target and navigates it to `url`. A launch the sandbox
// refuses is retried without it only when `allow_unsandboxed`; after one such
// retry succeeded, later attachments allowed to skip the sandbox do so at once.
std::variant<std::shared_ptr<BrowserPage>, std::string> attach_browser_page(
    const std::string& executable, const std::string& session_folder, const PageIdentity& identity,
    const std::string& url, bool allow_unsandboxed);

Json browser_page_json(const BrowserPage& page);

// The sandbox failure in a launch's log, worded for the user; empty when the
// log shows none of the known signatures.
std::string sandbox_failure_reason(const std::string& log_excerpt);

}  // namespace qm::browser
