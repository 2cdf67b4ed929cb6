// NSAlert, begun as a sheet: a style, a message and an informative text,
// buttons in order, and a completion handler that gets the button's
// response (NSAlertFirstButtonReturn for the first, the one Return
// presses) when the sheet ends, by a click (the control's `respond`) or by
// the window's end_sheet. The control's `alerts` lists the text fields of
// the accessory view and `respond` may type into them first. Main thread
// only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/counted_object.h"
#include "platform/ns_window.h"

enum NSAlertStyle { NSAlertStyleWarning = 0, NSAlertStyleInformational = 1, NSAlertStyleCritical = 2 };

using NSModalResponse = long;
inline constexpr NSModalResponse NSAlertFirstButtonReturn = 1000;
inline constexpr NSModalResponse NSAlertSecondButtonReturn = 1001;
inline constexpr NSModalResponse NSAlertThirdButtonReturn = 1002;

struct NSAlert final : qm::platform::CountedObject {
  // One reference for the caller.
  static NSAlert* create();

  NSAlertStyle alert_style() const { return style_; }
  void set_alert_style(NSAlertStyle style) { style_ = style; }
  const std::string& message_text() const { return message_; }
  void set_message_text(std::string text) { message_ = std::move(text); }
  const std::string& informative_text() const { return informative_; }
  void set_informative_text(std::string text) { informative_ = std::move(text); }
  void add_button_with_title(std::string title) { buttons_.push_back(std::move(title)); }
  const std::vector<std::string>& buttons() const { return buttons_; }
  // accessoryView, shown in the alert's window (null removes it).
  NSView* accessory_view() const { return accessory_.get(); }
  void set_accessory_view(NSView* view);
  // The alert's own window, the sheet once begun.
  NSWindow* window() const { return window_.get(); }

  // beginSheetModalForWindow:completionHandler:. The alert stays alive
  // while its sheet is up. A window that carries a sheet already, or none,
  // gets nothing and the handler never runs.
  void begin_sheet_modal_for_window(NSWindow* window, std::function<void(NSModalResponse)> handler);

 private:
  NSAlert();
  ~NSAlert() override = default;
  NSAlertStyle style_ = NSAlertStyleWarning;
  std::string message_;
  std::string informative_;
  std::vector<std::string> buttons_;
  qm::platform::Ref<NSWindow> window_;
  qm::platform::Ref<NSView> accessory_;
};
