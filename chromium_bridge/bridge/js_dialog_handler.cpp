/*
 * Both dialog callbacks go through Hold, which either keeps the engine's callback and claims the
 * dialog, or answers false so that the engine shows its own. A reset or a closed dialog then drops
 * what is held.
 */
#include "chromium_bridge/bridge/js_dialog_handler.h"

namespace qm::chromium_bridge {

bool QuillmoretChromiumJSDialogHandler::Hold(CefRefPtr<CefJSDialogCallback> callback) {
  // False leaves held_callback_ untouched and hands the dialog back to the engine.
  if (!hold_dialogs_) return false;
  held_callback_ = callback;  // an earlier held dialog is released
  return true;
}

bool QuillmoretChromiumJSDialogHandler::OnJSDialog(CefRefPtr<CefBrowser>, const CefString&, JSDialogType,
                                                   const CefString&, const CefString&,
                                                   CefRefPtr<CefJSDialogCallback> callback, bool&) {
  return Hold(callback);
}

bool QuillmoretChromiumJSDialogHandler::OnBeforeUnloadDialog(CefRefPtr<CefBrowser>, const CefString&, bool,
                                                             CefRefPtr<CefJSDialogCallback> callback) {
  return Hold(callback);
}

void QuillmoretChromiumJSDialogHandler::OnResetDialogState(CefRefPtr<CefBrowser>) { held_callback_ = nullptr; }

void QuillmoretChromiumJSDialogHandler::OnDialogClosed(CefRefPtr<CefBrowser>) { held_callback_ = nullptr; }

}  // namespace qm::chromium_bridge
