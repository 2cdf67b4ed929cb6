/*
 * Turns the loose identity in a request's params into one stored record or one live page, and
 * builds the rows of the listings. A live page is sought by the most definite hint first: a tab
 * id, then a session id, then the page chosen for the requester's owner key, then the sole page
 * that fits the owner. The resolvers take the state's locks themselves and return a copy or a
 * shared_ptr, usable after unlocking; the listing functions take no lock and work on what the
 * caller passes in.
 */
#include "browser_host/lookup.h"

#include "browser_host/page_attach.h"
#include "browser_remote/paths.h"

namespace qm::browser {

namespace {

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool names_worktree(const std::string& worktree) { return !worktree.empty(); }

// One-sided: a request without a worktree sees every target, but a target without one is hidden
// from a request that names one.
bool in_worktree(const std::string& requested, const std::string& target) {
  return !names_worktree(requested) || requested == target;
}

}  // namespace

std::optional<std::string> string_param(const Json& params, const char* name) {
  const Json* value = params.is_object() ? json_member(params, name) : nullptr;
  if (value && value->is_string()) return value->get<std::string>();
  return std::nullopt;
}

std::string browser_owner_key(const Json& params) {
  std::string key = request_worktree_path(params) + "\n";
  // The order is the precedence. With worktree /w and only terminal_id "t1" the key is /w, a line
  // feed, t1. An empty string also counts as found and ends the search.
  for (const char* member : {"owner_id", "agent_session_id", "terminal_id", "caller_session_id", "chat_run_id",
                             "chat_id", "execution_context_id"}) {
    if (auto owner = string_param(params, member)) return key + *owner;
  }
  return key;
}

std::variant<BrowserSessionRecord, std::string> resolve_browser_session(BrowserHostState& state,
                                                                        const Json& params) {
  std::lock_guard<std::mutex> lock(state.registry_lock);
  // Points into the registry, so it is valid only under the lock; the return at the end copies the
  // record.
  const BrowserSessionRecord* found = nullptr;
  // A browser_id decides alone: when it is unknown, session_id is not tried.
  if (auto browser_id = string_param(params, "browser_id")) {
    auto it = state.registry.find(*browser_id);
    if (it == state.registry.end()) return std::string("Unknown browser session");
    found = &it->second;
  } else if (auto session_id = string_param(params, "session_id")) {
    for (const auto& [id, record] : state.registry) {
      if (record.session_id == *session_id) {
        found = &record;
        break;
      }
    }
    if (!found) return std::string("Unknown browser session");
  } else {
    return std::string("browser_id or session_id is required");
  }
  if (!in_worktree(request_worktree_path(params), found->worktree_path)) {
    return std::string("Browser session belongs to another worktree");
  }
  return *found;
}

bool page_matches_id(const BrowserPage& page, const std::string& id) {
  if (page.browser_id == id) return true;
  // Only the request's side is lowered, so a page's id has to be in lower case for a prefix to
  // match. AB12 finds ab12cd34; ab1 is too short.
  return id.size() >= 4 && page.browser_id.compare(0, id.size(), lower_ascii(id)) == 0;
}

bool page_matches_owner(const BrowserPage& page, const Json& params) {
  if (!in_worktree(request_worktree_path(params), page.worktree_path)) return false;
  const std::string key = browser_owner_key(params);
  // The key has at least its line feed, so back() has a character to read. A key that ends in it
  // names no owner and fits any page of the worktree.
  return key.back() == '\n' || page.owner_id == key;
}

std::variant<std::shared_ptr<BrowserPage>, std::string> resolve_browser_page(BrowserHostState& state,
                                                                             const Json& params) {
  std::lock_guard<std::mutex> lock(state.pages_lock);
  const std::string worktree = request_worktree_path(params);
  auto id = string_param(params, "browser_id");
  if (!id) id = string_param(params, "page_id");
  if (id) {
    std::vector<std::shared_ptr<BrowserPage>> matches;
    // All matches are gathered, from other worktrees too, to tell a unique prefix from an
    // ambiguous one: with the ids 3fa9c1 and 3fa97b, 3fa9 is refused and 3fa9c finds the first.
    for (const auto& [key, page] : state.pages) {
      if (page_matches_id(*page, *id)) matches.push_back(page);
    }
    if (matches.empty()) return "Browser page " + *id + " is not running";
    if (matches.size() > 1) return std::string("Ambiguous browser tab ID; use more characters");
    if (!in_worktree(worktree, matches.front()->worktree_path)) {
      return std::string("Browser page belongs to another worktree");
    }
    return matches.front();
  }
  if (auto session_id = string_param(params, "session_id")) {
    for (const auto& [key, page] : state.pages) {
      if (page->session_id != *session_id) continue;
      if (!in_worktree(worktree, page->worktree_path)) return std::string("Browser session belongs to another worktree");
      return page;
    }
    return std::string("Browser session is not running");
  }
  {
    // Taken while pages_lock is held; code that needs both locks must keep this order or risk a
    // deadlock. An entry whose page is gone falls through to the search below.
    std::lock_guard<std::mutex> current(state.current_pages_lock);
    auto chosen = state.current_pages.find(browser_owner_key(params));
    if (chosen != state.current_pages.end()) {
      auto page = state.pages.find(chosen->second);
      if (page != state.pages.end()) return page->second;
    }
  }
  std::shared_ptr<BrowserPage> only;
  for (const auto& [key, page] : state.pages) {
    if (!page_matches_owner(*page, params)) continue;
    if (only) return std::string("More than one browser page is available. Pass --browser-id.");
    only = page;
  }
  if (!only) return std::string("No browser page for this session. Run dev browser open <url>.");
  return only;
}

std::vector<Json> browser_tab_rows(const std::vector<std::shared_ptr<BrowserPage>>& pages, const Json& params,
                                   const std::optional<std::string>& current_id) {
  const std::string worktree = request_worktree_path(params);
  std::vector<Json> rows;
  for (const auto& page : pages) {
    if (!page_is_running(*page) || !in_worktree(worktree, page->worktree_path)) continue;
    Json row = browser_page_json(*page);
    row["current"] = current_id && *current_id == page->browser_id;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<BrowserSessionRecord> archived_browser_records(const BrowserRegistry& records, const Json& params) {
  const std::string worktree = request_worktree_path(params);
  std::vector<BrowserSessionRecord> out;
  for (const auto& [id, record] : records) {
    // This takes in the records that run_browser_host marked "interrupted" at start-up.
    if (record.state != "running" && in_worktree(worktree, record.worktree_path)) out.push_back(record);
  }
  return out;
}

std::vector<Json> browser_profile_rows(const BrowserRegistry& registry, const Json& params) {
  const std::string worktree = request_worktree_path(params);
  std::vector<Json> rows;
  for (const auto& [id, record] : registry) {
    if (!in_worktree(worktree, record.worktree_path)) continue;
    // One row for each record, so two records with the same profile give two rows.
    rows.push_back(Json{{"id", record.profile}, {"name", record.profile}, {"allows_agents", true}, {"ephemeral", false}});
  }
  return rows;
}

Json browser_record_json(const BrowserSessionRecord& r) {
  return Json{{"browser_id", r.browser_id}, {"session_id", r.session_id}, {"worktree_path", r.worktree_path},
              {"owner_id", r.owner_id},     {"profile", r.profile},       {"url", r.url},
              {"title", r.title},           {"generation", r.generation}, {"state", r.state}};
}

}  // namespace qm::browser
