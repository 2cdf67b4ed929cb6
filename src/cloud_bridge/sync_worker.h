// The sync worker: keeps each Mac's mirror of a workspace close to the
// source without the agent asking. Agent and terminal activity moves the
// activity clock; turn ends kick a sync pass; an idle watcher ticks every
// 30 s and passes once the workspace has been quiet for 300 s. A pass
// captures a snapshot for workspaces with an automatic mirror and offers
// each Mac what it should have ("sync.apply"), and keeps offering an
// explicitly requested generation until the Mac acknowledges it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/json.h"
#include "cloud_bridge/registry.h"

namespace qm::cloud_bridge {

enum class SyncReason : int { kTurn = 0, kIdle = 1, kNone = 2 };

inline constexpr std::chrono::seconds kIdleWatcherTick{30};
inline constexpr uint64_t kIdleLimitMs = 300000;
inline constexpr uint64_t kSyncApplySeconds = 10;

// Milliseconds from `created` to now on the state's clock, at least 1 (0
// means no activity is pending).
uint64_t activity_clock_ms(const CloudBridgeState& state);

// Records the latest agent or terminal activity; nothing when the state is
// gone. Never fails.
void note_bridge_activity(const std::weak_ptr<CloudBridgeState>& state);

// True when a chat event ends a turn: kind "completed", or a provider record
// whose `method` is "turn/completed" or whose `type` is "result".
bool is_turn_boundary_event(std::string_view kind, const Json* record);

// One runner of turn passes at a time; a kick that arrives while a pass runs
// is folded into one further pass.
void run_turn_sync_thread(std::weak_ptr<CloudBridgeState> state);
// Starts run_turn_sync_thread on a new thread and returns at once; a thread
// that cannot start is logged.
void start_turn_sync(const std::weak_ptr<CloudBridgeState>& state);

// The reason of one idle-watcher tick: idle once 300,000 ms passed since the
// activity (which it then consumes), else none.
SyncReason idle_sync_reason(CloudBridgeState& state);
// For ever: sleep 30 s, end when the state is gone, pass with the tick's
// reason.
void run_idle_sync_watcher(std::weak_ptr<CloudBridgeState> state);
// Starts the idle watcher the first time it is called for this state; a
// thread that cannot start is logged and not retried.
void start_idle_sync_watcher(const std::shared_ptr<CloudBridgeState>& state);

// One pass over every registered workspace. Reports nothing: failures cost
// at most this pass's offer.
void run_sync_pass(CloudBridgeState& state, SyncReason reason);

}  // namespace qm::cloud_bridge
