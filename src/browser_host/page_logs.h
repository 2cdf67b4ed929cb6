// The page's console, page-error and network logs, read from the live page
// state without the action lock, so they answer during a long action and
// whoever holds control.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "browser_host/frames.h"
#include "browser_host/page.h"
#include "browser_host/page_verbs.h"

namespace qm::browser {

// "browser.console.list", "browser.console.errors", "browser.console.clear",
// "browser.errors.list" and "browser.network.requests".
bool is_page_log_verb(const std::string& method);

// The answer of one of those verbs as its JSON text, written under the live
// state's lock without copying the log; nullopt for any other name.
std::optional<std::variant<BrowserResultText, std::string>> page_log_text(BrowserPage& page,
                                                                          const std::string& method);

// The same answer as a value.
std::optional<PageResult> answer_page_log_verb(BrowserPage& page, const std::string& method);

}  // namespace qm::browser
