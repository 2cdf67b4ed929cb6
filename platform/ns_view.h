// NSView: a counted view. The bridge hands browser container views to the
// host as `NSView *`.
#pragma once

#include "platform/counted_object.h"

struct NSView : qm::platform::CountedObject {
  // A new view with one reference for the caller.
  static NSView* create() { return new NSView; }

 protected:
  ~NSView() override = default;
};
