// The rows of each method family, one function per `<family>_methods.cpp`.
// The router matches the families in the order of `method_families()`.
#pragma once

#include <span>

#include "dispatch/request_context.h"

namespace qm {

std::span<const MethodRow> session_methods();           // session/
std::span<const MethodRow> system_methods();            // system/
std::span<const MethodRow> admin_methods();             // admin/
std::span<const MethodRow> fs_methods();                // fs/
std::span<const MethodRow> git_methods();               // git/ (but the worktree status ones)
std::span<const MethodRow> worktree_status_methods();   // git/worktreeStatus*, git/worktreeComparisonBase
std::span<const MethodRow> terminal_methods();          // terminal/
std::span<const MethodRow> terminal_control_methods();  // terminal.control, agent.rename and their results
std::span<const MethodRow> agent_methods();             // agent/
std::span<const MethodRow> agent_session_methods();     // agentSession/
std::span<const MethodRow> agent_chat_methods();        // agentChat/
std::span<const MethodRow> scheduled_task_methods();    // scheduledTask/
std::span<const MethodRow> browser_methods();           // browser.
std::span<const MethodRow> computer_methods();          // computer.
std::span<const MethodRow> device_methods();            // device.
std::span<const MethodRow> cloud_bridge_methods();      // cloud.bridge.

using MethodFamily = std::span<const MethodRow> (*)();

// Every family, in matching order.
std::span<const MethodFamily> method_families();

}  // namespace qm
