// The browser object behind a browser handle: reference counted, living on
// the main thread. Every operation refuses work (false, nothing) until a
// browser is backed by the engine.
#pragma once

#include <cstdint>

#include "chromium_bridge/include/quillmoret_chromium_bridge.h"
#include "platform/counted_object.h"
#include "platform/ns_data.h"
#include "platform/ns_string.h"
#include "platform/ns_view.h"

namespace qm::chromium_bridge {

class QuillmoretChromiumBrowser : public qm::platform::CountedObject {
 public:
  // The container view, not retained for the caller.
  virtual NSView* containerView() const { return nullptr; }
  virtual bool isReady() { return false; }
  virtual void navigateToString(const NSString* url) {}
  virtual void goBack() {}
  virtual void goForward() {}
  virtual void reload() {}
  virtual void stop() {}
  virtual bool sendDevToolsData(const NSData* data) { return false; }
  virtual void setPopupStateCallback(QuillmoretChromiumPopupStateCallback stateCallback, void* stateContext,
                                     QuillmoretChromiumPopupDevToolsCallback devToolsCallback,
                                     void* devToolsContext) {}
  virtual bool isPopupReady(int64_t popupID) { return false; }
  virtual bool sendPopupDevToolsData(const NSData* data, int64_t popupID) { return false; }
  virtual bool focusPopup(int64_t popupID) { return false; }
  virtual bool closePopup(int64_t popupID) { return false; }
  // Silences the callbacks and asks the engine to close the browser.
  virtual void close() {}
  virtual void forceClose() {}
  virtual void setFocusAllowed(bool allowed) {}

 protected:
  ~QuillmoretChromiumBrowser() override = default;
};

}  // namespace qm::chromium_bridge
