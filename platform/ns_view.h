// NSView: a counted view in a tree of views, with the geometry the Mac
// programs use: frame and bounds, autoresizing by mask when the superview's
// size changes, layer backing, subviews, the superview and the view's
// window. The bridge hands browser container views to the host as
// `NSView *`. Views live on the main thread; only retain and release may
// come from elsewhere.
#pragma once

#include <vector>

#include "platform/counted_object.h"

struct NSWindow;

struct NSPoint {
  double x = 0;
  double y = 0;
  bool operator==(const NSPoint&) const = default;
};

struct NSSize {
  double width = 0;
  double height = 0;
  bool operator==(const NSSize&) const = default;
};

struct NSRect {
  NSPoint origin;
  NSSize size;
  bool operator==(const NSRect&) const = default;
};

inline NSRect NSMakeRect(double x, double y, double width, double height) { return {{x, y}, {width, height}}; }

// The autoresizing mask's flags, with the platform's values.
enum : unsigned {
  NSViewNotSizable = 0,
  NSViewMinXMargin = 1,
  NSViewWidthSizable = 2,
  NSViewMaxXMargin = 4,
  NSViewMinYMargin = 8,
  NSViewHeightSizable = 16,
  NSViewMaxYMargin = 32,
};

struct NSView : qm::platform::CountedObject {
  // A new view with one reference for the caller.
  static NSView* create() { return new NSView; }
  static NSView* create(NSRect frame);

  NSRect frame() const { return frame_; }
  // A change of size resizes the subviews by their autoresizing masks.
  void set_frame(NSRect frame);
  // Origin (0, 0) and the frame's size.
  NSRect bounds() const { return {{0, 0}, frame_.size}; }

  unsigned autoresizing_mask() const { return autoresizing_mask_; }
  void set_autoresizing_mask(unsigned mask) { autoresizing_mask_ = mask; }

  bool wants_layer() const { return wants_layer_; }
  void set_wants_layer(bool wants) { wants_layer_ = wants; }
  // Set by a removal that marks the superview for display.
  bool needs_display() const { return needs_display_; }
  void set_needs_display(bool needs) { needs_display_ = needs; }

  // Front-most last.
  const std::vector<qm::platform::Ref<NSView>>& subviews() const { return subviews_; }
  // Moves `view` here from any other superview.
  void add_subview(NSView* view);
  // Replaces every subview (setSubviews:); an empty list removes them all.
  void set_subviews(const std::vector<qm::platform::Ref<NSView>>& views);
  NSView* superview() const { return superview_; }
  // The superview is marked for display.
  void remove_from_superview();
  void remove_from_superview_without_needing_display();
  // The window whose content view is this view or one of its ancestors.
  NSWindow* window() const;

 protected:
  NSView() = default;
  ~NSView() override;

 private:
  friend struct NSWindow;
  void detach(bool mark_superview);
  void resize_subviews(NSSize old_size);

  NSRect frame_;
  unsigned autoresizing_mask_ = NSViewNotSizable;
  bool wants_layer_ = false;
  bool needs_display_ = false;
  std::vector<qm::platform::Ref<NSView>> subviews_;
  NSView* superview_ = nullptr;  // not held: the superview holds this view
  NSWindow* window_ = nullptr;   // set while this is a window's content view
};
