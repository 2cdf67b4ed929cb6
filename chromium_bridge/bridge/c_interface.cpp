// The exported C functions and constants: each checks its arguments and its
// thread, carries the work to the main thread when its rule says so, and
// hands it to the runtime, the browser object, the safe-storage preparation
// or the shutdown logic.
#include <string>

#include "chromium_bridge/bridge/bridge_state.h"
#include "chromium_bridge/bridge/last_error.h"
#include "chromium_bridge/bridge/quillmoret_chromium_browser.h"
#include "chromium_bridge/bridge/shutdown.h"
#include "chromium_bridge/include/quillmoret_chromium_bridge.h"
#include "chromium_bridge/runtime/cache_root.h"
#include "chromium_bridge/runtime/quillmoret_chromium_runtime.h"
#include "chromium_bridge/runtime/runtime_error.h"
#include "chromium_bridge/runtime/safe_storage.h"
#include "platform/dispatch_queue.h"
#include "platform/main_thread.h"
#include "platform/ns_data.h"

using qm::chromium_bridge::QuillmoretChromiumBrowser;
using qm::chromium_bridge::QuillmoretChromiumRuntime;
using qm::platform::Ref;
namespace bridge = qm::chromium_bridge;

// Adapts plain C calls to the C++ objects behind them. A browser handle is a counted reference
// made by QuillmoretChromiumBrowserCreate, and AsBrowser turns it back into the object. Calls that
// return a result go through OnMainSync and block until the main thread has run them, while
// navigation and focus settings go through OnMainAsync and may return before they take effect.
// QuillmoretChromiumInitialize has to succeed before a browser can be created, and the functions
// that can set an error text clear the former one first.
NSString* const QuillmoretChromiumRuntimeErrorDomain = NSString::immortal(bridge::kRuntimeErrorDomain);
NSString* const QuillmoretChromiumSafeStorageService = NSString::immortal(bridge::kDefaultSafeStorageService);

namespace {

constexpr const char* kMainThreadOperation = "Embedded Chromium operation must run on the main thread.";

// The handle carries the address of the CountedObject base, as Create stored it. The way back must
// pass through the same base, because a direct cast would give a wrong address if the base did not
// sit at the start of the object.
QuillmoretChromiumBrowser* AsBrowser(QuillmoretChromiumBrowserRef handle) {
  return static_cast<QuillmoretChromiumBrowser*>(static_cast<qm::platform::CountedObject*>(handle));
}

// sync: runs on the main thread and waits for the result; the browser is
// held for the hop.
template <typename Operation>
auto OnMainSync(QuillmoretChromiumBrowserRef handle, Operation operation) {
  // Wrapping the handle takes a reference for the duration of the call, so a release elsewhere
  // cannot destroy the browser while the operation waits its turn. The handle must still be valid
  // on entry, and callers check it for null.
  Ref<QuillmoretChromiumBrowser> browser(AsBrowser(handle));
  using Result = decltype(operation(browser.get()));
  if constexpr (std::is_void_v<Result>) {
    // Capturing by reference is sound here because this frame stays in place until the main thread
    // has finished. For the same reason a caller must not hold something the main thread is
    // waiting for, or both would stop.
    qm::platform::dispatch_sync_main([&] { operation(browser.get()); });
  } else {
    // The result is given a default value and then overwritten on the main thread, so the
    // operation's return type must be default-constructible.
    Result result{};
    qm::platform::dispatch_sync_main([&] { result = operation(browser.get()); });
    return result;
  }
}

// async: runs at once on the main thread, else is queued there with the
// browser held; arguments are already objects of their own.
template <typename Operation>
void OnMainAsync(QuillmoretChromiumBrowserRef handle, Operation operation) {
  // On the main thread the work is done before the function returns; from elsewhere the caller
  // cannot tell when it runs, nor read a result.
  if (qm::platform::is_main_thread()) {
    operation(AsBrowser(handle));
    return;
  }
  Ref<QuillmoretChromiumBrowser> browser(AsBrowser(handle));
  // The operation is copied into the block and may run after the caller has returned. It must own
  // what it captures: a reference to a local or a borrowed C pointer would dangle by then.
  qm::platform::dispatch_async_main([browser, operation] { operation(browser.get()); });
}

Ref<NSData> CopyBytes(const void* bytes, size_t length) {
  return Ref<NSData>::adopt(NSData::create(bytes, length));
}

}  // namespace

extern "C" {

int32_t QuillmoretChromiumBridgeABIVersion(void) { return 1002; }

void QuillmoretChromiumBeginSafeStoragePreparation(void) { bridge::QuillmoretChromiumStartSafeStorageProbe(); }

int32_t QuillmoretChromiumPrepareSafeStorageForStartup(void) {
  return bridge::QuillmoretChromiumPrepareSafeStorageInProcess();
}

NSString* QuillmoretChromiumResolvedSafeStorageService(void) {
  return bridge::QuillmoretChromiumResolvedSafeStorageServiceName();
}

// The text from the runtime's error is preferred, with a fixed sentence as fallback when there is
// no error object or its description is empty, so a failure leaves some text to read.
bool QuillmoretChromiumLoadFrameworkBeforeMain(void) {
  bridge::ClearLastError();
  Ref<NSError> error;
  if (QuillmoretChromiumRuntime::sharedRuntime().loadFrameworkBeforeMain(&error)) return true;
  bridge::SetLastError(error && !error->localized_description().empty() ? error->localized_description()
                                                                          : std::string("CEF framework load failed."));
  return false;
}

// Fails when an application object of another class already exists, so it has to run before
// anything creates the shared NSApplication.
bool QuillmoretChromiumInstallApplication(void) {
  bridge::ClearLastError();
  if (QuillmoretChromiumRuntime::sharedRuntime().installApplicationBeforeMain()) return true;
  bridge::SetLastError("AppKit created a non-CEF NSApplication before Chromium bootstrap.");
  return false;
}

// Returns 0 for failure, 1 for success with lasting profiles, 2 when the profile is in use
// elsewhere, and 3 for success with ephemeral profiles. Testing the result for non-zero is
// therefore wrong, since 2 is a failure as well.
int32_t QuillmoretChromiumInitialize(const char* cacheRoot) {
  bridge::ClearLastError();
  if (!qm::platform::is_main_thread()) {
    bridge::SetLastError("Embedded Chromium initialization must run on the main thread.");
    return 0;
  }
  std::string failure;
  // The engine receives the prepared, canonical path and not the caller's text; the same path is
  // kept in g_cache_root after success.
  const auto canonical = bridge::PrepareSecureCacheRoot(cacheRoot, &failure);
  if (!canonical) {
    bridge::SetLastError(failure);
    return 0;
  }
  Ref<NSString> path = Ref<NSString>::adopt(NSString::create(*canonical));
  if (!path || path->utf8().empty()) {
    bridge::SetLastError("Could not encode the validated Chromium cache root.");
    return 0;
  }
  auto& runtime = QuillmoretChromiumRuntime::sharedRuntime();
  Ref<NSURL> url = Ref<NSURL>::adopt(NSURL::file_url(path->utf8(), true));
  Ref<NSError> error;
  if (!runtime.initializeWithCacheRootURL(url.get(), nullptr, &error)) {
    bridge::SetLastError(error && !error->localized_description().empty() ? error->localized_description()
                                                                            : std::string("CefInitialize failed."));
    // The domain is compared along with the code, since an equal number from another error domain
    // would mean something else.
    const bool profile_in_use = error && error->domain() == bridge::kRuntimeErrorDomain &&
                                error->code() == bridge::kRuntimeErrorProfileInUse;
    return profile_in_use ? 2 : 0;
  }
  // Shared state is touched only from here on, after the engine has started, so a failed attempt
  // leaves the former values as they were.
  bridge::g_cache_root = *canonical;
  bridge::g_profiles_are_ephemeral = runtime.usesEphemeralProfileStorage();
  // QuillmoretChromiumBrowserCreate refuses while either of these flags is set, so both are
  // lowered for the new run. The tables below are emptied too, because entries from an earlier run
  // name browsers that no longer belong to this one.
  bridge::g_shutdown_completed = false;
  bridge::g_shutdown_scheduled = false;
  bridge::g_created_browsers.clear();
  bridge::g_pending_popups.clear();
  bridge::g_popup_openers.clear();
  bridge::g_pending_external_protocols.clear();
  bridge::RetireAllDownloadCaptures();
  bridge::EnsureBrowserTable();
  return bridge::g_profiles_are_ephemeral ? 3 : 1;
}

bool QuillmoretChromiumIsInitialized(void) { return QuillmoretChromiumRuntime::sharedRuntime().isInitialized(); }

const char* QuillmoretChromiumLastError(void) { return bridge::LastErrorText(); }

// Returns a handle that the caller owns and must give up with QuillmoretChromiumBrowserRelease, or
// null with the last error set. It does not hop threads: a call from elsewhere is refused. The
// state callback may run before the handle is returned, so its code must not depend on having it.
QuillmoretChromiumBrowserRef QuillmoretChromiumBrowserCreate(const char* url, const char* profileID,
                                                             QuillmoretChromiumStateCallback stateCallback,
                                                             void* stateContext,
                                                             QuillmoretChromiumDevToolsCallback devToolsCallback,
                                                             void* devToolsContext) {
  bridge::ClearLastError();
  if (!qm::platform::is_main_thread()) {
    bridge::SetLastError(kMainThreadOperation);
    return nullptr;
  }
  // The checks go from the general to the particular, and the first that fails decides the error
  // text.
  if (!QuillmoretChromiumRuntime::sharedRuntime().isInitialized()) {
    bridge::SetLastError("CEF is not initialized.");
    return nullptr;
  }
  if (bridge::g_termination_started || bridge::g_shutdown_scheduled || bridge::g_shutdown_completed) {
    bridge::SetLastError("Chromium browser creation is unavailable during shutdown.");
    return nullptr;
  }
  // The count also includes popups that are still pending, so creation can be refused before that
  // many browsers are visible.
  if (bridge::g_live_browser_count.load() >= bridge::kMaxLiveBrowsers) {
    bridge::SetLastError("Chromium has reached the global live-browser limit.");
    return nullptr;
  }
  // The initialiser sets the last error when it fails; on success the state
  // callback has been called once already.
  Ref<QuillmoretChromiumBrowser> browser = QuillmoretChromiumBrowser::create(
      url ? url : "about:blank", profileID, stateCallback, stateContext, devToolsCallback, devToolsContext);
  if (!browser) return nullptr;
  // Giving up the local reference without releasing it hands that count to the caller. The cast to
  // the base matches what AsBrowser expects.
  return static_cast<qm::platform::CountedObject*>(browser.leak());
}

// The view comes back with one extra reference, which the caller must release. It is null if the
// handle is null or the browser has no container view.
NSView* QuillmoretChromiumBrowserCopyView(QuillmoretChromiumBrowserRef browser) {
  if (!browser) return nullptr;
  NSView* view = AsBrowser(browser)->containerView();
  if (view) view->retain();
  return view;
}

bool QuillmoretChromiumBrowserIsReady(QuillmoretChromiumBrowserRef browser) {
  if (!browser) return false;
  return OnMainSync(browser, [](QuillmoretChromiumBrowser* b) { return b->isReady(); });
}

void QuillmoretChromiumBrowserNavigate(QuillmoretChromiumBrowserRef browser, const char* url) {
  if (!browser || !url) return;
  // The address is copied into an object before the hop, because the caller may free its buffer as
  // soon as this function returns.
  Ref<NSString> text = Ref<NSString>::adopt(NSString::create(url));
  OnMainAsync(browser, [text](QuillmoretChromiumBrowser* b) { b->navigateToString(text.get()); });
}

void QuillmoretChromiumBrowserGoBack(QuillmoretChromiumBrowserRef browser) {
  if (browser) OnMainAsync(browser, [](QuillmoretChromiumBrowser* b) { b->goBack(); });
}

void QuillmoretChromiumBrowserGoForward(QuillmoretChromiumBrowserRef browser) {
  if (browser) OnMainAsync(browser, [](QuillmoretChromiumBrowser* b) { b->goForward(); });
}

void QuillmoretChromiumBrowserReload(QuillmoretChromiumBrowserRef browser) {
  if (browser) OnMainAsync(browser, [](QuillmoretChromiumBrowser* b) { b->reload(); });
}

void QuillmoretChromiumBrowserStop(QuillmoretChromiumBrowserRef browser) {
  if (browser) OnMainAsync(browser, [](QuillmoretChromiumBrowser* b) { b->stop(); });
}

bool QuillmoretChromiumBrowserSendDevToolsMessage(QuillmoretChromiumBrowserRef browser, const void* bytes,
                                                  size_t length) {
  if (!browser || !bytes || length == 0) return false;
  // The bytes are copied, so the caller keeps its buffer. The result comes from the main thread,
  // which is why this call waits while navigation does not.
  Ref<NSData> data = CopyBytes(bytes, length);
  return OnMainSync(browser, [&data](QuillmoretChromiumBrowser* b) { return b->sendDevToolsData(data.get()); });
}

// Waits for the main thread, so on return the new callbacks are in place and popups already open
// have been reported. A null state callback stops the reports, and the DevTools callback is
// replaced in the same step.
void QuillmoretChromiumBrowserSetPopupCallbacks(QuillmoretChromiumBrowserRef browser,
                                                QuillmoretChromiumPopupStateCallback stateCallback,
                                                void* stateContext,
                                                QuillmoretChromiumPopupDevToolsCallback devToolsCallback,
                                                void* devToolsContext) {
  if (!browser) return;
  OnMainSync(browser, [&](QuillmoretChromiumBrowser* b) {
    b->setPopupStateCallback(stateCallback, stateContext, devToolsCallback, devToolsContext);
  });
}

bool QuillmoretChromiumBrowserPopupIsReady(QuillmoretChromiumBrowserRef browser, int64_t popupID) {
  if (!browser) return false;
  return OnMainSync(browser, [popupID](QuillmoretChromiumBrowser* b) { return b->isPopupReady(popupID); });
}

// The popup is addressed through its opener's handle plus the identifier from the popup callbacks.
// It has no handle of its own, and an identifier this opener does not know gives false.
bool QuillmoretChromiumBrowserPopupSendDevToolsMessage(QuillmoretChromiumBrowserRef browser, int64_t popupID,
                                                       const void* bytes, size_t length) {
  if (!browser || !bytes || length == 0) return false;
  Ref<NSData> data = CopyBytes(bytes, length);
  return OnMainSync(browser, [&data, popupID](QuillmoretChromiumBrowser* b) {
    return b->sendPopupDevToolsData(data.get(), popupID);
  });
}

bool QuillmoretChromiumBrowserPopupFocus(QuillmoretChromiumBrowserRef browser, int64_t popupID) {
  if (!browser) return false;
  return OnMainSync(browser, [popupID](QuillmoretChromiumBrowser* b) { return b->focusPopup(popupID); });
}

bool QuillmoretChromiumBrowserPopupClose(QuillmoretChromiumBrowserRef browser, int64_t popupID) {
  if (!browser) return false;
  return OnMainSync(browser, [popupID](QuillmoretChromiumBrowser* b) { return b->closePopup(popupID); });
}

// Returns once forceClose has run on the main thread. Closing does not consume the caller's
// reference, so the handle must still be released.
void QuillmoretChromiumBrowserClose(QuillmoretChromiumBrowserRef browser) {
  if (!browser) return;
  // The autorelease pool of the platform has no counterpart here: every
  // reference is dropped where it is taken.
  OnMainSync(browser, [](QuillmoretChromiumBrowser* b) { b->forceClose(); });
}

void QuillmoretChromiumBrowserSetFocusAllowed(QuillmoretChromiumBrowserRef browser, bool allowed) {
  if (browser) OnMainAsync(browser, [allowed](QuillmoretChromiumBrowser* b) { b->setFocusAllowed(allowed); });
}

// Adds a reference and returns the same handle, so it can be used inside an expression. Every call
// needs its own QuillmoretChromiumBrowserRelease; null passes through unchanged.
QuillmoretChromiumBrowserRef QuillmoretChromiumBrowserRetain(QuillmoretChromiumBrowserRef browser) {
  if (browser) AsBrowser(browser)->retain();
  return browser;
}

void QuillmoretChromiumBrowserRelease(QuillmoretChromiumBrowserRef browser) {
  if (!browser) return;
  QuillmoretChromiumBrowser* object = AsBrowser(browser);
  if (!qm::platform::is_main_thread()) {
    // The block's reference is the last one whenever the caller's was not.
    object->retain();
    qm::platform::dispatch_async_main([object] { object->release(); });
  }
  object->release();
}

bool QuillmoretChromiumShutdown(void) { return bridge::Shutdown(); }

// The completion and its context are passed on unchecked, so the rules for when it is called and
// what the result means lie with BeginShutdown.
bool QuillmoretChromiumBeginShutdown(QuillmoretChromiumShutdownCompletion completion, void* context) {
  return bridge::BeginShutdown(completion, context);
}

}  // extern "C"
