/*
 * Keeps the process's one application object in an atomic pointer that any thread may read,
 * confines its making to the main thread, and journals the calls the double stands in for.
 */
#include "platform/application.h"

#include <atomic>
#include <cstdint>

#include "platform/double_control.h"
#include "platform/main_thread.h"

namespace qm::platform {
namespace {
std::atomic<Application*> g_application{nullptr};
}

Application* Application::shared_if_any() { return g_application.load(std::memory_order_acquire); }

Application* Application::shared(const std::function<Application*()>& make) {
  if (Application* existing = shared_if_any()) return existing;
  // This check does the work of a lock: only the main thread gets past it, so two threads cannot
  // both find null and make two objects.
  if (!is_main_thread()) return nullptr;
  Application* made = make();
  g_application.store(made, std::memory_order_release);
  return made;
}

void Application::activate_ignoring_other_apps(bool flag) {
  journal_call("activateIgnoringOtherApps", {{"flag", flag}});
}

void Application::terminate(const void* sender) {
  journal_call("terminate", {{"sender", static_cast<uint64_t>(reinterpret_cast<uintptr_t>(sender))}});
}

Application* Application::shared_default() {
  return shared([] { return new Application; });
}

}  // namespace qm::platform
