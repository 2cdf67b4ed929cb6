/*
 * Checks the view tree, key windows, notifications and alert sheets through the links the objects
 * keep to one another. Views are held by Ref and by their superview, while the way back up, from a
 * view to its superview and window, must be cleared when a parent goes or a view moves. Window
 * tests share the process-wide notification center and key window, so observers are removed before
 * the locals they capture go away.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/notification_center.h"
#include "platform/ns_alert.h"
#include "platform/ns_text_field.h"
#include "platform/ns_view.h"
#include "platform/ns_window.h"

namespace {

using qm::platform::NotificationCenter;
using qm::platform::Ref;

// Adopting takes over the reference that create returns, so the Ref handed back is the sole owner
// until the view joins a tree.
Ref<NSView> view(double x, double y, double w, double h, unsigned mask = NSViewNotSizable) {
  Ref<NSView> v = Ref<NSView>::adopt(NSView::create(NSMakeRect(x, y, w, h)));
  v->set_autoresizing_mask(mask);
  return v;
}

TEST(Views, SubviewsFollowTheirSuperviewByTheirMasks) {
  struct Case {
    unsigned mask;
    NSRect after;  // a 100x50 view at (10, 20) in a 200x100 superview grown by 60x30
  };
  // Growth is split equally among the flexible parts of an axis, not in proportion to their size.
  // With a flexible left margin and width, the 60 extra points give 30 to each: x goes from 10 to
  // 40 and the width from 100 to 130. With both vertical margins and the height flexible, the 30
  // points give 10 to each: y becomes 30 and the height 60.
  for (const Case& c : {
           Case{NSViewNotSizable, NSMakeRect(10, 20, 100, 50)},
           Case{NSViewWidthSizable | NSViewHeightSizable, NSMakeRect(10, 20, 160, 80)},
           Case{NSViewMinXMargin | NSViewMaxYMargin, NSMakeRect(70, 20, 100, 50)},
           Case{NSViewMinXMargin | NSViewWidthSizable, NSMakeRect(40, 20, 130, 50)},
           Case{NSViewMinYMargin | NSViewHeightSizable | NSViewMaxYMargin, NSMakeRect(10, 30, 100, 60)},
       }) {
    Ref<NSView> parent = view(0, 0, 200, 100);
    Ref<NSView> child = view(10, 20, 100, 50, c.mask);
    // Fills the child and is flexible in both directions, so its size must match the child's after
    // the resize.
    Ref<NSView> grandchild = view(0, 0, 100, 50, NSViewWidthSizable | NSViewHeightSizable);
    parent->add_subview(child.get());
    child->add_subview(grandchild.get());
    // The tree has to be built before this call, because the masks act on a change of the
    // superview's size. Moving the origin to (5, 5) must not show in the child, whose frame is
    // relative to its parent.
    parent->set_frame(NSMakeRect(5, 5, 260, 130));
    EXPECT_EQ(child->frame(), c.after) << c.mask;
    EXPECT_EQ(grandchild->frame().size, c.after.size) << c.mask;  // the change runs down the tree
    EXPECT_EQ(child->bounds(), NSMakeRect(0, 0, c.after.size.width, c.after.size.height));
  }
}

TEST(Views, TheTreeKeepsOneSuperviewAndFindsItsWindow) {
  Ref<NSWindow> window = Ref<NSWindow>::adopt(NSWindow::create());
  Ref<NSView> a = view(0, 0, 10, 10);
  Ref<NSView> b = view(0, 0, 10, 10);
  Ref<NSView> c = view(0, 0, 10, 10);
  window->content_view()->add_subview(a.get());
  a->add_subview(c.get());
  EXPECT_EQ(c->window(), window.get());
  b->add_subview(c.get());  // moves it
  EXPECT_TRUE(a->subviews().empty());
  EXPECT_EQ(c->superview(), b.get());
  EXPECT_EQ(c->window(), nullptr);
  EXPECT_TRUE(a->needs_display());  // the removal marked the old superview

  // Starts from a clear flag, so that a mark seen after the removal could come from nowhere else.
  b->set_needs_display(false);
  c->remove_from_superview_without_needing_display();
  EXPECT_FALSE(b->needs_display());
  EXPECT_EQ(c->superview(), nullptr);

  // A subview lives as long as the tree holds it.
  b->add_subview(c.get());
  // Once c is dropped below, the reference held by b is what keeps the view alive, and emptying
  // b's subviews must end it.
  qm::platform::Weak<NSView> weak(c.get());
  c = nullptr;
  EXPECT_FALSE(weak.expired());
  b->set_subviews({});
  EXPECT_TRUE(weak.expired());
  // A superview that goes leaves its subviews without one.
  Ref<NSView> orphan = view(0, 0, 1, 1);
  b->add_subview(orphan.get());
  // The test still holds orphan, so it outlives b and its link upward has to be reset rather than
  // left pointing at a destroyed view.
  b = nullptr;
  EXPECT_EQ(orphan->superview(), nullptr);
}

TEST(Windows, BecomingKeyResignsTheLastKeyWindowAndNotifiesBoth) {
  Ref<NSWindow> first = Ref<NSWindow>::adopt(NSWindow::create());
  Ref<NSWindow> second = Ref<NSWindow>::adopt(NSWindow::create());
  std::vector<std::string> seen;
  auto& center = NotificationCenter::default_center();
  auto name_of = [&](const qm::platform::Notification& n) {
    return std::string(n.object == first.get() ? "first " : n.object == second.get() ? "second " : "other ") +
           (n.name == NSWindowDidBecomeKeyNotification ? "became key" : "resigned key");
  };
  // A null object subscribes to the notification from whichever window sends it.
  const uint64_t all_become = center.add_observer(NSWindowDidBecomeKeyNotification, nullptr,
                                                  [&](const auto& n) { seen.push_back(name_of(n)); });
  const uint64_t all_resign = center.add_observer(NSWindowDidResignKeyNotification, nullptr,
                                                  [&](const auto& n) { seen.push_back(name_of(n)); });
  // Declared before the call that sets it, because the observer captures it by reference. The id
  // has been assigned by the time a notification runs the observer.
  uint64_t only_second = 0;
  only_second = center.add_observer(NSWindowDidBecomeKeyNotification, second.get(), [&](const auto&) {
    seen.push_back("second's own observer");
    center.remove_observer(only_second);  // ends itself while running
  });
  first->make_key_window();
  first->make_key_window();  // already key: nothing
  second->make_key_window();
  second->make_key_window();
  first->make_key_window();
  // The old window resigns before the new one becomes key, and observers of one notification run
  // in the order they were added. The repeated calls on a window that is already key add nothing.
  EXPECT_EQ(seen, (std::vector<std::string>{"first became key", "first resigned key", "second became key",
                                            "second's own observer", "second resigned key", "first became key"}));
  EXPECT_TRUE(first->is_key_window());
  EXPECT_FALSE(second->is_key_window());
  // These observers capture locals of this test, while the center they are registered with lives
  // on after it.
  center.remove_observer(all_become);
  center.remove_observer(all_resign);
  first = nullptr;  // a window that goes is no longer key
  EXPECT_EQ(NSWindow::key_window(), nullptr);
}

}  // namespace

TEST(Alerts, AccessoryFieldsFirstResponderAndSheetParent) {
  using qm::platform::Ref;
  const Ref<NSWindow> window = Ref<NSWindow>::adopt(NSWindow::create());
  // The Ref owns the window, so closing must not release it a second time.
  window->set_released_when_closed(false);
  const Ref<NSTextField> name = Ref<NSTextField>::adopt(NSTextField::create(NSMakeRect(0, 0, 280, 24), false));
  const Ref<NSTextField> secret = Ref<NSTextField>::adopt(NSTextField::create(NSMakeRect(0, 0, 280, 24), true));
  const Ref<NSView> label = Ref<NSView>::adopt(NSTextField::label("Name:"));
  // Rows may differ in length: the first has two cells and the second one. The grid becomes the
  // superview of the views in its cells but leaves their frames as they were.
  const Ref<NSGridView> grid = Ref<NSGridView>::adopt(
      NSGridView::create({{label, Ref<NSView>(name.get())}, {Ref<NSView>(secret.get())}}));
  EXPECT_EQ(grid->rows().size(), 2u);
  EXPECT_EQ(name->superview(), grid.get());
  EXPECT_TRUE(secret->is_secure());
  EXPECT_FALSE(static_cast<NSTextField*>(label.get())->is_editable());
  EXPECT_EQ(name->frame(), NSMakeRect(0, 0, 280, 24));

  const Ref<NSAlert> alert = Ref<NSAlert>::adopt(NSAlert::create());
  alert->set_accessory_view(grid.get());
  // Setting the accessory puts the whole grid into the alert's window. That membership decides
  // which window accepts the field as first responder below.
  EXPECT_EQ(name->window(), alert->window());
  // A view of another window cannot be the first responder.
  EXPECT_FALSE(window->make_first_responder(name.get()));
  EXPECT_TRUE(alert->window()->make_first_responder(name.get()));
  EXPECT_EQ(alert->window()->first_responder(), name.get());

  NSModalResponse response = 0;
  // The handler writes to a local by reference. It runs inside end_sheet, since the response is
  // checked straight after that call.
  alert->begin_sheet_modal_for_window(window.get(), [&](NSModalResponse r) { response = r; });
  EXPECT_EQ(alert->window()->sheet_parent(), window.get());
  EXPECT_EQ(window->attached_sheet(), alert->window());
  // Ends the sheet with a chosen code, in place of a button press, and must clear the links on
  // both windows.
  window->end_sheet(alert->window(), NSAlertSecondButtonReturn);
  EXPECT_EQ(response, NSAlertSecondButtonReturn);
  EXPECT_EQ(alert->window()->sheet_parent(), nullptr);
  // Clearing the accessory takes the grid out of the alert, and its fields lose their window with
  // it.
  alert->set_accessory_view(nullptr);
  EXPECT_EQ(name->window(), nullptr);
  EXPECT_EQ(grid->superview(), nullptr);
}
