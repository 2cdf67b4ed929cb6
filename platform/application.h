// The process's application object (NSApplication and NSApp). There is at
// most one; once made it stays for the life of the process.
#pragma once

#include <functional>

#include "platform/counted_object.h"

namespace qm::platform {

class Application : public CountedObject {
 public:
  // The class's name, as the platform reports it.
  virtual const char* class_name() const { return "NSApplication"; }
  // Whether the class adopts CEF's application protocol.
  virtual bool conforms_to_cef_app_protocol() const { return false; }
  // activateIgnoringOtherApps: (journaled by the double).
  virtual void activate_ignoring_other_apps(bool flag);
  // sendEvent: runs the platform's dispatch of one event.
  virtual void send_event(const std::function<void()>& dispatch) { dispatch(); }
  // terminate: (the double journals it with its sender, as a number).
  virtual void terminate(const void* sender);

  // The application object, null before one is made (NSApp).
  static Application* shared_if_any();
  // [Class sharedApplication]: the application object, made by `make` when
  // there is none yet. Main thread only; off it the result is the existing
  // object or null.
  static Application* shared(const std::function<Application*()>& make);
  // [NSApplication sharedApplication], as AppKit's start does.
  static Application* shared_default();

 protected:
  ~Application() override = default;
};

}  // namespace qm::platform
