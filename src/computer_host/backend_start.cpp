/*
 * Takes a computer from setup to a live backend on a detached thread. The inputs are copied under
 * the computer's lock, the slow installation and opening run without it, and the lock is taken
 * again to store either the backend or an error stage. A failed installation skips the opening and
 * is reported in the same way.
 */
#include "computer_host/backend_start.h"

#include <system_error>
#include <thread>

#include "base/log.h"
#include "computer_host/backend/desktop_tools.h"
#include "computer_host/backend/open_backend.h"
#include "computer_host/capture.h"
#include "computer_host/status.h"

namespace qm::computer {

void run_computer_backend_start(const ComputerHandle& computer, const Json& options, const std::string& worktree_root,
                                const std::function<Instant()>& clock) {
  std::string backend, state_dir;
  {
    std::lock_guard<std::mutex> lock(computer->lock);
    backend = computer->backend;
    state_dir = computer->state_dir;
  }
  BackendOutcome opened = std::string();
  bool provisioned = true;
  if (backend == "desktop" && !detect_desktop_tools().empty()) {
    auto installed = provision_linux_desktop();
    if (auto* failed = std::get_if<std::string>(&installed)) {
      opened = *failed;
      provisioned = false;
    }
  }
  if (provisioned) opened = open_computer_backend(backend, options, state_dir, worktree_root);

  // Declared after `opened`, so it is destroyed first: a discarded backend is torn down, which can
  // take 2 seconds or more, with the lock already released.
  std::lock_guard<std::mutex> lock(computer->lock);
  Computer& c = *computer;
  // Stopped or replaced meanwhile: a session obtained is closed on return.
  if (!c.setup || c.setup->stage != "installing") return;
  const Instant now = clock();
  if (auto* failed = std::get_if<std::string>(&opened)) {
    c.setup = ComputerSetup{"error", *failed};
    (void)write_computer_session_json(c, now);
    return;
  }
  c.live = std::get<std::unique_ptr<ComputerBackend>>(std::move(opened));
  // Cleared before finish_backend_open, which may enter a setup stage of its own.
  c.setup.reset();
  c.generation += 1;
  // A first screenshot that fails leaves the computer running; its
  // session.json is still brought up to date.
  if (finish_backend_open(c, now)) (void)write_computer_session_json(c, now);
}

void start_computer_backend(ComputerHandle computer, Json options, std::string worktree_root,
                            std::function<Instant()> clock) {
  try {
    // `computer` is copied, not moved, because the handler below still needs it when the thread
    // cannot be created.
    std::thread([computer, options = std::move(options), root = std::move(worktree_root), clock = std::move(clock)] {
      set_current_thread_name("computer-open");
      run_computer_backend_start(computer, options, root, clock);
    }).detach();
  } catch (const std::system_error& e) {
    // Without its thread the computer would wait in "installing" for ever.
    std::lock_guard<std::mutex> lock(computer->lock);
    computer->setup = ComputerSetup{"error", e.what()};
  }
}

}  // namespace qm::computer
