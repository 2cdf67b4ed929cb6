// JavaScript dialogs: a main browser's handler takes every alert, confirm,
// prompt and beforeunload dialog and holds it unseen (an agent drives that
// browser); a popup's handler leaves them to the engine's own dialogs.
#pragma once

#include "platform/cef/cef_jsdialog_handler.h"

namespace qm::chromium_bridge {

class QuillmoretChromiumJSDialogHandler final : public CefJSDialogHandler {
 public:
  explicit QuillmoretChromiumJSDialogHandler(bool hold_dialogs) : hold_dialogs_(hold_dialogs) {}

  bool OnJSDialog(CefRefPtr<CefBrowser> browser, const CefString& origin_url, JSDialogType dialog_type,
                  const CefString& message_text, const CefString& default_prompt_text,
                  CefRefPtr<CefJSDialogCallback> callback, bool& suppress_message) override;
  bool OnBeforeUnloadDialog(CefRefPtr<CefBrowser> browser, const CefString& message_text, bool is_reload,
                            CefRefPtr<CefJSDialogCallback> callback) override;
  void OnResetDialogState(CefRefPtr<CefBrowser> browser) override;
  void OnDialogClosed(CefRefPtr<CefBrowser> browser) override;

 private:
  // Holds `callback` (never run) when dialogs are held; answers whether.
  bool Hold(CefRefPtr<CefJSDialogCallback> callback);

  const bool hold_dialogs_;
  CefRefPtr<CefJSDialogCallback> held_callback_;
  IMPLEMENT_REFCOUNTING(QuillmoretChromiumJSDialogHandler);
};

}  // namespace qm::chromium_bridge
