/* The C interface of the Chromium bridge, the library the host app loads to
 * show and drive embedded browsers.
 *
 * Thread rules: "main" functions work only on the main thread and fail at
 * once elsewhere; browser functions may be called from any thread and are
 * carried to the main thread (synchronously when they return a value, and
 * for close and the popup calls; asynchronously for navigation, history,
 * reload, stop and focus permission); the rest run on the calling thread.
 * A NULL browser handle makes every browser function return at once.
 *
 * The last error is kept per thread: read it right after a failing call of
 * a function that sets it, on the same thread. */
#ifndef QUILLMORET_CHROMIUM_BRIDGE_H
#define QUILLMORET_CHROMIUM_BRIDGE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __OBJC__
@class NSString;
@class NSView;
#else
typedef struct NSString NSString;
typedef struct NSView NSView;
#endif

#define QUILLMORET_CHROMIUM_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* An opaque, reference-counted browser; every handle the host holds is one
 * reference. */
typedef void *QuillmoretChromiumBrowserRef;

/* All callbacks run on the main thread; texts and bytes are valid only
 * during the call. */
typedef void (*QuillmoretChromiumStateCallback)(void *context, const char *url, const char *title, bool isLoading,
                                                bool canGoBack, bool canGoForward, double progress);
/* One raw DevTools protocol message: JSON text without a terminating NUL. */
typedef void (*QuillmoretChromiumDevToolsCallback)(void *context, const void *bytes, size_t length);
/* event: 1 opened, 2 changed, 3 closed. */
typedef void (*QuillmoretChromiumPopupStateCallback)(void *context, int64_t popupID, int64_t event, const char *url,
                                                     const char *title, bool isLoading, bool isKeyWindow);
typedef void (*QuillmoretChromiumPopupDevToolsCallback)(void *context, int64_t popupID, const void *bytes,
                                                        size_t length);
typedef void (*QuillmoretChromiumShutdownCompletion)(void *context, bool success);

/* "ai.quillmoret.chromium.runtime", the error domain of the runtime. */
QUILLMORET_CHROMIUM_EXPORT extern NSString *const QuillmoretChromiumRuntimeErrorDomain;
/* "Quillmoret.dev", the default keychain service name. */
QUILLMORET_CHROMIUM_EXPORT extern NSString *const QuillmoretChromiumSafeStorageService;

/* any: 1002. */
QUILLMORET_CHROMIUM_EXPORT int32_t QuillmoretChromiumBridgeABIVersion(void);
/* any: starts the keychain probe once per process. */
QUILLMORET_CHROMIUM_EXPORT void QuillmoretChromiumBeginSafeStoragePreparation(void);
/* any: prepares the keychain key in this process; 0 usable, 1 not. A host
 * started with the single argument "--prepare-chromium-safe-storage" calls
 * this and exits with the value. */
QUILLMORET_CHROMIUM_EXPORT int32_t QuillmoretChromiumPrepareSafeStorageForStartup(void);
/* any: the keychain service name in use (not retained for the caller). */
QUILLMORET_CHROMIUM_EXPORT NSString *QuillmoretChromiumResolvedSafeStorageService(void);
/* main, before the application object exists: loads the framework. */
QUILLMORET_CHROMIUM_EXPORT bool QuillmoretChromiumLoadFrameworkBeforeMain(void);
/* main, before the application object exists: installs the application
 * class the engine needs. */
QUILLMORET_CHROMIUM_EXPORT bool QuillmoretChromiumInstallApplication(void);
/* main: 1 ready with persistent storage, 3 ready with session-only storage,
 * 2 another process owns the profile, 0 any other failure. */
QUILLMORET_CHROMIUM_EXPORT int32_t QuillmoretChromiumInitialize(const char *cacheRoot);
/* any. */
QUILLMORET_CHROMIUM_EXPORT bool QuillmoretChromiumIsInitialized(void);
/* any: the calling thread's last error, "" when none. */
QUILLMORET_CHROMIUM_EXPORT const char *QuillmoretChromiumLastError(void);

/* main: a new browser with one reference for the caller, or NULL. A NULL url
 * opens "about:blank". */
QUILLMORET_CHROMIUM_EXPORT QuillmoretChromiumBrowserRef QuillmoretChromiumBrowserCreate(
    const char *url, const char *profileID, QuillmoretChromiumStateCallback stateCallback, void *stateContext,
    QuillmoretChromiumDevToolsCallback devToolsCallback, void *devToolsContext);
/* any: the container view with one reference for the caller. */
QUILLMORET_CHROMIUM_EXPORT NSView *QuillmoretChromiumBrowserCopyView(QuillmoretChromiumBrowserRef browser);
QUILLMORET_CHROMIUM_EXPORT bool QuillmoretChromiumBrowserIsReady(QuillmoretChromiumBrowserRef browser);
QUILLMORET_CHROMIUM_EXPORT void QuillmoretChromiumBrowserNavigate(QuillmoretChromiumBrowserRef browser,
                                                                  const char *url);
QUILLMORET_CHROMIUM_EXPORT void QuillmoretChromiumBrowserGoBack(QuillmoretChromiumBrowserRef browser);
QUILLMORET_CHROMIUM_EXPORT void QuillmoretChromiumBrowserGoForward(QuillmoretChromiumBrowserRef browser);
QUILLMORET_CHROMIUM_EXPORT void QuillmoretChromiumBrowserReload(QuillmoretChromiumBrowserRef browser);
QUILLMORET_CHROMIUM_EXPORT void QuillmoretChromiumBrowserStop(QuillmoretChromiumBrowserRef browser);
QUILLMORET_CHROMIUM_EXPORT bool QuillmoretChromiumBrowserSendDevToolsMessage(QuillmoretChromiumBrowserRef browser,
                                                                             const void *bytes, size_t length);
QUILLMORET_CHROMIUM_EXPORT void QuillmoretChromiumBrowserSetPopupCallbacks(
    QuillmoretChromiumBrowserRef browser, QuillmoretChromiumPopupStateCallback stateCallback, void *stateContext,
    QuillmoretChromiumPopupDevToolsCallback devToolsCallback, void *devToolsContext);
QUILLMORET_CHROMIUM_EXPORT bool QuillmoretChromiumBrowserPopupIsReady(QuillmoretChromiumBrowserRef browser,
                                                                      int64_t popupID);
QUILLMORET_CHROMIUM_EXPORT bool QuillmoretChromiumBrowserPopupSendDevToolsMessage(
    QuillmoretChromiumBrowserRef browser, int64_t popupID, const void *bytes, size_t length);
QUILLMORET_CHROMIUM_EXPORT bool QuillmoretChromiumBrowserPopupFocus(QuillmoretChromiumBrowserRef browser,
                                                                    int64_t popupID);
QUILLMORET_CHROMIUM_EXPORT bool QuillmoretChromiumBrowserPopupClose(QuillmoretChromiumBrowserRef browser,
                                                                    int64_t popupID);
QUILLMORET_CHROMIUM_EXPORT void QuillmoretChromiumBrowserClose(QuillmoretChromiumBrowserRef browser);
QUILLMORET_CHROMIUM_EXPORT void QuillmoretChromiumBrowserSetFocusAllowed(QuillmoretChromiumBrowserRef browser,
                                                                         bool allowed);
/* any: adds a reference; returns the same handle. */
QUILLMORET_CHROMIUM_EXPORT QuillmoretChromiumBrowserRef QuillmoretChromiumBrowserRetain(
    QuillmoretChromiumBrowserRef browser);
/* any: drops a reference; the last one always goes on the main thread. */
QUILLMORET_CHROMIUM_EXPORT void QuillmoretChromiumBrowserRelease(QuillmoretChromiumBrowserRef browser);

/* main: synchronous shutdown, refused while any browser is live. */
QUILLMORET_CHROMIUM_EXPORT bool QuillmoretChromiumShutdown(void);
/* main: closes every browser and shuts down once the last is gone; the
 * completion (may be NULL) runs once on the main thread. */
QUILLMORET_CHROMIUM_EXPORT bool QuillmoretChromiumBeginShutdown(QuillmoretChromiumShutdownCompletion completion,
                                                                void *context);

#ifdef __cplusplus
}
#endif

#endif
