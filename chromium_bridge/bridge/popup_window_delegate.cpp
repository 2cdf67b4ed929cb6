#include "chromium_bridge/bridge/popup_window_delegate.h"

namespace qm::chromium_bridge {

bool QuillmoretChromiumPopupWindowDelegate::windowShouldClose(NSWindow* window) {
  // The engine runs its close handshake first; its answer lets the window go.
  if (!allowClose_ && browser_) browser_->GetHost()->CloseBrowser(false);
  return allowClose_;
}

void QuillmoretChromiumPopupWindowDelegate::allowCloseAndDetach() {
  allowClose_ = true;
  browser_ = nullptr;
}

}  // namespace qm::chromium_bridge
