// QuillmoretChromiumBrowser: one embedded browser as the host app sees it:
// a container view, a state pushed to the state callback, a raw DevTools
// channel both ways, navigation, focus permission and a close handshake.
// It owns the engine client of its browser, binds the browser to its
// profile's request context (one per profile identity, in
// g_request_contexts) and keeps the popups and prompt queues of its page.
//
// The object is reference counted: the host's handles, the client (until
// the engine's close callback) and the weak table g_browsers refer to it.
// Everything but containerView runs on the main thread; the C interface
// carries calls there, and the engine reaches the object through the
// client's handlers, on the main thread too. Once a close is requested, or
// the runtime is shut down, operations refuse work silently (false for
// readiness and DevTools messages), and after a close no callback reaches
// the host any more.
//
// Every method is virtual so that tests can stand a recording object in
// for the client's forwarding.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "chromium_bridge/bridge/request_context_handler.h"
#include "chromium_bridge/include/quillmoret_chromium_bridge.h"
#include "platform/cef/cef_browser.h"
#include "platform/cef/cef_callback.h"
#include "platform/cef/cef_download_item.h"
#include "platform/cef/cef_request_context.h"
#include "platform/cef/cef_string.h"
#include "platform/counted_object.h"
#include "platform/notification_center.h"
#include "platform/ns_alert.h"
#include "platform/ns_text_field.h"
#include "platform/ns_data.h"
#include "platform/ns_string.h"
#include "platform/ns_view.h"

namespace qm::chromium_bridge {

class QuillmoretChromiumClient;

// "profile-" and the 64 lower-case hexadecimal digits of the SHA-256 of the
// identifier's bytes; NULL or empty is hashed as "default". It names the
// profile's folder under the cache root.
std::string ProfileDirectoryIdentity(const char* profile_id);
// True for exactly "about:blank", or a URL the engine parses whose scheme,
// lower-cased, is http, https, blob, data or file.
bool IsAllowedTopLevelURL(const CefString& url);
// The runtime is initialised and no shutdown has completed.
bool ChromiumRuntimeIsLive();
// Sends {"id":-1,"method":"Page.enable"} through the browser's DevTools channel.
void EnablePageObservation(CefRefPtr<CefBrowser> browser);

// One open popup of an opener, keyed by the popup's browser identifier.
struct PopupBrowserState {
  CefRefPtr<CefBrowser> browser;
  std::string url;
  std::string title;
  bool isLoading = false;
};

// A website's permission request waiting for, or showing, its sheet.
struct PendingPermissionRequest {
  uint64_t token = 0;
  int32_t browser_id = 0;
  uint64_t prompt_id = 0;  // 0 for media access
  bool is_permission_prompt = false;
  uint32_t permissions = 0;
  std::string origin;
  std::vector<std::string> permission_names;
  CefRefPtr<CefMediaAccessCallback> media_callback;
  CefRefPtr<CefPermissionPromptCallback> prompt_callback;
  qm::platform::Ref<NSAlert> alert;
};

// A sign-in challenge waiting for, or showing, its sheet.
struct PendingAuthRequest {
  uint64_t token = 0;
  int32_t browser_id = 0;
  bool is_proxy = false;
  std::string origin;
  std::string host_port;
  std::string realm;
  std::string scheme;
  CefRefPtr<CefAuthCallback> callback;
  qm::platform::Ref<NSAlert> alert;
  qm::platform::Ref<NSWindow> window;
  qm::platform::Ref<NSTextField> username_field;
  qm::platform::Ref<NSTextField> password_field;
};

class QuillmoretChromiumBrowser : public qm::platform::CountedObject {
 public:
  // initWithURL:profileID:...: a new object with one reference for the
  // caller, its creation asked of the engine and its state emitted once; null
  // with the last error set when the profile has no request context or the
  // engine refuses. A NULL url means "about:blank".
  static qm::platform::Ref<QuillmoretChromiumBrowser> create(const char* url, const char* profile_id,
                                                              QuillmoretChromiumStateCallback stateCallback,
                                                              void* stateContext,
                                                              QuillmoretChromiumDevToolsCallback devToolsCallback,
                                                              void* devToolsContext);

  // Host-facing. containerView may be read on any thread: it never changes.
  virtual NSView* containerView() const { return _containerView.get(); }
  virtual bool isReady();
  virtual void navigateToString(const NSString* url);
  virtual void goBack();
  virtual void goForward();
  virtual void reload();
  virtual void stop();
  virtual bool sendDevToolsData(const NSData* data);
  virtual void setFocusAllowed(bool allowed) { _focusDisallowed = !allowed; }
  virtual bool focusAllowed() const { return !_focusDisallowed; }
  // Polite close (ignored when one was asked already) and forced close.
  virtual void close();
  virtual void forceClose();

  // Popups opened by the page.
  virtual void setPopupStateCallback(QuillmoretChromiumPopupStateCallback stateCallback, void* stateContext,
                                     QuillmoretChromiumPopupDevToolsCallback devToolsCallback,
                                     void* devToolsContext);
  virtual bool isPopupReady(int64_t popupID);
  virtual bool sendPopupDevToolsData(const NSData* data, int64_t popupID);
  virtual bool focusPopup(int64_t popupID);
  virtual bool closePopup(int64_t popupID);
  // Any window became or resigned key.
  virtual void popupWindowFocusChanged(const qm::platform::Notification& notification);

  // The popup client's events of a popup browser.
  virtual void popupCreated(CefRefPtr<CefBrowser> popup);
  virtual void popupWillClose(CefRefPtr<CefBrowser> popup);
  virtual void popupAddressChanged(CefRefPtr<CefBrowser> popup, const CefString& url, CefRefPtr<CefFrame> frame);
  virtual void popupTitleChanged(CefRefPtr<CefBrowser> popup, const CefString& title);
  virtual void popupLoadingChanged(CefRefPtr<CefBrowser> popup, bool isLoading);
  // The bytes are valid only during the call.
  virtual void receivedPopupDevToolsMessage(CefRefPtr<CefBrowser> popup, const void* message, size_t size);

  // Engine-facing, through the client.
  virtual void browserCreated(CefRefPtr<CefBrowser> browser);
  // The close handshake reached the view: the host view goes.
  virtual void browserReadyToClose();
  virtual void browserWillClose(CefRefPtr<CefBrowser> browser);
  virtual void addressChanged(const CefString& url, CefRefPtr<CefFrame> frame);
  virtual void titleChanged(const CefString& title);
  virtual void loadingChanged(bool isLoading, bool canGoBack, bool canGoForward);
  virtual void progressChanged(double progress);
  // The bytes are valid only during the call.
  virtual void receivedDevToolsMessage(CefRefPtr<CefBrowser> browser, const void* message, size_t size);
  // The profile's request context reported its start: a browser that waits
  // for it goes on, or is closed when the credential policy failed.
  virtual void profileContextInitialized();

  // Download routing. The destination is cleared on entry; false leaves the
  // download to the ordinary flow, true with a path saves it there, true
  // without one refuses it.
  virtual bool copyAgentDownloadDestinationForBrowser(CefRefPtr<CefBrowser> browser,
                                                      CefRefPtr<CefDownloadItem> item,
                                                      const CefString& suggestedName, std::string* destination);
  virtual void rejectAgentDownloadForBrowser(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDownloadItem> item);
  virtual void agentDownloadUpdatedForBrowser(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDownloadItem> item,
                                              CefRefPtr<CefDownloadItemCallback> callback);
  // The DevTools download filter: an outgoing command it takes over sets
  // `intercepted` and its answer is the send's result; incoming messages
  // are offered to it as copies.
  virtual bool interceptOutgoingDevToolsData(const NSData* data, CefRefPtr<CefBrowser> browser, bool* intercepted);
  virtual void observeIncomingDevToolsData(const NSData* data, CefRefPtr<CefBrowser> browser);

  // Website permission and sign-in prompts. The request methods answer
  // whether the callback is taken care of.
  virtual bool requestMediaPermissionForBrowser(CefRefPtr<CefBrowser> browser, const CefString& origin,
                                                uint32_t permissions, CefRefPtr<CefMediaAccessCallback> callback);
  virtual bool requestPermissionForBrowser(CefRefPtr<CefBrowser> browser, uint64_t promptID,
                                           const CefString& origin, uint32_t permissions,
                                           CefRefPtr<CefPermissionPromptCallback> callback);
  virtual void permissionPromptDismissedForBrowserID(int browserID, uint64_t promptID);
  virtual void cancelPermissionRequestsForBrowserID(int browserID);
  virtual void cancelAuthRequestsForBrowserID(int browserID);
  // A sign-in challenge carried from the engine's IO thread with the
  // browser's epoch as it was read there.
  virtual void requestAuthForBrowserID(int browserID, uint64_t navigationEpoch, std::string originURL, bool isProxy,
                                       std::string host, int port, std::string realm, std::string scheme,
                                       CefRefPtr<CefAuthCallback> callback);

  const std::string& profileIdentity() const { return _profileIdentity; }
  void emitState();

 protected:
  // A bare object with nothing behind it, for test doubles.
  QuillmoretChromiumBrowser();
  ~QuillmoretChromiumBrowser() override;

 private:
  bool initWithURL(const char* url, const char* profile_id, QuillmoretChromiumStateCallback stateCallback,
                   void* stateContext, QuillmoretChromiumDevToolsCallback devToolsCallback, void* devToolsContext);
  // The request context of the profile, made on first use; false when
  // there is none.
  bool bindRequestContext(const char* profile_id);
  // Steps of browserCreated once the profile's policy holds.
  void attachBrowser(CefRefPtr<CefBrowser> browser);
  // browserCreated's refusal of a profile without the credential policy.
  void refuseBrowser(CefRefPtr<CefBrowser> browser);
  void closeBrowsers(bool force);
  bool acceptsBrowserWork() const;
  void cancelAllPermissionRequests();
  void cancelAllAuthRequests();
  // Queues the request unless it repeats a queued one or a limit is
  // reached, which refuse it at once.
  void queuePermissionRequest(PendingPermissionRequest request);
  void presentNextPermissionRequest();
  void resolvePermissionRequest(uint64_t token, bool allowed);
  void schedulePresentNextPermissionRequest();
  // Event 1 opened, 2 changed, 3 closed, to the popup state callback.
  void emitPopupStateForIdentifier(int32_t identifier, int64_t event);
  void presentNextAuthRequest();
  void resolveAuthRequest(uint64_t token, bool signIn);
  void schedulePresentNextAuthRequest();

  CefRefPtr<QuillmoretChromiumClient> _client;
  CefRefPtr<CefBrowser> _browser;
  // A created browser held until its profile's request context reports
  // whether the credential policy holds.
  CefRefPtr<CefBrowser> _waitingBrowser;
  CefRefPtr<CefRegistration> _devtoolsRegistration;
  CefRefPtr<CefRequestContext> _requestContext;
  CefRefPtr<QuillmoretChromiumRequestContextHandler> _requestContextHandler;
  std::map<int32_t, PopupBrowserState> _popupBrowsers;
  std::set<int32_t> _closingPopupIdentifiers;
  std::string _profileIdentity;
  qm::platform::Ref<NSView> _containerView;
  qm::platform::Ref<NSView> _cefHostView;
  std::string _url;
  std::string _title;
  std::string _pendingURL;
  bool _isLoading = false;
  bool _canGoBack = false;
  bool _canGoForward = false;
  bool _closeRequested = false;
  bool _countedAsLive = false;
  bool _focusDisallowed = false;
  double _progress = 0;
  std::vector<qm::platform::Ref<NSData>> _pendingDevToolsMessages;
  QuillmoretChromiumStateCallback _stateCallback = nullptr;
  void* _stateContext = nullptr;
  QuillmoretChromiumDevToolsCallback _devtoolsCallback = nullptr;
  void* _devtoolsContext = nullptr;
  QuillmoretChromiumPopupStateCallback _popupStateCallback = nullptr;
  void* _popupStateContext = nullptr;
  QuillmoretChromiumPopupDevToolsCallback _popupDevToolsCallback = nullptr;
  void* _popupDevToolsContext = nullptr;
  std::vector<uint64_t> _windowObservers;
  std::map<uint64_t, PendingPermissionRequest> _pendingPermissionRequests;
  uint64_t _nextPermissionToken = 0;
  uint64_t _activePermissionToken = 0;
  std::map<uint64_t, PendingAuthRequest> _pendingAuthRequests;
  uint64_t _nextAuthToken = 0;
  uint64_t _activeAuthToken = 0;
};

}  // namespace qm::chromium_bridge
