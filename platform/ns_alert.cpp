/*
 * Runs alerts as sheets and lets the control read and answer them. Beginning an alert attaches its
 * window to the parent and adds an entry to one process-wide list; `NSWindow::end_sheet` detaches
 * the window, takes the entry out and runs its handler. `respond_control` ends a sheet through
 * that same path, after typing into the accessory view's fields. The list has no lock: it belongs
 * to the main thread, which both control functions check before they touch it.
 */
#include "platform/ns_alert.h"

#include <algorithm>
#include <utility>

#include "platform/double_control.h"
#include "platform/main_thread.h"
#include "platform/ns_text_field.h"

using qm::Json;
using qm::platform::Ref;
using qm::platform::Weak;

namespace {

// A sheet on screen.
struct ShownAlert {
  // Weak, so a shown alert does not keep its parent window alive; the alert itself is held by the
  // entry until the sheet ends.
  Weak<NSWindow> parent;
  Ref<NSAlert> alert;
  std::function<void(NSModalResponse)> handler;
};

std::vector<ShownAlert>& shown_alerts() {
  static auto* list = new std::vector<ShownAlert>;
  return *list;
}

// The text fields in the view's tree, in order.
void collect_fields(NSView* view, std::vector<NSTextField*>& fields) {
  if (!view) return;
  // Labels are text fields too, but not editable, so they are left out. A parent comes before its
  // children, and siblings keep their subview order.
  if (auto* field = dynamic_cast<NSTextField*>(view); field && field->is_editable()) fields.push_back(field);
  for (const auto& child : view->subviews()) collect_fields(child.get(), fields);
}

// The pointers are not counted: they hold only while the alert's view tree keeps the fields. An
// alert without an accessory view gives an empty list.
std::vector<NSTextField*> fields_of(const NSAlert& alert) {
  std::vector<NSTextField*> fields;
  collect_fields(alert.accessory_view(), fields);
  return fields;
}

}  // namespace

void NSAlert::set_accessory_view(NSView* view) {
  // The old view leaves the window while `accessory_` still holds it. Passing the current view
  // again takes it out and adds it back.
  if (accessory_) accessory_->remove_from_superview();
  accessory_ = Ref<NSView>(view);
  if (view) window_->content_view()->add_subview(view);
}

// `window_` owns the window's reference, so closing the window must not release it as well.
NSAlert::NSAlert() : window_(Ref<NSWindow>::adopt(NSWindow::create())) { window_->set_released_when_closed(false); }

NSAlert* NSAlert::create() { return new NSAlert; }

void NSAlert::begin_sheet_modal_for_window(NSWindow* window, std::function<void(NSModalResponse)> handler) {
  if (!window || window->attached_sheet()) return;
  window->set_attached_sheet(window_.get());
  // Sheets of windows that are gone went with them.
  std::erase_if(shown_alerts(), [](const ShownAlert& shown) { return shown.parent.expired(); });
  shown_alerts().push_back({Weak<NSWindow>(window), Ref<NSAlert>(this), std::move(handler)});
}

void NSWindow::end_sheet(NSWindow* sheet, long return_code) {
  // A sheet that is not the one attached here is ignored, so ending the same sheet twice runs the
  // handler once.
  if (!sheet || attached_sheet_.get() != sheet) return;
  // The handler may drop the last other reference to this window.
  Ref<NSWindow> self(this);
  // Detached before the handler runs, so the handler can begin another alert on this window.
  set_attached_sheet(nullptr);
  auto& list = shown_alerts();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->alert->window() != sheet) continue;
    // Taken out of the list before the call: the handler may begin or end other sheets, which
    // changes the vector and would invalidate `it`. `ended` also keeps the alert alive until the
    // handler returns.
    ShownAlert ended = std::move(*it);
    list.erase(it);
    if (ended.handler) ended.handler(return_code);
    return;
  }
}

namespace qm::platform {

Json alerts_control(const Json& request) {
  if (!is_main_thread()) return Json{{"error", "Alerts are read on the main thread."}};
  Json alerts = Json::array();
  for (const ShownAlert& shown : shown_alerts()) {
    const Ref<NSWindow> parent = shown.parent.load();
    // An entry whose parent is gone stays in the list until the next alert begins, so it is
    // skipped here.
    if (!parent) continue;
    alerts.push_back(Json{{"window", parent->number()},
                          {"message", shown.alert->message_text()},
                          {"informative", shown.alert->informative_text()},
                          {"buttons", shown.alert->buttons()},
                          {"fields", [&] {
                             Json fields = Json::array();
                             for (const NSTextField* field : fields_of(*shown.alert)) {
                               fields.push_back(Json{{"identifier", field->identifier()},
                                                     {"placeholder", field->placeholder()},
                                                     {"secure", field->is_secure()}});
                             }
                             return fields;
                           }()}});
  }
  return Json{{"alerts", std::move(alerts)}};
}

Json respond_control(const Json& request) {
  if (!is_main_thread()) return Json{{"error", "Alerts are answered on the main thread."}};
  const auto window = json_i64(request, "window");
  const auto button = json_i64(request, "button");
  if (!window || !button) return Json{{"error", "\"window\" and \"button\" must be integers."}};
  for (const ShownAlert& shown : shown_alerts()) {
    const Ref<NSWindow> parent = shown.parent.load();
    if (!parent || parent->number() != *window) continue;
    // Buttons count from 1, so 0 is refused, and an alert with no buttons refuses every number.
    if (*button < 1 || *button > static_cast<int64_t>(shown.alert->buttons().size())) {
      return Json{{"error", "The alert has no button " + std::to_string(*button) + "."}};
    }
    if (const Json* typed = json_member(request, "fields")) {
      if (!typed->is_object()) return Json{{"error", "\"fields\" must be an object of texts."}};
      const std::vector<NSTextField*> fields = fields_of(*shown.alert);
      // The first pass only checks. A text of the wrong type or an unknown identifier therefore
      // fails the request before any field has changed.
      for (const auto& [identifier, text] : typed->items()) {
        if (!text.is_string()) return Json{{"error", "\"fields\" must be an object of texts."}};
        const auto found = std::find_if(fields.begin(), fields.end(),
                                        [&](const NSTextField* field) { return field->identifier() == identifier; });
        if (found == fields.end()) return Json{{"error", "The alert has no field " + identifier + "."}};
      }
      // Fields that share an identifier all get the text.
      for (const auto& [identifier, text] : typed->items()) {
        for (NSTextField* field : fields) {
          if (field->identifier() == identifier) field->set_string_value(text.get<std::string>());
        }
      }
    }
    // Button 1 answers 1000 and button 2 answers 1001. The call erases the entry `shown` refers
    // to, so the function must return without using it or continuing the loop.
    parent->end_sheet(shown.alert->window(), NSAlertFirstButtonReturn + (*button - 1));
    return Json::object();
  }
  return Json{{"error", "Window " + std::to_string(*window) + " shows no alert."}};
}

}  // namespace qm::platform
