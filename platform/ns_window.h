// NSWindow and NSScreen, as far as the bridge uses them: counted windows
// with a content rectangle, style mask and backing, a frame on the screen
// (a titled window's frame adds the title bar above its content), centring,
// a title, key and front order, closing (released when closed unless told
// otherwise), a delegate asked by windowShouldClose: when the close button
// is clicked, and at most one attached sheet; the screens with their
// visible frames.
//
// Making a window key resigns the previous key window; both changes post
// their notifications (NSWindowDidResignKeyNotification,
// NSWindowDidBecomeKeyNotification) with the window as the object. Main
// thread only, as windows are.
//
// Every window gets a number (1, 2, ... in creation order) by which the
// doubles' control names it: `windows` lists the live ones, `screens` sets
// the visible frames (platform/control.h).
#pragma once

#include <string>
#include <vector>

#include "platform/counted_object.h"
#include "platform/ns_view.h"

inline constexpr const char* NSWindowDidBecomeKeyNotification = "NSWindowDidBecomeKeyNotification";
inline constexpr const char* NSWindowDidResignKeyNotification = "NSWindowDidResignKeyNotification";

// The style mask's flags, with the platform's values.
enum : unsigned {
  NSWindowStyleMaskBorderless = 0,
  NSWindowStyleMaskTitled = 1,
  NSWindowStyleMaskClosable = 2,
  NSWindowStyleMaskMiniaturizable = 4,
  NSWindowStyleMaskResizable = 8,
};

enum NSBackingStoreType { NSBackingStoreRetained = 0, NSBackingStoreNonretained = 1, NSBackingStoreBuffered = 2 };

// The height of a titled window's title bar.
inline constexpr double kNSWindowTitleBarHeight = 28;

struct NSWindow;

// The delegate of a window (held weakly by it).
struct NSWindowDelegate : qm::platform::CountedObject {
  // The close button was clicked: true lets the window close.
  virtual bool windowShouldClose(NSWindow* window) { return true; }

 protected:
  ~NSWindowDelegate() override = default;
};

struct NSScreen final : qm::platform::CountedObject {
  // The first screen (the one with the menu bar); null without screens.
  static qm::platform::Ref<NSScreen> main_screen();
  static std::vector<qm::platform::Ref<NSScreen>> screens();
  // The double's screens: one per visible frame (none for an empty list).
  // A process starts with one screen, visible frame (0, 0, 1440, 875).
  static void set_visible_frames(const std::vector<NSRect>& frames);

  NSRect visible_frame() const { return visible_frame_; }

 private:
  explicit NSScreen(NSRect visible) : visible_frame_(visible) {}
  ~NSScreen() override = default;
  const NSRect visible_frame_;
};

struct NSWindow : qm::platform::CountedObject {
  // A new borderless window with an empty content view, one reference for
  // the caller.
  static NSWindow* create();
  // initWithContentRect:styleMask:backing:defer:, one reference for the
  // caller; the content view is an empty view of the rectangle's size.
  static NSWindow* create(NSRect content_rect, unsigned style_mask, NSBackingStoreType backing, bool defer);
  // The key window, null when none (not retained for the caller).
  static NSWindow* key_window();

  int number() const { return number_; }
  unsigned style_mask() const { return style_mask_; }
  NSBackingStoreType backing() const { return backing_; }

  NSView* content_view() const { return content_view_.get(); }
  void set_content_view(NSView* view);

  NSRect frame() const { return frame_; }
  // setFrame:display:; the content view follows the new content size.
  void set_frame(NSRect frame, bool display);
  NSSize content_size() const;
  // Centres the frame in the main screen's visible frame; nothing without
  // screens.
  void center();

  const std::string& title() const { return title_; }
  void set_title(std::string title) { title_ = std::move(title); }

  bool is_visible() const { return visible_; }
  bool is_key_window() const { return key_window() == this; }
  void make_key_window();
  void resign_key_window();
  void make_key_and_order_front();
  void order_front();
  // Takes the window off the screen; a key window stops being key.
  void order_out();
  // Off the screen, and one reference dropped when released when closed.
  void close();
  // The close button: the delegate's windowShouldClose: decides.
  void perform_close();
  bool is_released_when_closed() const { return released_when_closed_; }
  void set_released_when_closed(bool released) { released_when_closed_ = released; }

  NSWindowDelegate* delegate() const;
  void set_delegate(NSWindowDelegate* delegate);

  // The sheet attached to this window, null when none.
  NSWindow* attached_sheet() const { return attached_sheet_.get(); }
  // Attaching makes this window the sheet's parent; detaching clears it.
  void set_attached_sheet(NSWindow* sheet);
  // The window this one is attached to as a sheet, null when none.
  NSWindow* sheet_parent() const { return sheet_parent_; }
  // makeFirstResponder: (null resigns it); false for a view of another
  // window. The first responder is not held.
  bool make_first_responder(NSView* view);
  NSView* first_responder() const;
  // endSheet:returnCode: ends the attached sheet `sheet`, whose completion
  // handler then runs with the code; nothing for another window
  // (platform/ns_alert.h).
  void end_sheet(NSWindow* sheet, long return_code);

  // The windows alive, in creation order (the control's `windows`).
  static std::vector<qm::platform::Ref<NSWindow>> all_windows();
  // The live window numbered `number`, else null.
  static qm::platform::Ref<NSWindow> with_number(int number);

 protected:
  NSWindow();
  ~NSWindow() override;

 private:
  qm::platform::Ref<NSView> content_view_;
  qm::platform::Weak<NSWindowDelegate> delegate_;
  qm::platform::Ref<NSWindow> attached_sheet_;
  NSWindow* sheet_parent_ = nullptr;  // not held: the parent holds its sheet
  qm::platform::Weak<NSView> first_responder_;
  NSRect frame_;
  unsigned style_mask_ = NSWindowStyleMaskBorderless;
  NSBackingStoreType backing_ = NSBackingStoreBuffered;
  std::string title_;
  int number_ = 0;
  bool visible_ = false;
  bool released_when_closed_ = true;
};
