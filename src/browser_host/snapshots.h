// Page snapshots: the elements of the document an agent can act on, as an
// indented tree whose lines name them with element references.
#pragma once

#include "base/json.h"
#include "browser_host/frames.h"
#include "browser_host/page.h"
#include "browser_host/page_verbs.h"

namespace qm::browser {

inline constexpr uint64_t kDefaultSnapshotDepth = 12;
inline constexpr uint64_t kDeepestSnapshot = 50;

// Params "mode" ("interactive", the default, or "full"), "max_depth"
// (default 12, at most 50), "append_refs" (keep the caller's earlier
// references), "viewer_id" (a viewer's snapshot stores no references).
// Answers {"title", "url", "tree", "refs", "browser_id", "generation"}.
PageResult snapshot_browser_page(BrowserPage& page, const Json& params);
// The same answer as its JSON text, written without building it as a value
// (the answer of the browser.snapshot method).
std::variant<BrowserResultText, std::string> snapshot_browser_page_text(BrowserPage& page, const Json& params);

}  // namespace qm::browser
