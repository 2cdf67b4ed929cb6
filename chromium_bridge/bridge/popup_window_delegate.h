// QuillmoretChromiumPopupWindowDelegate: the delegate of one popup window.
// A click on the window's close button becomes a polite close of the popup
// browser, and the window stays until the engine lets it go (the popup
// client then calls allowCloseAndDetach). Main thread only.
#pragma once

#include "platform/cef/cef_browser.h"
#include "platform/ns_window.h"

namespace qm::chromium_bridge {

class QuillmoretChromiumPopupWindowDelegate final : public NSWindowDelegate {
 public:
  static QuillmoretChromiumPopupWindowDelegate* create() { return new QuillmoretChromiumPopupWindowDelegate; }

  // Holds the popup's browser once it exists.
  void attachBrowser(CefRefPtr<CefBrowser> browser) { browser_ = std::move(browser); }
  bool windowShouldClose(NSWindow* window) override;
  void allowCloseAndDetach();

 private:
  QuillmoretChromiumPopupWindowDelegate() = default;
  ~QuillmoretChromiumPopupWindowDelegate() override = default;

  CefRefPtr<CefBrowser> browser_;
  bool allowClose_ = false;
};

}  // namespace qm::chromium_bridge
