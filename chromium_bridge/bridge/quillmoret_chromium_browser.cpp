/*
 * Runs one embedded browser from creation to close and reports its state to C callbacks. Creation
 * is asynchronous: initWithURL binds the profile's request context and asks for a browser on
 * about:blank, while a URL and DevTools messages that arrive meanwhile are kept. browserCreated
 * attaches the browser once the profile's credential policy is known, or parks it until
 * profileContextInitialized; attachBrowser then sends what was kept. Request contexts and the live
 * browser count are shared between browser objects. Once _closeRequested is set, navigation and
 * DevTools sends are refused, and browserWillClose undoes the registrations and the count.
 */
#include "chromium_bridge/bridge/quillmoret_chromium_browser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <utility>

#include "chromium_bridge/bridge/bridge_state.h"
#include "chromium_bridge/bridge/devtools_method_scanner.h"
#include "chromium_bridge/bridge/external_protocol_prompt.h"
#include "chromium_bridge/bridge/last_error.h"
#include "chromium_bridge/bridge/popups.h"
#include "chromium_bridge/bridge/quillmoret_chromium_client.h"
#include "chromium_bridge/bridge/shutdown.h"
#include "chromium_bridge/runtime/quillmoret_chromium_runtime.h"
#include "platform/cef/cef_parser.h"
#include "platform/ns_window.h"
#include "platform/sha256.h"

namespace qm::chromium_bridge {
namespace {

using qm::platform::Ref;

constexpr const char* kAboutBlank = "about:blank";
constexpr char kPageEnable[] = "{\"id\":-1,\"method\":\"Page.enable\"}";
constexpr const char* kNoContext = "CEF could not create a persistent request context.";
constexpr const char* kCreationRefused = "CEF rejected the asynchronous browser creation request.";
constexpr const char* kNoCredentialPolicy =
    "Chromium profile initialized without the required credential-persistence policy.";
constexpr int kDirectoryOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A directory of this user, opened without following a link, with exactly
// the permission bits 0700 (`narrow`: after narrowing them to that).
bool is_private_directory(int fd, bool narrow) {
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  // The mask covers the set-id and sticky bits too. With narrow set, 0755 is changed to 0700,
  // while 0775 is refused for its group write bit.
  if ((st.st_mode & 07777) == 0700) return true;
  // A folder others can write into may hold what they placed there: it is
  // refused rather than taken over.
  if (!narrow || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || fchmod(fd, 0700) != 0) return false;
  // Read again after fchmod, because some file systems report success without changing the mode.
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == 0700;
}

// The profile's folder under the cache root, made 0700 when missing and
// checked through a no-follow descriptor; empty when it is not usable.
std::string PrepareProfileFolder(const std::string& cache_root, const std::string& identity) {
  if (cache_root.empty()) return "";
  const int root = open(cache_root.c_str(), kDirectoryOpen);
  if (root < 0) return "";
  // A folder that already exists is accepted here and goes through the same check below as a new
  // one. Working relative to root keeps both calls on the directory already opened, even if its
  // path is renamed meanwhile.
  if (mkdirat(root, identity.c_str(), 0700) != 0 && errno != EEXIST) {
    close(root);
    return "";
  }
  const int folder = openat(root, identity.c_str(), kDirectoryOpen);
  close(root);
  if (folder < 0) return "";
  const bool usable = is_private_directory(folder, true);
  close(folder);
  return usable ? cache_root + "/" + identity : "";
}

// Every browser object of the profile that waits for its request context.
void ResumeBrowsersOfProfile(const std::string& identity) {
  if (!g_browsers) return;
  for (const Ref<QuillmoretChromiumBrowser>& browser : g_browsers->all_objects()) {
    if (browser->profileIdentity() == identity) browser->profileContextInitialized();
  }
}

}  // namespace

// A null or empty id gives the same folder as the id "default". Hashing keeps slashes and dots in
// the id out of the folder name.
std::string ProfileDirectoryIdentity(const char* profile_id) {
  const std::string_view identifier = profile_id && *profile_id ? std::string_view(profile_id) : "default";
  return "profile-" + qm::platform::sha256_hex(identifier);
}

bool IsAllowedTopLevelURL(const CefString& url) {
  static const CefString* const about_blank = new CefString(kAboutBlank);  // compared without a conversion
  if (url == *about_blank) return true;
  CefURLParts parts;
  if (!CefParseURL(url, parts)) return false;
  const std::string scheme = lower(parts.scheme.ToString());
  return scheme == "http" || scheme == "https" || scheme == "blob" || scheme == "data" || scheme == "file";
}

bool ChromiumRuntimeIsLive() {
  return !g_shutdown_completed && QuillmoretChromiumRuntime::sharedRuntime().isInitialized();
}

void EnablePageObservation(CefRefPtr<CefBrowser> browser) {
  // The length leaves out the array's closing null byte, which is not part of the JSON.
  if (browser) browser->GetHost()->SendDevToolsMessage(kPageEnable, sizeof kPageEnable - 1);
}

Ref<QuillmoretChromiumBrowser> QuillmoretChromiumBrowser::create(const char* url, const char* profile_id,
                                                                  QuillmoretChromiumStateCallback stateCallback,
                                                                  void* stateContext,
                                                                  QuillmoretChromiumDevToolsCallback devToolsCallback,
                                                                  void* devToolsContext) {
  Ref<QuillmoretChromiumBrowser> browser = Ref<QuillmoretChromiumBrowser>::adopt(new QuillmoretChromiumBrowser);
  if (!browser->initWithURL(url, profile_id, stateCallback, stateContext, devToolsCallback, devToolsContext)) {
    return nullptr;
  }
  return browser;
}

bool QuillmoretChromiumBrowser::initWithURL(const char* url, const char* profile_id,
                                            QuillmoretChromiumStateCallback stateCallback, void* stateContext,
                                            QuillmoretChromiumDevToolsCallback devToolsCallback,
                                            void* devToolsContext) {
  _stateCallback = stateCallback;
  _stateContext = stateContext;
  _devtoolsCallback = devToolsCallback;
  _devtoolsContext = devToolsContext;
  // Observed weakly: the object stops observing when it goes.
  qm::platform::Weak<QuillmoretChromiumBrowser> weak(this);
  for (const char* name : {NSWindowDidBecomeKeyNotification, NSWindowDidResignKeyNotification}) {
    _windowObservers.push_back(qm::platform::NotificationCenter::default_center().add_observer(
        name, nullptr, [weak](const qm::platform::Notification& notification) {
          if (Ref<QuillmoretChromiumBrowser> browser = weak.load()) browser->popupWindowFocusChanged(notification);
        }));
  }

  // A URL that is not valid UTF-8 has no text form: it counts as none.
  const Ref<NSString> text = url ? Ref<NSString>::adopt(NSString::create(url)) : nullptr;
  const std::string requested = text ? text->utf8() : kAboutBlank;
  _url = !requested.empty() && IsAllowedTopLevelURL(requested) ? requested : kAboutBlank;
  _title = "New Tab";
  _progress = 0;

  _containerView = Ref<NSView>::adopt(NSView::create(NSMakeRect(0, 0, 800, 600)));
  _containerView->set_autoresizing_mask(NSViewWidthSizable | NSViewHeightSizable);
  _containerView->set_wants_layer(true);
  _cefHostView = Ref<NSView>::adopt(NSView::create(_containerView->bounds()));
  _cefHostView->set_autoresizing_mask(NSViewWidthSizable | NSViewHeightSizable);
  _containerView->add_subview(_cefHostView.get());

  _profileIdentity = ProfileDirectoryIdentity(profile_id);
  // The identity must be set first, since bindRequestContext looks up the shared context by it.
  if (!bindRequestContext(profile_id)) {
    SetLastError(kNoContext);
    return false;
  }

  _client = new QuillmoretChromiumClient(this);
  CefWindowInfo window_info;
  window_info.parent_view = _cefHostView.get();
  const NSSize size = _containerView->bounds().size;
  window_info.bounds = CefRect{0, 0, static_cast<int>(size.width), static_cast<int>(size.height)};
  window_info.hidden = 0;
  window_info.runtime_style = CEF_RUNTIME_STYLE_ALLOY;
  CefBrowserSettings settings;
  // The browser always starts on about:blank; the real URL loads once the
  // browser exists and its DevTools channel is watched.
  if (_url != kAboutBlank) _pendingURL = _url;
  // True means the request was accepted, not that a browser exists; the browser arrives later
  // through browserCreated. A refusal has no count to give back, as the live count is raised after
  // this test.
  if (!CefBrowserHost::CreateBrowser(window_info, _client.get(), kAboutBlank, settings, nullptr, _requestContext)) {
    SetLastError(kCreationRefused);
    _client = nullptr;
    return false;
  }
  _countedAsLive = true;
  g_live_browser_count.fetch_add(1, std::memory_order_acq_rel);
  EnsureBrowserTable();
  g_browsers->add(this);
  emitState();
  return true;
}

bool QuillmoretChromiumBrowser::bindRequestContext(const char* profile_id) {
  // Browsers with the same identity share one context, and so its cookies and storage; the
  // settings chosen for the first one stand for those that follow.
  if (const auto found = g_request_contexts.find(_profileIdentity); found != g_request_contexts.end()) {
    _requestContextHandler = found->second.handler;
    _requestContext = found->second.request_context;
    return _requestContext.get() != nullptr;
  }
  CefRequestContextSettings settings;
  const std::string identifier = profile_id ? profile_id : "";
  // The ids private and private-7 stay in memory, but privateer does not match and gets a folder.
  // Without a cache path CEF keeps the profile's data in memory.
  const bool in_memory = g_profiles_are_ephemeral || identifier == "private" || identifier.starts_with("private-");
  if (!in_memory) {
    const std::string folder = PrepareProfileFolder(g_cache_root, _profileIdentity);
    if (folder.empty()) return false;
    settings.cache_path = folder;
    settings.persist_session_cookies = 1;
  }
  const std::string identity = _profileIdentity;
  // The callback captures the identity text and not this object, because the handler is kept in
  // g_request_contexts and can outlive the browser that created it.
  CefRefPtr<QuillmoretChromiumRequestContextHandler> handler =
      new QuillmoretChromiumRequestContextHandler([identity] { ResumeBrowsersOfProfile(identity); });
  CefRefPtr<CefRequestContext> context = CefRequestContext::CreateContext(settings, handler.get());
  if (!context) return false;
  g_request_contexts[_profileIdentity] = ProfileRequestContext{context, handler};
  _requestContextHandler = handler;
  _requestContext = context;
  return true;
}

QuillmoretChromiumBrowser::QuillmoretChromiumBrowser() = default;

QuillmoretChromiumBrowser::~QuillmoretChromiumBrowser() {
  // The observers hold a weak reference, so they do not keep this object alive; their
  // registrations still have to be removed by token.
  for (const uint64_t token : _windowObservers) qm::platform::NotificationCenter::default_center().remove_observer(token);
}

bool QuillmoretChromiumBrowser::isReady() {
  return !_closeRequested && _browser && _devtoolsRegistration && ChromiumRuntimeIsLive();
}

void QuillmoretChromiumBrowser::browserCreated(CefRefPtr<CefBrowser> browser) {
  if (!browser) return;
  // The close was asked while creation was still under way, when there was no browser to close, so
  // it is carried out now.
  if (_closeRequested) {
    CloseBrowserAfterCreation(browser);
    return;
  }
  // A missing handler counts as -1, so a browser without a known credential policy is refused
  // rather than attached.
  const int32_t status = _requestContextHandler ? _requestContextHandler->credential_policy_status() : -1;
  if (status == -1) {
    refuseBrowser(browser);
    return;
  }
  if (status == 0) {
    // The profile's context has not reported yet: the browser waits,
    // counted live and loading nothing, until it does.
    _waitingBrowser = browser;
    // _browser stays null meanwhile, so navigateToString and sendDevToolsData go on keeping their
    // input for later. browserWillClose removes the table entry.
    g_created_browsers[browser->GetIdentifier()] = browser;
    return;
  }
  attachBrowser(browser);
}

void QuillmoretChromiumBrowser::profileContextInitialized() {
  // If the context reports before the browser exists, nothing waits here and the call ends;
  // browserCreated then finds the settled status itself.
  CefRefPtr<CefBrowser> browser = std::move(_waitingBrowser);
  if (!browser) return;
  if (_closeRequested) {
    CloseBrowserAfterCreation(browser);
  } else if (_requestContextHandler->credential_policy_status() == 1) {
    attachBrowser(browser);
  } else {
    refuseBrowser(browser);
  }
}

void QuillmoretChromiumBrowser::refuseBrowser(CefRefPtr<CefBrowser> browser) {
  SetLastError(kNoCredentialPolicy);
  _pendingURL.clear();
  _closeRequested = true;
  CloseBrowserAfterCreation(browser);
}

void QuillmoretChromiumBrowser::attachBrowser(CefRefPtr<CefBrowser> browser) {
  _browser = browser;
  g_created_browsers[browser->GetIdentifier()] = browser;
  CefRefPtr<CefBrowserHost> host = browser->GetHost();
  if (NSView* view = host->GetWindowHandle(); view && _cefHostView) {
    // The host view may have been resized since the browser was requested at 800 by 600, so the
    // engine's view is fitted to its present bounds.
    view->set_frame(_cefHostView->bounds());
    view->set_autoresizing_mask(NSViewWidthSizable | NSViewHeightSizable);
  }
  // The observer is registered before messages go out, so the replies to Page.enable and to the
  // queued messages are not missed. The URL is loaded last, so its page events are observed from
  // the start.
  _devtoolsRegistration = host->AddDevToolsMessageObserver(_client.get());
  EnablePageObservation(browser);
  std::vector<Ref<NSData>> queued = std::move(_pendingDevToolsMessages);
  _pendingDevToolsMessages.clear();
  for (const Ref<NSData>& message : queued) host->SendDevToolsMessage(message->bytes().data(), message->length());
  if (!_pendingURL.empty()) {
    // The exchange empties _pendingURL before the call. Since _browser is already set,
    // navigateToString loads the URL now instead of storing it again.
    const Ref<NSString> url = Ref<NSString>::adopt(NSString::create(std::exchange(_pendingURL, std::string())));
    navigateToString(url.get());
  }
}

void QuillmoretChromiumBrowser::browserReadyToClose() {
  Ref<NSView> view = std::move(_cefHostView);
  if (!view) return;
  view->set_subviews({});
  view->remove_from_superview_without_needing_display();
}

void QuillmoretChromiumBrowser::browserWillClose(CefRefPtr<CefBrowser> browser) {
  if (!browser) return;
  const int32_t identifier = browser->GetIdentifier();
  // These records are keyed by the browser identifier, so they are cleared for a refused or parked
  // browser as well as for an attached one.
  RetireDownloadCapture(_profileIdentity, identifier);
  CancelExternalProtocolPromptForBrowser(identifier);
  cancelAuthRequestsForBrowserID(identifier);
  cancelPermissionRequestsForBrowserID(identifier);
  CancelPendingPopupsForOpener(identifier);
  g_created_browsers.erase(identifier);
  if (_browser && _browser->IsSame(browser)) {
    _devtoolsRegistration = nullptr;
    _browser = nullptr;
  }
  if (_waitingBrowser && _waitingBrowser->IsSame(browser)) _waitingBrowser = nullptr;
  // The flag limits the decrement to one per object, however many times a close is reported.
  if (_countedAsLive) {
    _countedAsLive = false;
    g_live_browser_count.fetch_sub(1, std::memory_order_acq_rel);
  }
  if (g_browsers) g_browsers->remove(this);
  MaybeCompleteTermination();
}

void QuillmoretChromiumBrowser::addressChanged(const CefString& url, CefRefPtr<CefFrame> frame) {
  if (!frame || !frame->IsMain()) return;
  if (_browser) {
    // The page that raised these requests may have been left, and a late answer would then apply
    // to another page.
    cancelPermissionRequestsForBrowserID(_browser->GetIdentifier());
    CancelExternalProtocolPromptForBrowser(_browser->GetIdentifier());
  }
  _url = url.ToString();
  emitState();
}

void QuillmoretChromiumBrowser::titleChanged(const CefString& title) {
  if (title.empty()) return;
  _title = title.ToString();
  emitState();
}

void QuillmoretChromiumBrowser::loadingChanged(bool isLoading, bool canGoBack, bool canGoForward) {
  _isLoading = isLoading;
  _canGoBack = canGoBack;
  _canGoForward = canGoForward;
  // Set here because the last progress report may be below 1, which would leave a finished load
  // looking partial.
  if (!isLoading) _progress = 1.0;
  emitState();
}

void QuillmoretChromiumBrowser::progressChanged(double progress) {
  // NaN is handled apart because std::clamp would pass it through; 1.2 becomes 1 and -0.5 becomes
  // 0.
  _progress = std::isnan(progress) ? 0.0 : std::clamp(progress, 0.0, 1.0);
  emitState();
}

void QuillmoretChromiumBrowser::emitState() {
  // closeBrowsers clears the callback, so state changes during the close end here. Both text
  // pointers refer to this object's own strings, which a later state change may replace.
  if (_stateCallback) {
    _stateCallback(_stateContext, _url.c_str(), _title.c_str(), _isLoading, _canGoBack, _canGoForward, _progress);
  }
}

void QuillmoretChromiumBrowser::navigateToString(const NSString* url) {
  if (_closeRequested || !url || url->utf8().empty() || !ChromiumRuntimeIsLive() || !IsAllowedTopLevelURL(url->utf8())) {
    return;
  }
  // Reported at once, before the engine confirms it; addressChanged later replaces it with the
  // address the main frame reports.
  _url = url->utf8();
  _progress = 0;
  if (_browser) {
    cancelAuthRequestsForBrowserID(_browser->GetIdentifier());
    cancelPermissionRequestsForBrowserID(_browser->GetIdentifier());
    _browser->GetMainFrame()->LoadURL(_url);
  } else {
    // One slot, not a queue: of two navigations before the browser is attached, the second alone
    // is loaded.
    _pendingURL = _url;
  }
  emitState();
}

// History, reload and stop need a browser and a live runtime, and are
// ignored once a close was asked, like every other operation.
bool QuillmoretChromiumBrowser::acceptsBrowserWork() const {
  return _browser && !_closeRequested && ChromiumRuntimeIsLive();
}

void QuillmoretChromiumBrowser::goBack() {
  if (acceptsBrowserWork() && _browser->CanGoBack()) _browser->GoBack();
}

void QuillmoretChromiumBrowser::goForward() {
  if (acceptsBrowserWork() && _browser->CanGoForward()) _browser->GoForward();
}

void QuillmoretChromiumBrowser::reload() {
  if (acceptsBrowserWork()) _browser->Reload();
}

void QuillmoretChromiumBrowser::stop() {
  if (acceptsBrowserWork()) _browser->StopLoad();
}

bool QuillmoretChromiumBrowser::sendDevToolsData(const NSData* data) {
  if (_closeRequested || !data || data->length() == 0 || !ChromiumRuntimeIsLive()) return false;
  bool intercepted = false;
  // Interception comes before the queue, so a message handled there is neither sent nor queued
  // here, and its own result is returned.
  const bool answer = interceptOutgoingDevToolsData(data, _browser, &intercepted);
  if (intercepted) return answer;
  if (_browser) return _browser->GetHost()->SendDevToolsMessage(data->bytes().data(), data->length());
  // The bytes are copied because the message may wait long past this call. True here means queued,
  // not sent; attachBrowser sends the queue in order.
  _pendingDevToolsMessages.push_back(Ref<NSData>::adopt(NSData::create(data->bytes().data(), data->length())));
  return true;
}

void QuillmoretChromiumBrowser::receivedDevToolsMessage(CefRefPtr<CefBrowser> browser, const void* message,
                                                        size_t size) {
  if (!browser || !message || size == 0) return;
  // The scan reads the raw bytes, so a copy is made just for messages it picks out. The callback
  // below gets the message either way, through the engine's own pointer.
  if (ShouldInspectIncomingDevToolsMessage(message, size)) {
    const Ref<NSData> copy = Ref<NSData>::adopt(NSData::create(message, size));
    observeIncomingDevToolsData(copy.get(), browser);
  }
  if (_devtoolsCallback) _devtoolsCallback(_devtoolsContext, message, size);
}

void QuillmoretChromiumBrowser::close() {
  // A second polite close does nothing, while forceClose has no such test and can follow a polite
  // close that has not finished.
  if (_closeRequested) return;
  closeBrowsers(false);
}

void QuillmoretChromiumBrowser::forceClose() { closeBrowsers(true); }

void QuillmoretChromiumBrowser::closeBrowsers(bool force) {
  const bool live = ChromiumRuntimeIsLive();
  // Set even when the runtime is not live or no browser exists yet; browserCreated reads it and
  // closes a browser that arrives late.
  _closeRequested = true;
  if (!live) return;
  // Callbacks are dropped before the engine is asked to close, so events raised by the closing do
  // not reach a context the caller may already have freed.
  _stateCallback = nullptr;
  _stateContext = nullptr;
  _devtoolsCallback = nullptr;
  _devtoolsContext = nullptr;
  _popupStateCallback = nullptr;
  _popupStateContext = nullptr;
  _popupDevToolsCallback = nullptr;
  _popupDevToolsContext = nullptr;
  if (!force) _pendingURL.clear();
  _pendingDevToolsMessages.clear();
  std::vector<int32_t> identifiers;
  if (_browser) identifiers.push_back(_browser->GetIdentifier());
  for (const auto& [identifier, popup] : _popupBrowsers) identifiers.push_back(identifier);
  for (const int32_t identifier : identifiers) {
    RetireDownloadCapture(_profileIdentity, identifier);
    CancelExternalProtocolPromptForBrowser(identifier);
  }
  _devtoolsRegistration = nullptr;
  cancelAllPermissionRequests();
  cancelAllAuthRequests();
  // Collected first and held by reference, because CloseBrowser can lead to browserWillClose,
  // which clears _browser. Popups go before the main browser.
  std::vector<CefRefPtr<CefBrowser>> closing;
  for (const auto& [identifier, popup] : _popupBrowsers) {
    if (popup.browser) closing.push_back(popup.browser);
  }
  if (_browser) closing.push_back(_browser);
  // A browser still waiting for its profile closes with the object.
  if (CefRefPtr<CefBrowser> waiting = std::move(_waitingBrowser)) closing.push_back(waiting);
  for (const CefRefPtr<CefBrowser>& browser : closing) {
    // Loading is stopped first. Without force the page's beforeunload handlers may still run and
    // delay the close; with it they are skipped.
    browser->StopLoad();
    browser->GetHost()->CloseBrowser(force);
  }
}

}  // namespace qm::chromium_bridge
