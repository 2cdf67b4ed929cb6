/*
 * Opens browser sessions in three ways: a new one, the requester's existing page sent to another
 * address, or a stored session brought back. A request with an operation ID first claims a journal
 * entry, which is written to disk before the browser starts and replaced by the outcome
 * afterwards. Starting and restoring share one path: take a start slot, ready the runtime, prepare
 * the session's folder, attach the page, enter it in the host's maps and persist. The maps in the
 * host state have separate locks, held here for short blocks and released before persisting, which
 * takes several of them itself.
 */
#include "browser_host/session_open.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/encoding.h"
#include "base/paths.h"
#include "browser_host/cdp.h"
#include "browser_host/host_service.h"
#include "browser_host/lookup.h"
#include "browser_host/page_attach.h"
#include "browser_host/page_verbs.h"
#include "browser_remote/paths.h"
#include "browser_runtime/runtime.h"

namespace qm::browser {

namespace {

constexpr const char* kEngineText = "Remote browsers support the Chromium engine";
constexpr const char* kReuseProfileText = "Remote profiles are isolated per browser session; omit --profile or use session.";
constexpr const char* kNewProfileText =
    "Remote profiles are isolated per browser session; omit --profile or use session. Restore an existing session "
    "to reuse its profile.";

// A request without an engine counts as "chromium"; "default" is the other accepted name.
bool engine_allowed(const Json& params) {
  const std::string engine = string_param(params, "engine").value_or("chromium");
  return engine == "chromium" || engine == "default";
}

// Gives back the profile name as the request wrote it, "session" when it has none, so "default" is
// stored as "default". Other names give nullopt, and the caller picks the refusal text that fits.
std::optional<std::string> profile_allowed(const Json& params) {
  const std::string profile = string_param(params, "profile").value_or("session");
  if (profile == "session" || profile == "default") return profile;
  return std::nullopt;
}

// A start or restore in progress: counted in `pending_starts` for its life.
class StartSlot {
 public:
  // Running pages are counted under the lock, then this start adds itself to the others in
  // progress.
  explicit StartSlot(BrowserHostState& state) : state_(state) {
    uint64_t running = 0;
    {
      std::lock_guard<std::mutex> lock(state.pages_lock);
      for (const auto& [id, page] : state.pages) running += page_is_running(*page) ? 1 : 0;
    }
    const uint64_t starting = state.pending_starts.fetch_add(1);
    // `starting` is the count before this start was added. With the limit at 16, 15 running pages
    // and no other start give 15, which is let through; 15 running and one starting give 16, which
    // is full.
    full_ = running + starting > kMaxBrowserSessions - 1;
  }
  // The constructor counts a start even when it finds the host full, so the destructor subtracts
  // in both cases. Copying is deleted because a copy would subtract a second time.
  ~StartSlot() { state_.pending_starts.fetch_sub(1); }
  StartSlot(const StartSlot&) = delete;
  StartSlot& operator=(const StartSlot&) = delete;
  bool full() const { return full_; }

 private:
  BrowserHostState& state_;
  bool full_ = false;
};

std::string sessions_full_text() {
  return "This host already has " + std::to_string(kMaxBrowserSessions) + " browser sessions; close one first";
}

// Named by session ID, which a restore takes from the stored record, so the restored browser gets
// the same folder and the profile in it.
std::string session_folder(const BrowserHostState& state, const std::string& session_id) {
  return join_path(join_path(state.home, "sessions"), session_id);
}

bool running_page_exists(BrowserHostState& state, const std::string& browser_id) {
  std::lock_guard<std::mutex> lock(state.pages_lock);
  auto it = state.pages.find(browser_id);
  return it != state.pages.end() && page_is_running(*it->second);
}

// The outer folder comes first because the profile folder lies inside it. Returns nullopt when
// both are ready, else the first failure.
std::optional<std::string> prepare_session_folder(const std::string& folder) {
  if (auto failed = ensure_browser_state_dir(folder)) return failed;
  return ensure_browser_state_dir(join_path(folder, "profile"));
}

Json with_flag(Json page_json, const char* flag) {
  page_json[flag] = true;
  return page_json;
}

// A restored page continues the stored session's generations: its first
// navigation (the one the attachment started) makes it the stored one plus
// one. That navigation's event may still be on its way; it is waited for a
// little, so the answer already shows the new generation.
void continue_generations(BrowserPage& page, uint64_t stored) {
  // Runs before the restored page enters `state.pages`, so requests that look it up there meet the
  // continued number, not the small one a new browser starts with.
  LivePageState& live = *page.browser->connection->live_state;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::unique_lock<std::mutex> lock(live.lock);
  // Stops at the first navigation event, after five seconds, or when the page no longer runs. The
  // lock is released while sleeping so that whoever records the event can take it.
  while (live.generation == 0 && std::chrono::steady_clock::now() < deadline && page_is_running(page)) {
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lock.lock();
  }
  // A missing event counts as one navigation. With 7 stored, a live count of 0 or 1 gives 8, and 2
  // gives 9.
  live.generation = stored + std::max<uint64_t>(live.generation, 1);
}

SessionResult restore_browser_session(BrowserHostState& state, const Json& params) {
  auto found = resolve_browser_session(state, params);
  if (auto* error = std::get_if<std::string>(&found)) return *error;
  const BrowserSessionRecord record = std::get<BrowserSessionRecord>(found);
  // An early answer for the common case; the same test is repeated once the lifecycle guard is
  // held, as the page may have been started in between.
  if (running_page_exists(state, record.browser_id)) return std::string("Browser session is already running");

  auto guard = begin_browser_lifecycle(state, record.browser_id);
  if (auto* error = std::get_if<std::string>(&guard)) return *error;
  {
    std::lock_guard<std::mutex> lock(state.pages_lock);
    auto it = state.pages.find(record.browser_id);
    if (it != state.pages.end()) {
      if (page_is_running(*it->second)) return std::string("Browser session is already running");
      // The entry of a page that has stopped is dropped before the new one is attached. The
      // registry is not touched here, so the stored record outlives a restore that fails further
      // on.
      state.pages.erase(it);
    }
  }
  StartSlot slot(state);
  if (slot.full()) return sessions_full_text();
  const std::string worktree = request_worktree_path(params);
  // A request that names no worktree passes; one that does must match the record exactly.
  if (!worktree.empty() && worktree != record.worktree_path) {
    return std::string("Browser session belongs to another worktree");
  }
  auto runtime = ensure_browser_runtime_ready();
  if (!runtime.error.empty()) return runtime.error;

  const std::string folder = session_folder(state, record.session_id);
  if (auto failed = prepare_session_folder(folder)) return *failed;
  // Identity and address come from the record, not from the request: a "url" in the params has no
  // effect on a restore, and the page keeps its IDs and its owner.
  auto attached = attach_browser_page(
      runtime.executable, folder,
      PageIdentity{record.browser_id, record.session_id, record.profile, record.owner_id, record.worktree_path},
      record.url.empty() ? "about:blank" : record.url, read_unsandboxed_fallback_policy(state.home));
  if (auto* error = std::get_if<std::string>(&attached)) return *error;
  auto page = std::get<std::shared_ptr<BrowserPage>>(attached);
  continue_generations(*page, record.generation);
  {
    std::lock_guard<std::mutex> lock(state.pages_lock);
    state.pages[page->browser_id] = page;
  }
  {
    std::lock_guard<std::mutex> lock(state.registry_lock);
    // The record is taken after the generation was continued, so the registry holds the new
    // number. Unlike a new or reused session, a restored one does not become its owner's current
    // page.
    state.registry[page->browser_id] = browser_record_from_page(*page);
  }
  if (auto failed = persist_browser_registry(state)) return *failed;
  Json out = browser_page_json(*page);
  out["restored"] = true;
  out["live_state_lost"] = true;
  return out;
}

// Navigates the page the request resolves to, and starts a new session only when the request named
// no page and its owner has none.
SessionResult reuse_browser_session(BrowserHostState& state, const Json& params) {
  const std::string owner = browser_owner_key(params);
  // The guard is keyed by owner because the page is not known yet, and it stays held through the
  // fallback to a new session.
  auto guard = begin_browser_lifecycle(state, "open:" + owner);
  if (auto* error = std::get_if<std::string>(&guard)) return *error;
  if (!engine_allowed(params)) return std::string(kEngineText);
  if (!profile_allowed(params)) return std::string(kReuseProfileText);

  auto found = resolve_browser_page(state, params);
  if (auto* page = std::get_if<std::shared_ptr<BrowserPage>>(&found)) {
    // The same path as a direct navigate request, so its checks apply here too. A refusal leaves
    // the owner's current page unchanged.
    auto navigated = handle_browser_page_request(**page, "browser.navigate", params);
    if (auto* error = std::get_if<std::string>(&navigated)) return *error;
    {
      std::lock_guard<std::mutex> lock(state.current_pages_lock);
      state.current_pages[owner] = (*page)->browser_id;
    }
    if (auto failed = persist_browser_registry(state)) return *failed;
    return with_flag(browser_page_json(**page), "reused");
  }
  // A request that named a page, or an owner that has pages, meant one of them.
  bool owner_has_pages = false;
  {
    std::lock_guard<std::mutex> lock(state.pages_lock);
    // Stopped pages count too, as long as they are still in the map.
    for (const auto& [id, page] : state.pages) owner_has_pages = owner_has_pages || page->owner_id == owner;
  }
  if (owner_has_pages || string_param(params, "browser_id") || string_param(params, "page_id") ||
      string_param(params, "session_id")) {
    // `found` holds the lookup's failure here. A request with the "session_id" of a closed session
    // thus gets that failure instead of an unrelated new browser.
    return std::get<std::string>(found);
  }
  return start_browser_session(state, params);
}

SessionResult run_creation(BrowserHostState& state, const Json& params, bool restore, bool reuse) {
  // `restore` wins when both flags are set.
  if (restore) return restore_browser_session(state, params);
  if (reuse) return reuse_browser_session(state, params);
  return start_browser_session(state, params);
}

}  // namespace

SessionResult start_browser_session(BrowserHostState& state, const Json& params) {
  if (!engine_allowed(params)) return std::string(kEngineText);
  // The slot is held until the function returns, so the start stays counted while the runtime and
  // the browser come up.
  StartSlot slot(state);
  if (slot.full()) return sessions_full_text();
  auto runtime = ensure_browser_runtime_ready();
  if (!runtime.error.empty()) return runtime.error;

  const std::string browser_id = new_uuid_v4();
  const std::string session_id = new_uuid_v4();
  // Checked before the folder is made, so a refused profile leaves nothing on disk.
  auto profile = profile_allowed(params);
  if (!profile) return std::string(kNewProfileText);
  const std::string folder = session_folder(state, session_id);
  if (auto failed = prepare_session_folder(folder)) return *failed;

  const std::string owner = browser_owner_key(params);
  auto attached = attach_browser_page(runtime.executable, folder,
                                      PageIdentity{browser_id, session_id, *profile, owner, request_worktree_path(params)},
                                      string_param(params, "url").value_or("about:blank"),
                                      read_unsandboxed_fallback_policy(state.home));
  if (auto* error = std::get_if<std::string>(&attached)) return *error;
  auto page = std::get<std::shared_ptr<BrowserPage>>(attached);
  {
    std::lock_guard<std::mutex> lock(state.current_pages_lock);
    // The new page becomes the one its owner is working with, in place of an earlier one.
    state.current_pages[owner] = browser_id;
  }
  {
    std::lock_guard<std::mutex> lock(state.registry_lock);
    state.registry[browser_id] = browser_record_from_page(*page);
  }
  {
    std::lock_guard<std::mutex> lock(state.pages_lock);
    state.pages[browser_id] = page;
  }
  if (auto failed = persist_browser_registry(state)) return *failed;
  return with_flag(browser_page_json(*page), "ok");
}

// Absent members become null, so leaving one out equals sending null. Values are compared as
// written: no engine and "chromium" open the same browser but count as different requests. `reuse`
// is not part of the comparison.
Json build_browser_restore_request(const Json& params, bool restore) {
  Json request = Json::object();
  request["restore"] = restore;
  for (const char* member : {"url", "engine", "profile", "browser_id", "session_id"}) {
    const Json* value = params.is_object() ? json_member(params, member) : nullptr;
    request[member] = value ? *value : Json(nullptr);
  }
  return request;
}

// A pending entry has neither member.
bool is_operation_resolved(const Json& entry) {
  return entry.is_object() && (entry.contains("result") || entry.contains("error"));
}

// A missing, negative or non-integer time reads as 0, which makes the entry the oldest and first
// to be evicted. Unsigned values are read first because a large one would not fit the signed read.
uint64_t operation_recorded_at(const Json& entry) {
  const Json* at = entry.is_object() ? json_member(entry, "recorded_at") : nullptr;
  if (!at || !at->is_number_integer()) return 0;
  if (at->is_number_unsigned()) return at->get<uint64_t>();
  return at->get<int64_t>() < 0 ? 0 : static_cast<uint64_t>(at->get<int64_t>());
}

// Looks up and records in one step, so the caller's lock must cover the whole call. An empty claim
// tells the caller to go ahead with the creation.
OperationClaim claim_browser_operation(BrowserJournal& journal, const std::string& key, const Json& fingerprint,
                                       uint64_t now) {
  auto found = journal.find(key);
  if (found != journal.end()) {
    const Json& entry = found->second;
    const Json* request = entry.is_object() ? json_member(entry, "request") : nullptr;
    // Compared before any answer is given, so an ID reused for another request does not receive
    // the first one's session.
    if (request && *request != fingerprint) {
      return {std::nullopt, "operation_id_conflict: this operation ID was used for a different creation request"};
    }
    if (const Json* result = entry.is_object() ? json_member(entry, "result") : nullptr) return {*result, std::nullopt};
    const Json* error = entry.is_object() ? json_member(entry, "error") : nullptr;
    if (error && error->is_string()) return {std::nullopt, error->get<std::string>()};
    // The entry is still pending: a repeat does not wait for the first request but is told to list
    // the sessions.
    return {std::nullopt, std::string(kBrowserOperationUnknownText)};
  }
  if (journal.size() >= kMaxBrowserOperations) {
    auto oldest = journal.end();
    for (auto it = journal.begin(); it != journal.end(); ++it) {
      // Pending entries are not evicted, since their requests would then look new and could create
      // a second session. With resolved entries from times 100 and 200, the one from 100 goes.
      if (!is_operation_resolved(it->second)) continue;
      if (oldest == journal.end() || operation_recorded_at(it->second) < operation_recorded_at(oldest->second)) {
        oldest = it;
      }
    }
    if (oldest == journal.end()) {
      return {std::nullopt,
              "Browser operation journal has 256 unresolved creations; inspect or restart the browser host before "
              "creating more sessions"};
    }
    journal.erase(oldest);
  }
  journal[key] = Json{{"state", "pending"}, {"recorded_at", now}, {"request", fingerprint}};
  return {};
}

void fail_interrupted_browser_operations(BrowserJournal& journal) {
  for (auto& [key, entry] : journal) {
    if (is_operation_resolved(entry)) continue;
    Json failed = Json::object();
    failed["error"] = kBrowserOperationUnknownText;
    // The old time keeps the entry's place in the eviction order, and the kept request still lets
    // a repeat with other params be told of the conflict. With an error set, the entry counts as
    // resolved and can be evicted.
    failed["recorded_at"] = operation_recorded_at(entry);
    const Json* request = entry.is_object() ? json_member(entry, "request") : nullptr;
    if (request) failed["request"] = *request;
    entry = std::move(failed);
  }
}

SessionResult open_browser_session(BrowserHostState& state, const Json& params, bool restore, bool reuse) {
  auto operation_id = string_param(params, "operation_id");
  // Without an operation ID nothing is journalled, and each repeat is carried out anew.
  if (!operation_id) return run_creation(state, params, restore, reuse);

  // The owner is part of the key, so two owners may use the same operation ID.
  const std::string key = browser_owner_key(params) + "\n" + *operation_id;
  {
    std::lock_guard<std::mutex> lock(state.operations_lock);
    OperationClaim claim =
        claim_browser_operation(state.operations, key, build_browser_restore_request(params, restore), unix_time_secs());
    if (claim.result) return *claim.result;
    if (claim.error) return *claim.error;
  }
  // The pending entry must reach the disk before the browser starts; otherwise a host that died
  // midway would come back with no trace of the request and carry out a repeat again.
  if (auto failed = persist_browser_registry(state)) return *failed;

  // Runs without `operations_lock`: the creation persists the registry, which takes that lock, and
  // a second lock by the same thread would deadlock.
  SessionResult outcome = run_creation(state, params, restore, reuse);
  {
    std::lock_guard<std::mutex> lock(state.operations_lock);
    // Failures are recorded as well as results, so a repeat gets the same failure and needs a new
    // operation ID to try again. The time is now that of completion.
    Json entry = Json::object();
    if (auto* result = std::get_if<Json>(&outcome)) {
      entry["result"] = *result;
    } else {
      entry["error"] = std::get<std::string>(outcome);
    }
    entry["recorded_at"] = unix_time_secs();
    entry["request"] = build_browser_restore_request(params, restore);
    state.operations[key] = std::move(entry);
  }
  if (auto failed = persist_browser_registry(state)) return *failed;
  return outcome;
}

}  // namespace qm::browser
