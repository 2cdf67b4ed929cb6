/*
 * Wraps event dispatch so that the engine can ask whether an event is being handled; before
 * initialisation events take the plain platform path.
 */
#include "chromium_bridge/runtime/quillmoret_chromium_application.h"

#include "chromium_bridge/runtime/quillmoret_chromium_runtime.h"

namespace qm::chromium_bridge {

void QuillmoretChromiumApplication::send_event(const std::function<void()>& dispatch) {
  if (!QuillmoretChromiumRuntime::sharedRuntime().isInitialized()) {
    Application::send_event(dispatch);
    return;
  }
  // Restoring the saved value rather than false keeps the flag set when a nested dispatch ends
  // inside an outer one.
  struct Scope {
    QuillmoretChromiumApplication* application;
    bool saved;
    ~Scope() { application->setHandlingSendEvent(saved); }
  } scope{this, isHandlingSendEvent()};
  setHandlingSendEvent(true);
  Application::send_event(dispatch);
}

}  // namespace qm::chromium_bridge
