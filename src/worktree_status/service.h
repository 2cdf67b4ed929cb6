// The worktree status service: registered repositories, their worktrees'
// topology and diff statistics, kept fresh by two background threads and
// pushed to subscribed clients.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "wire/notification_sink.h"
#include "worktree_status/options.h"

namespace qm::worktree_status {

class WorktreeStatusService;

// Creates the idle service held by ServerState (no threads until first use).
std::shared_ptr<WorktreeStatusService> new_worktree_status_service();

// Installed once at start-up by the mode that runs the server. The sink
// carries `git/worktreeStatusChanged` params; a return of 0 means nobody got
// it (the subscription is then dropped). The check tells whether a client id
// still has a connection.
void set_worktree_change_sink(WorktreeStatusService& service, NotificationSink sink);
void set_worktree_client_check(WorktreeStatusService& service, std::function<bool(const std::string&)> check);

struct RepositoryParam {
  std::string registered_path;  // home-expanded, not canonical; git runs here
  std::string key;              // canonical path, or the expanded text
};
// Fails (nullopt) only on blank text: "Missing repository path".
std::optional<RepositoryParam> parse_repository_param(const std::string& text, std::string* error);

// Gives the canonical key, or nullopt with the error text.
std::optional<std::string> register_worktree_repository(WorktreeStatusService& service, const std::string& text,
                                                        const std::optional<WorktreeStatusOptions>& options,
                                                        std::string* error);

// The status document, waiting for fresh topology (up to 20 s) and, when
// asked, for measurements (up to `max_wait`).
std::optional<Json> answer_worktree_status(WorktreeStatusService& service, const std::string& key,
                                           const WorktreeStatusOptions& options, bool include_diff_stats,
                                           std::chrono::milliseconds max_wait, std::string* error);

// Subscribe: replaces the client's subscription (no fingerprint yet) and
// schedules the front worktree. False when the repository is not registered.
bool store_worktree_subscription(WorktreeStatusService& service, const std::string& key,
                                 const std::string& client_id, const std::string& repository_text,
                                 const std::optional<std::string>& current_worktree);
void set_subscription_fingerprint(WorktreeStatusService& service, const std::string& key,
                                  const std::string& client_id, uint64_t fingerprint);

struct WorktreeHint {
  std::optional<std::map<std::string, std::string>> target_branches;  // present = replace
  std::optional<std::string> current_worktree;
  std::vector<std::string> dirty_worktrees;
};
void apply_worktree_hint(WorktreeStatusService& service, const std::string& key, const WorktreeHint& hint);

void remove_worktree_subscription(WorktreeStatusService& service, const std::string& key,
                                  const std::string& client_id);

uint64_t fingerprint_json_value(const Json& document);

}  // namespace qm::worktree_status
