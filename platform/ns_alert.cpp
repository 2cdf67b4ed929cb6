#include "platform/ns_alert.h"

#include <utility>

#include "platform/double_control.h"
#include "platform/main_thread.h"

using qm::Json;
using qm::platform::Ref;
using qm::platform::Weak;

namespace {

// A sheet on screen.
struct ShownAlert {
  Weak<NSWindow> parent;
  Ref<NSAlert> alert;
  std::function<void(NSModalResponse)> handler;
};

std::vector<ShownAlert>& shown_alerts() {
  static auto* list = new std::vector<ShownAlert>;
  return *list;
}

}  // namespace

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
  if (!sheet || attached_sheet_.get() != sheet) return;
  Ref<NSWindow> self(this);
  attached_sheet_ = nullptr;
  auto& list = shown_alerts();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->alert->window() != sheet) continue;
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
    if (!parent) continue;
    alerts.push_back(Json{{"window", parent->number()},
                          {"message", shown.alert->message_text()},
                          {"informative", shown.alert->informative_text()},
                          {"buttons", shown.alert->buttons()}});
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
    if (*button < 1 || *button > static_cast<int64_t>(shown.alert->buttons().size())) {
      return Json{{"error", "The alert has no button " + std::to_string(*button) + "."}};
    }
    parent->end_sheet(shown.alert->window(), NSAlertFirstButtonReturn + (*button - 1));
    return Json::object();
  }
  return Json{{"error", "Window " + std::to_string(*window) + " shows no alert."}};
}

}  // namespace qm::platform
