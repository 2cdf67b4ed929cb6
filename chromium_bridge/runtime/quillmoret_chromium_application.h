// The application class the engine requires of the process's application
// object: it adopts the engine's application protocol and tracks whether an
// event is being sent.
#pragma once

#include "platform/application.h"

namespace qm::chromium_bridge {

class QuillmoretChromiumApplication final : public qm::platform::Application {
 public:
  const char* class_name() const override { return "QuillmoretChromiumApplication"; }
  bool conforms_to_cef_app_protocol() const override { return true; }
  // While the runtime is initialised, the event is sent inside a
  // sending-event scope (restored when the dispatch returns or unwinds).
  void send_event(const std::function<void()>& dispatch) override;
  // terminate: stays the platform's own: it does not begin a Chromium
  // shutdown. The host calls completeTerminationAfterChromiumShutdown: once
  // Chromium has shut down, and that terminates.
  void terminate(const void* sender) override { qm::platform::Application::terminate(sender); }
  void completeTerminationAfterChromiumShutdown(const void* sender) { qm::platform::Application::terminate(sender); }
  bool isHandlingSendEvent() const { return handling_send_event_; }
  void setHandlingSendEvent(bool handling) { handling_send_event_ = handling; }

 private:
  ~QuillmoretChromiumApplication() override = default;
  bool handling_send_event_ = false;
};

}  // namespace qm::chromium_bridge
