/*
 * Keeps window and screen state in plain process memory and answers control requests about it as
 * JSON. Windows register themselves in a list of weak references when constructed, and lookups by
 * number or over the live windows go through that list. Key status is one shared pointer: becoming
 * key, ordering out and closing pass through the make and resign methods, which post the
 * notifications. The control functions first check for the main thread, because none of this state
 * is locked.
 */
#include "platform/ns_window.h"

#include <algorithm>
#include <utility>

#include "platform/double_control.h"
#include "platform/main_thread.h"
#include "platform/notification_center.h"

using qm::platform::Ref;
using qm::platform::Weak;

namespace {

// The key window; a window that goes away stops being key first.
NSWindow* g_key_window = nullptr;
// Numbers only count up, so a number is not given to a second window after the first has gone.
int g_next_window_number = 1;

// Holds windows weakly, so being listed does not keep one alive. The vector is allocated once and
// not freed, which keeps it usable during static destruction at exit.
std::vector<std::pair<int, Weak<NSWindow>>>& window_list() {
  static auto* list = new std::vector<std::pair<int, Weak<NSWindow>>>;
  return *list;
}

std::vector<NSRect>& visible_frames() {
  static auto* frames = new std::vector<NSRect>{NSMakeRect(0, 0, 1440, 875)};
  return *frames;
}

// Tests the titled bit alone, so other flags in the mask do not matter: 28 with it, 0 without.
double title_bar_height(unsigned style_mask) {
  return (style_mask & NSWindowStyleMaskTitled) ? kNSWindowTitleBarHeight : 0;
}

}  // namespace

Ref<NSScreen> NSScreen::main_screen() {
  if (visible_frames().empty()) return nullptr;
  return Ref<NSScreen>::adopt(new NSScreen(visible_frames().front()));
}

std::vector<Ref<NSScreen>> NSScreen::screens() {
  std::vector<Ref<NSScreen>> list;
  for (const NSRect& frame : visible_frames()) list.push_back(Ref<NSScreen>::adopt(new NSScreen(frame)));
  return list;
}

void NSScreen::set_visible_frames(const std::vector<NSRect>& frames) { visible_frames() = frames; }

NSWindow::NSWindow() : number_(g_next_window_number++) {
  auto& list = window_list();
  // Dead entries are dropped only here, when the next window is made, so readers of the list must
  // still expect expired ones. Erasing keeps the order, and appending leaves the list in creation
  // order.
  std::erase_if(list, [](const auto& entry) { return entry.second.expired(); });
  list.emplace_back(number_, Weak<NSWindow>(this));
}

NSWindow* NSWindow::create() {
  NSWindow* window = new NSWindow;
  // The temporary Ref takes over the reference from create() and lives until the end of the
  // statement, by which time the window holds its own.
  window->set_content_view(Ref<NSView>::adopt(NSView::create()).get());
  return window;
}

NSWindow* NSWindow::create(NSRect content_rect, unsigned style_mask, NSBackingStoreType backing, bool defer) {
  NSWindow* window = new NSWindow;
  window->style_mask_ = style_mask;
  window->backing_ = backing;
  window->frame_ = content_rect;
  // The frame is the content plus the title bar: titled content of 400 by 300 gives a frame of 400
  // by 328, and content_size() subtracts the 28 again.
  window->frame_.size.height += title_bar_height(style_mask);
  window->set_content_view(
      Ref<NSView>::adopt(NSView::create(NSMakeRect(0, 0, content_rect.size.width, content_rect.size.height))).get());
  return window;
}

NSWindow* NSWindow::key_window() { return g_key_window; }

// Clears the unowned pointers that others keep to this window, which would otherwise dangle. No
// resign notification is posted from here.
NSWindow::~NSWindow() {
  if (g_key_window == this) g_key_window = nullptr;
  if (attached_sheet_) attached_sheet_->sheet_parent_ = nullptr;
  if (content_view_) content_view_->window_ = nullptr;
}

void NSWindow::set_attached_sheet(NSWindow* sheet) {
  // The old sheet's back pointer is cleared while the sheet is still held; the assignment below
  // may drop its last reference.
  if (attached_sheet_) attached_sheet_->sheet_parent_ = nullptr;
  attached_sheet_ = Ref<NSWindow>(sheet);
  if (sheet) sheet->sheet_parent_ = this;
}

bool NSWindow::make_first_responder(NSView* view) {
  // Null passes the check and clears the responder. A view of another window is refused and the
  // current responder stays.
  if (view && view->window() != this) return false;
  first_responder_ = qm::platform::Weak<NSView>(view);
  return true;
}

NSView* NSWindow::first_responder() const { return first_responder_.load().get(); }

void NSWindow::set_content_view(NSView* view) {
  if (content_view_) content_view_->window_ = nullptr;
  // The new reference is taken before the view leaves its superview, which may hold the only other
  // one.
  content_view_ = Ref<NSView>(view);
  if (view) {
    view->remove_from_superview();
    view->window_ = this;
  }
}

NSSize NSWindow::content_size() const {
  // Clamped for frames shorter than the title bar: a titled frame 20 high would otherwise give -8.
  return {frame_.size.width, std::max(0.0, frame_.size.height - title_bar_height(style_mask_))};
}

void NSWindow::set_frame(NSRect frame, bool display) {
  frame_ = frame;
  if (content_view_) {
    const NSSize size = content_size();
    // The content view's origin is relative to the window, so it stays at 0, 0 wherever the frame
    // moves.
    content_view_->set_frame(NSMakeRect(0, 0, size.width, size.height));
  }
}

void NSWindow::center() {
  const Ref<NSScreen> screen = NSScreen::main_screen();
  if (!screen) return;
  const NSRect visible = screen->visible_frame();
  // Only the origin changes, so the content view needs no update. A 400 by 328 frame on the
  // initial screen lands at x = (1440 - 400) / 2 = 520 and y = (875 - 328) / 2 = 273.5.
  frame_.origin.x = visible.origin.x + (visible.size.width - frame_.size.width) / 2;
  frame_.origin.y = visible.origin.y + (visible.size.height - frame_.size.height) / 2;
}

void NSWindow::make_key_window() {
  if (g_key_window == this) return;
  // The previous window resigns first, so its observers are told before those of the new one.
  if (g_key_window) g_key_window->resign_key_window();
  g_key_window = this;
  Ref<NSWindow> self(this);  // observers may drop other references
  qm::platform::NotificationCenter::default_center().post(NSWindowDidBecomeKeyNotification, this);
}

void NSWindow::resign_key_window() {
  if (g_key_window != this) return;
  // Cleared before posting, so observers already find no key window and a nested resign returns
  // early.
  g_key_window = nullptr;
  Ref<NSWindow> self(this);
  qm::platform::NotificationCenter::default_center().post(NSWindowDidResignKeyNotification, this);
}

void NSWindow::make_key_and_order_front() {
  // Set before the window becomes key, so observers of that notification already see it as
  // visible.
  visible_ = true;
  make_key_window();
}

void NSWindow::order_front() { visible_ = true; }

void NSWindow::order_out() {
  visible_ = false;
  resign_key_window();
}

void NSWindow::close() {
  // Keeps the window alive through the notification and the release below; it may be destroyed
  // when this goes out of scope.
  Ref<NSWindow> self(this);
  order_out();
  // Read after order_out(), whose observers may themselves have closed the window and used up the
  // release.
  if (released_when_closed_) {
    released_when_closed_ = false;  // the platform releases a window once
    release();
  }
}

void NSWindow::perform_close() {
  Ref<NSWindow> self(this);
  // Held for the length of the call, since the delegate is otherwise only weakly referenced.
  // Without a delegate the window closes unasked.
  Ref<NSWindowDelegate> delegate = delegate_.load();
  if (delegate && !delegate->windowShouldClose(this)) return;
  close();
}

NSWindowDelegate* NSWindow::delegate() const {
  Ref<NSWindowDelegate> delegate = delegate_.load();
  return delegate.get();  // the owner of the delegate keeps it alive
}

void NSWindow::set_delegate(NSWindowDelegate* delegate) { delegate_ = Weak<NSWindowDelegate>(delegate); }

std::vector<Ref<NSWindow>> NSWindow::all_windows() {
  std::vector<Ref<NSWindow>> live;
  for (const auto& [number, weak] : window_list()) {
    // The strong references returned keep these windows alive while the caller works through them.
    if (Ref<NSWindow> window = weak.load()) live.push_back(std::move(window));
  }
  return live;
}

Ref<NSWindow> NSWindow::with_number(int number) {
  for (const auto& [candidate, weak] : window_list()) {
    // Numbers are unique, so the first match settles it; a window already gone gives null, just
    // like an unknown number.
    if (candidate == number) return weak.load();
  }
  return nullptr;
}

namespace qm::platform {

using qm::Json;

namespace {

Json rect_json(NSRect r) { return Json::array({r.origin.x, r.origin.y, r.size.width, r.size.height}); }

}  // namespace

Json windows_control(const Json& request) {
  if (!is_main_thread()) return Json{{"error", "Windows are read on the main thread."}};
  Json windows = Json::array();
  for (const Ref<NSWindow>& window : NSWindow::all_windows()) {
    const NSSize content = window->content_size();
    windows.push_back(Json{{"id", window->number()},
                           {"frame", rect_json(window->frame())},
                           {"content_size", Json::array({content.width, content.height})},
                           {"style", window->style_mask()},
                           {"title", window->title()},
                           {"visible", window->is_visible()},
                           {"key", window->is_key_window()}});
  }
  return Json{{"windows", std::move(windows)}};
}

Json close_control(const Json& request) {
  if (!is_main_thread()) return Json{{"error", "Windows are closed on the main thread."}};
  const auto number = json_i64(request, "window");
  if (!number) return Json{{"error", "\"window\" must be an integer."}};
  const Ref<NSWindow> window = NSWindow::with_number(static_cast<int>(*number));
  if (!window) return Json{{"error", "There is no window " + std::to_string(*number) + "."}};
  // The delegate may refuse, and the reply is an empty object either way; the `windows` listing
  // shows whether the window is still visible.
  window->perform_close();
  return Json::object();
}

Json screens_control(const Json& request) {
  if (!is_main_thread()) return Json{{"error", "Screens are set on the main thread."}};
  const Json* frames = json_member(request, "frames");
  if (!frames || !frames->is_array()) return Json{{"error", "\"frames\" must be a list of [x, y, w, h]."}};
  // Collected first and applied at the end, so one malformed entry leaves the current screens
  // untouched. An empty list is accepted and leaves no screens.
  std::vector<NSRect> rects;
  for (const Json& frame : *frames) {
    if (!frame.is_array() || frame.size() != 4 ||
        !std::all_of(frame.begin(), frame.end(), [](const Json& v) { return v.is_number(); })) {
      return Json{{"error", "\"frames\" must be a list of [x, y, w, h]."}};
    }
    rects.push_back(NSMakeRect(frame[0].get<double>(), frame[1].get<double>(), frame[2].get<double>(),
                               frame[3].get<double>()));
  }
  NSScreen::set_visible_frames(rects);
  return Json::object();
}

}  // namespace qm::platform
