// Stopping a provider and everything it left in its process group: SIGTERM,
// 250 ms, SIGKILL, 500 ms.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace qm::agent_session {

inline constexpr std::chrono::milliseconds kTermGrace{250};
inline constexpr std::chrono::milliseconds kKillGrace{500};
// kTermGrace, or QUILLMORET_TEST_TERM_GRACE_MS under tests (see
// test_duration_setting), for providers that end themselves on SIGTERM more
// slowly on a loaded machine.
std::chrono::milliseconds term_grace();
inline constexpr const char* kInvalidGroup = "structured chat process group identity is invalid";
inline constexpr const char* kGroupSurvivedKill = "structured chat process group did not exit after SIGKILL";

// Nothing on success, else the failure text.
using MaybeError = std::optional<std::string>;

// A group id below 2 is never alive; otherwise signal 0 tells (a refusal for
// lack of permission still means it exists).
bool process_group_alive(pid_t group);
// A group that no longer exists counts as signalled.
MaybeError signal_process_group(pid_t group, int sig);
bool wait_process_group_gone(pid_t group, std::chrono::milliseconds limit);
// Reaps `child` (set to 0 once reaped) and then waits for the group to go.
bool wait_child_or_group_exit(pid_t& child, pid_t group, std::chrono::milliseconds limit);

MaybeError terminate_process_group(pid_t group);
// SIGTERM now; a detached thread sends SIGKILL 250 ms later if needed.
MaybeError stop_process_group_async(pid_t group);
// For a child that nobody else reaps yet: the ladder on its group, then the
// child itself, reaped here or by a background reaper.
void stop_child_and_group(pid_t child, pid_t group);

// A thread whose end can be seen without joining it.
struct WatchedThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
};
// Runs `body` on a new thread whose end can be seen.
template <typename Body>
WatchedThread start_watched_thread(Body body) {
  WatchedThread watched;
  auto finished = watched.finished;
  watched.thread = std::thread([body = std::move(body), finished]() mutable {
    body();
    finished->store(true);
  });
  return watched;
}
// Joins the thread when it ends within 250 ms, else leaves it detached.
void join_thread_briefly(WatchedThread& watched);

}  // namespace qm::agent_session
