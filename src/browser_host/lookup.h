// Finding the stored session or the live page a request means (by a full or
// shortened tab id, a session id, or the requester's worktree and identity),
// and the rows of the tab, archived-session and profile listings.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "browser_host/sessions.h"
#include "browser_host/state.h"

namespace qm::browser {

// The worktree, a line feed, then the first owner member that is a string
// (empty when none: the key then ends in the line feed).
std::string browser_owner_key(const Json& params);
// The member when it is a JSON string; anything else counts as absent.
std::optional<std::string> string_param(const Json& params, const char* name);

std::variant<BrowserSessionRecord, std::string> resolve_browser_session(BrowserHostState& state, const Json& params);
std::variant<std::shared_ptr<BrowserPage>, std::string> resolve_browser_page(BrowserHostState& state,
                                                                             const Json& params);

// The full id, or a prefix of at least 4 bytes (compared in lower case).
bool page_matches_id(const BrowserPage& page, const std::string& id);
bool page_matches_owner(const BrowserPage& page, const Json& params);

// Running pages of the request's worktree as page JSON with "current".
std::vector<Json> browser_tab_rows(const std::vector<std::shared_ptr<BrowserPage>>& pages, const Json& params,
                                   const std::optional<std::string>& current_id);
// Records not running, of the request's worktree; the caller has replaced
// live pages' records already.
std::vector<BrowserSessionRecord> archived_browser_records(const BrowserRegistry& records, const Json& params);
std::vector<Json> browser_profile_rows(const BrowserRegistry& registry, const Json& params);

// The nine members of a record as a JSON object.
Json browser_record_json(const BrowserSessionRecord& record);

}  // namespace qm::browser
