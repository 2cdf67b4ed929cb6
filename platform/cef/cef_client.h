// Our declaration of the engine's client: the object a browser is created
// with, which hands out its handlers. A getter that answers null leaves
// that part to the engine's defaults.
#pragma once

#include "platform/cef/cef_base.h"
#include "platform/cef/cef_browser.h"
#include "platform/cef/cef_handlers.h"
#include "platform/cef/cef_jsdialog_handler.h"

// Handlers the bridge never provides: declared so their getters exist.
class CefAudioHandler : public virtual CefBaseRefCounted {};
// These bodies are empty but complete on purpose: each getter below returns a CefRefPtr by value,
// whose destructor calls Release, so a forward declaration would not compile.
class CefCommandHandler : public virtual CefBaseRefCounted {};
class CefContextMenuHandler : public virtual CefBaseRefCounted {};
class CefDialogHandler : public virtual CefBaseRefCounted {};
class CefDragHandler : public virtual CefBaseRefCounted {};
class CefFindHandler : public virtual CefBaseRefCounted {};
class CefFocusHandler : public virtual CefBaseRefCounted {};
class CefFrameHandler : public virtual CefBaseRefCounted {};
class CefKeyboardHandler : public virtual CefBaseRefCounted {};
class CefPrintHandler : public virtual CefBaseRefCounted {};
class CefRenderHandler : public virtual CefBaseRefCounted {};
// Not a handler but the payload type of OnProcessMessageReceived; it stays abstract, since the
// counting methods are still pure.
class CefProcessMessage : public virtual CefBaseRefCounted {};

enum CefProcessId { PID_BROWSER, PID_RENDERER };

// The counted base is virtual, so one object can be the client and several handlers at once and
// still share a single count through one IMPLEMENT_REFCOUNTING.
class CefClient : public virtual CefBaseRefCounted {
 public:
  virtual CefRefPtr<CefAudioHandler> GetAudioHandler() { return nullptr; }
  virtual CefRefPtr<CefCommandHandler> GetCommandHandler() { return nullptr; }
  virtual CefRefPtr<CefContextMenuHandler> GetContextMenuHandler() { return nullptr; }
  virtual CefRefPtr<CefDialogHandler> GetDialogHandler() { return nullptr; }
  // An override that returns `this` lends a counted reference: a client held once goes from 1 to 2
  // and back to 1 when the returned holder dies. The return type must match exactly, as CefRefPtr
  // types are not covariant.
  virtual CefRefPtr<CefDisplayHandler> GetDisplayHandler() { return nullptr; }
  virtual CefRefPtr<CefDownloadHandler> GetDownloadHandler() { return nullptr; }
  virtual CefRefPtr<CefDragHandler> GetDragHandler() { return nullptr; }
  virtual CefRefPtr<CefFindHandler> GetFindHandler() { return nullptr; }
  virtual CefRefPtr<CefFocusHandler> GetFocusHandler() { return nullptr; }
  virtual CefRefPtr<CefFrameHandler> GetFrameHandler() { return nullptr; }
  virtual CefRefPtr<CefPermissionHandler> GetPermissionHandler() { return nullptr; }
  virtual CefRefPtr<CefJSDialogHandler> GetJSDialogHandler() { return nullptr; }
  virtual CefRefPtr<CefKeyboardHandler> GetKeyboardHandler() { return nullptr; }
  // OnAfterCreated and OnBeforeClose arrive through this handler; with null the client learns of
  // neither, so it has no signal for dropping its browser references.
  virtual CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() { return nullptr; }
  virtual CefRefPtr<CefLoadHandler> GetLoadHandler() { return nullptr; }
  virtual CefRefPtr<CefPrintHandler> GetPrintHandler() { return nullptr; }
  virtual CefRefPtr<CefRenderHandler> GetRenderHandler() { return nullptr; }
  virtual CefRefPtr<CefRequestHandler> GetRequestHandler() { return nullptr; }
  // True when the message was handled.
  virtual bool OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                        CefProcessId source_process, CefRefPtr<CefProcessMessage> message) {
    // False reports the message as unhandled. The arguments hold their references only during the
    // call, so an override that needs one later must copy its CefRefPtr.
    return false;
  }
};
