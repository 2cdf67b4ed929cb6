// The page's console, page-error and network logs, read from the live page
// state without the action lock, so they answer during a long action and
// whoever holds control.
#pragma once

#include <optional>
#include <string>

#include "browser_host/page.h"
#include "browser_host/page_verbs.h"

namespace qm::browser {

// "browser.console.list", "browser.console.errors", "browser.console.clear",
// "browser.errors.list" and "browser.network.requests", or nullopt for any
// other name.
std::optional<PageResult> answer_page_log_verb(BrowserPage& page, const std::string& method);

}  // namespace qm::browser
