/*
 * Runs the passes that capture workspaces and offer generations to their mirrors. Two detached
 * threads drive them: one started at a turn's end, and a watcher that wakes at a fixed interval.
 * They share atomics in the state: the time of the last activity, which a turn pass or an idle
 * tick resets to 0, and the pending and running flags that keep turn passes from overlapping. Both
 * threads are handed weak pointers to the state.
 */
#include "cloud_bridge/sync_worker.h"

#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "cloud_bridge/shared_conversations.h"
#include "cloud_bridge/snapshot_transfer.h"

namespace qm::cloud_bridge {
namespace {

// kNone doesn't get here: a pass without a reason captures nothing, so it can offer only requested
// generations, whose text is "request".
const char* offer_reason_text(SyncReason reason) { return reason == SyncReason::kTurn ? "turn" : "idle"; }

// Sets the registered mirror's `requested` (when the workspace and mirror
// are still there) and saves; false when the save failed.
bool store_requested(CloudBridgeState& state, const std::string& workspace_id, const std::string& client_id,
                     const std::optional<std::string>& requested) {
  std::lock_guard<std::mutex> registry(state.records_lock);
  auto workspace = state.records.workspaces.find(workspace_id);
  if (workspace != state.records.workspaces.end()) {
    auto mirror = workspace->second.mirrors.find(client_id);
    if (mirror != workspace->second.mirrors.end()) mirror->second.requested = requested;
  }
  return !save_registry(state).has_value();
}

bool has_automatic_mirror(const Workspace& workspace) {
  for (const auto& [client, mirror] : workspace.mirrors) {
    if (mirror.automatic) return true;
  }
  return false;
}

void offer_to_mirror(CloudBridgeState& state, const Workspace& workspace, const Mirror& mirror,
                     const std::optional<std::string>& automatic, SyncReason reason) {
  // An automatic mirror gets the pass's new capture even if it had requested an older one;
  // otherwise the requested generation, if any, is the target.
  std::optional<std::string> target = mirror.automatic && automatic ? automatic : mirror.requested;
  // The registry must name the generation actually offered, because acknowledge_snapshot clears
  // `requested` only on an exact match. `mirror` itself is a copy and keeps its old value.
  if (mirror.requested && mirror.requested != target) {
    if (!store_requested(state, workspace.id, mirror.client_id, target)) return;
  }
  if (!target || target->empty()) return;

  auto manifest = validate_saved_manifest(workspace_folder(state.bridge_dir, workspace.id), *target);
  if (manifest.ok() && manifest.value().epoch != state.epoch) {
    // Captured by an earlier daemon run: this run's receipts could not
    // acknowledge it, so the Mac gets a fresh capture instead.
    auto fresh = capture_and_record_snapshot(state, workspace);
    target = fresh.ok() ? std::optional<std::string>(fresh.value().generation) : std::nullopt;
    if (mirror.requested) store_requested(state, workspace.id, mirror.client_id, target);
    if (!target) return;
  }

  std::string reason_text;
  // A requested generation is offered again on each pass until it is acknowledged, whereas an
  // automatic one is skipped once the mirror has acknowledged it.
  if (mirror.requested) {
    reason_text = "request";
  } else if (mirror.acknowledged == target) {
    return;
  } else {
    reason_text = offer_reason_text(reason);
  }
  forward_to_mirror(state, workspace.id, mirror, "sync.apply", Json{{"generation", *target}, {"reason", reason_text}},
                    kSyncApplySeconds);
}

// The thread is detached, so nothing joins it. `name` is kept as a bare pointer and must outlive
// the thread, as a string literal does.
void start_thread(const char* name, void (*body)(std::weak_ptr<CloudBridgeState>),
                  std::weak_ptr<CloudBridgeState> state) {
  try {
    std::thread([name, body, state = std::move(state)]() mutable {
      set_current_thread_name(name);
      body(std::move(state));
    }).detach();
  } catch (const std::system_error& e) {
    log_line(std::string("cloud sync: cannot start the ") + name + " thread: " + e.what());
  }
}

}  // namespace

uint64_t activity_clock_ms(const CloudBridgeState& state) {
  const auto since = state.monotonic_now() - state.created;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // Activity within the first millisecond would otherwise give 0, the mark for no pending
  // activity.
  return ms < 1 ? 1 : static_cast<uint64_t>(ms);
}

void note_bridge_activity(const std::weak_ptr<CloudBridgeState>& state) {
  if (auto bridge = state.lock()) bridge->last_activity_ms.store(activity_clock_ms(*bridge));
}

bool is_turn_boundary_event(std::string_view kind, const Json* record) {
  if (kind == "completed") return true;
  if (!record || !record->is_object()) return false;
  const Json* method = json_member(*record, "method");
  if (method && method->is_string() && method->get_ref<const std::string&>() == "turn/completed") return true;
  const Json* type = json_member(*record, "type");
  return type && type->is_string() && type->get_ref<const std::string&>() == "result";
}

void run_turn_sync_thread(std::weak_ptr<CloudBridgeState> weak) {
  auto state = weak.lock();
  if (!state) return;
  // Set before `sync_running` is tested: if another runner is active, this thread can leave, since
  // that runner looks at the flag again before it ends.
  state->sync_pending.store(true);
  if (state->sync_running.exchange(true)) return;
  for (;;) {
    while (state->sync_pending.exchange(false)) run_sync_pass(*state, SyncReason::kTurn);
    // Cleared before `sync_pending` is read again. In the opposite order, a kick arriving between
    // the two steps would see a runner and leave, and its pass would be lost.
    state->sync_running.store(false);
    // A kick that set pending after the last swap but saw us still running
    // left the pass to us.
    if (!state->sync_pending.load()) return;
    // Another thread may have become the runner since the flag was cleared; it then takes the
    // pending pass.
    if (state->sync_running.exchange(true)) return;
  }
}

void start_turn_sync(const std::weak_ptr<CloudBridgeState>& state) {
  start_thread("cloud-sync-turn", run_turn_sync_thread, state);
}

SyncReason idle_sync_reason(CloudBridgeState& state) {
  uint64_t last = state.last_activity_ms.load();
  if (last == 0) return SyncReason::kNone;
  const uint64_t now = activity_clock_ms(state);
  // Guards the unsigned subtraction from wrapping. With activity at 120,000, a tick at 419,999
  // gives 299,999 and no pass, and one at 420,000 is idle.
  const uint64_t quiet = now > last ? now - last : 0;
  if (quiet < kIdleLimitMs) return SyncReason::kNone;
  // Resets the clock only if no newer activity was stored since it was read. A newer one stays and
  // starts its own quiet period, and each period is consumed once.
  return state.last_activity_ms.compare_exchange_strong(last, 0) ? SyncReason::kIdle : SyncReason::kNone;
}

void run_idle_sync_watcher(std::weak_ptr<CloudBridgeState> weak) {
  for (;;) {
    std::this_thread::sleep_for(kIdleWatcherTick);
    // The strong pointer lives for one round only, so the watcher doesn't keep the state alive
    // while it sleeps.
    auto state = weak.lock();
    if (!state) return;
    // A pass runs even when the reason is kNone, since that is how requested generations are
    // offered again.
    run_sync_pass(*state, idle_sync_reason(*state));
  }
}

void start_idle_sync_watcher(const std::shared_ptr<CloudBridgeState>& state) {
  if (state->idle_watcher_started.exchange(true)) return;
  start_thread("cloud-sync-idle", run_idle_sync_watcher, state);
}

void run_sync_pass(CloudBridgeState& state, SyncReason reason) {
  if (state.sync_pass_hook) state.sync_pass_hook(static_cast<int>(reason));
  // A turn pass covers the activity so far, so the idle watcher need not capture for it again.
  if (reason == SyncReason::kTurn) state.last_activity_ms.store(0);
  std::vector<Workspace> workspaces;
  {
    // The workspaces are copied and the lock released before the work starts, because capturing
    // and storing a request lock this same non-recursive mutex.
    std::lock_guard<std::mutex> registry(state.records_lock);
    workspaces.reserve(state.records.workspaces.size());
    for (const auto& [key, workspace] : state.records.workspaces) workspaces.push_back(workspace);
  }
  for (const Workspace& workspace : workspaces) {
    std::optional<std::string> automatic;
    // One capture serves all automatic mirrors of the workspace. If it fails, `automatic` stays
    // empty and the mirrors fall back to what they requested.
    if (reason != SyncReason::kNone && has_automatic_mirror(workspace)) {
      auto snapshot = capture_and_record_snapshot(state, workspace);
      if (snapshot.ok()) automatic = snapshot.value().generation;
    }
    for (const auto& [client, mirror] : workspace.mirrors) offer_to_mirror(state, workspace, mirror, automatic, reason);
  }
}

}  // namespace qm::cloud_bridge
