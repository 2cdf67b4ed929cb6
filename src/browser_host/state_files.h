// Files the page verbs read and write: the artifact path rule, browser state
// files (cookies, Web Storage and address of a page) and the wait for a
// finished download.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "browser_host/page.h"
#include "browser_host/page_verbs.h"

namespace qm::browser {

inline constexpr size_t kMaxBrowserStateBytes = 8388608;

// params "path", absolute as given, or joined (not normalised) to params
// "cwd", else "worktree_path", else the page's worktree. nullopt with
// `error` "path is required" or "Relative artifact paths need a worktree or
// cwd".
std::optional<std::string> resolve_artifact_path(const BrowserPage& page, const Json& params, std::string& error);

// "browser.state.save", "browser.state.load" and "browser.download.wait" on
// the common action path, or nullopt for a name of another family.
std::optional<PageResult> route_state_file_verb(BrowserPage& page, const std::string& method, const Json& params);

}  // namespace qm::browser
