#include "platform/ns_window.h"

#include "platform/notification_center.h"

namespace {

// The key window; a window that goes away stops being key first.
NSWindow* g_key_window = nullptr;

}  // namespace

NSWindow* NSWindow::create() {
  NSWindow* window = new NSWindow;
  window->set_content_view(qm::platform::Ref<NSView>::adopt(NSView::create()).get());
  return window;
}

NSWindow* NSWindow::key_window() { return g_key_window; }

NSWindow::~NSWindow() {
  if (g_key_window == this) g_key_window = nullptr;
  if (content_view_) content_view_->window_ = nullptr;
}

void NSWindow::set_content_view(NSView* view) {
  if (content_view_) content_view_->window_ = nullptr;
  content_view_ = qm::platform::Ref<NSView>(view);
  if (view) {
    view->remove_from_superview();
    view->window_ = this;
  }
}

void NSWindow::make_key_window() {
  if (g_key_window == this) return;
  if (g_key_window) g_key_window->resign_key_window();
  g_key_window = this;
  qm::platform::Ref<NSWindow> self(this);  // observers may drop other references
  qm::platform::NotificationCenter::default_center().post(NSWindowDidBecomeKeyNotification, this);
}

void NSWindow::resign_key_window() {
  if (g_key_window != this) return;
  g_key_window = nullptr;
  qm::platform::Ref<NSWindow> self(this);
  qm::platform::NotificationCenter::default_center().post(NSWindowDidResignKeyNotification, this);
}
