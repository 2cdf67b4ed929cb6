// NSWindow, as far as the bridge's browsers use it so far: a counted window
// with a content view and key state. Making a window key resigns the
// previous key window; both changes post their notifications
// (NSWindowDidResignKeyNotification, NSWindowDidBecomeKeyNotification) with
// the window as the object. Main thread only, as windows are.
#pragma once

#include "platform/counted_object.h"
#include "platform/ns_view.h"

inline constexpr const char* NSWindowDidBecomeKeyNotification = "NSWindowDidBecomeKeyNotification";
inline constexpr const char* NSWindowDidResignKeyNotification = "NSWindowDidResignKeyNotification";

struct NSWindow : qm::platform::CountedObject {
  // A new window with an empty content view, one reference for the caller.
  static NSWindow* create();
  // The key window, null when none (not retained for the caller).
  static NSWindow* key_window();

  NSView* content_view() const { return content_view_.get(); }
  void set_content_view(NSView* view);
  bool is_key_window() const { return key_window() == this; }
  void make_key_window();
  void resign_key_window();

 protected:
  NSWindow() = default;
  ~NSWindow() override;

 private:
  qm::platform::Ref<NSView> content_view_;
};
