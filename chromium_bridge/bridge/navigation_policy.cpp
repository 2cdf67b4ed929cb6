/*
 * Decides what a page may open and where refused URLs go. Main-frame navigations and tab openings
 * share the scheme test of IsAllowedTopLevelURL, and a URL that fails it goes to the external
 * protocol prompt instead of being loaded. A popup is first reserved in g_pending_popups and the
 * live browser count, then given a window, view, delegate and client; a failure after the
 * reservation gives it back through CancelPendingPopup. Authentication challenges are copied and
 * moved to the main thread, where the browser object takes them over.
 */
#include "chromium_bridge/bridge/navigation_policy.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <string>

#include "chromium_bridge/bridge/auth_prompts.h"
#include "chromium_bridge/bridge/bridge_state.h"
#include "chromium_bridge/bridge/external_protocol_prompt.h"
#include "chromium_bridge/bridge/popup_window_delegate.h"
#include "chromium_bridge/bridge/quillmoret_chromium_browser.h"
#include "chromium_bridge/bridge/quillmoret_chromium_popup_client.h"
#include "chromium_bridge/bridge/shutdown.h"
#include "platform/cef/cef_parser.h"
#include "platform/dispatch_queue.h"
#include "platform/ns_view.h"
#include "platform/ns_window.h"

namespace qm::chromium_bridge {
namespace {

using qm::platform::Ref;

constexpr int kMaxPopupsPerOpener = 8;
constexpr double kDefaultPopupWidth = 720;
constexpr double kDefaultPopupHeight = 640;
constexpr double kMinPopupWidth = 320;
constexpr double kMinPopupHeight = 240;
constexpr double kScreenMargin = 32;
constexpr unsigned kPopupWindowStyle = NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                                       NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskResizable;

// Falls back from the main screen to the first listed one, then to a fixed 1280 by 800, so popup
// placement has a rectangle to work with even when no screen is attached.
NSRect VisibleScreenFrame() {
  if (const Ref<NSScreen> main = NSScreen::main_screen()) return main->visible_frame();
  const auto screens = NSScreen::screens();
  if (!screens.empty()) return screens.front()->visible_frame();
  return NSMakeRect(0, 0, 1280, 800);
}

// The requested extent (or the default), at least `minimum` and at most the
// visible extent less the margin (but never below the minimum).
double PopupExtent(int requested, bool set, double fallback, double minimum, double visible) {
  const double wanted = set ? requested : fallback;
  // The inner max keeps the upper bound from dropping under the lower one, which std::clamp does
  // not allow. With 1280 visible and a minimum of 320 the range is 320 to 1248, so 100 gives 320
  // and 2000 gives 1248; with 300 visible both bounds are 320.
  return std::clamp(wanted, minimum, std::max(minimum, visible - kScreenMargin));
}

// `origin` pulled into [low, max(low, low + visible - size)].
double ClampOrigin(double origin, double low, double visible, double size) {
  // With low 0, 1280 visible and a size of 720 the range is 0 to 560, so an origin of 900 becomes
  // 560. A window larger than the visible extent is pinned to low.
  return std::clamp(origin, low, std::max(low, low + visible - size));
}

// Counts reserved popups as well as opened ones, so a page that asks for many at once meets the
// limit before the first exists.
int PopupsOfOpener(int32_t opener_id) {
  int count = 0;
  for (const auto& [opener, popup_id] : g_pending_popups) count += opener == opener_id;
  for (const auto& [popup, opener] : g_popup_openers) count += opener == opener_id;
  return count;
}

// Holds an authentication callback until exactly one task takes it out.
struct AuthCallbackHolder {
  std::mutex mutex;
  CefRefPtr<CefAuthCallback> callback;
  CefRefPtr<CefAuthCallback> take() {
    std::lock_guard lock(mutex);
    return std::move(callback);
  }
};

}  // namespace

// An unparsable URL is refused. Unlike IsAllowedTopLevelURL the list has no file scheme, so a file
// URL may be shown in a tab but not fetched as a download.
bool IsAllowedDownloadURL(const CefString& url) {
  CefURLParts parts;
  if (!CefParseURL(url, parts)) return false;
  std::string scheme = parts.scheme.ToString();
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https" || scheme == "blob" || scheme == "data";
}

bool ShouldBlockTopLevelNavigation(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                   CefRefPtr<CefRequest> request, bool user_gesture) {
  // A missing frame is treated as the main one, so the URL test still applies to it.
  if (frame && !frame->IsMain()) return false;
  if (!request) return true;
  const CefString url = request->GetURL();
  if (IsAllowedTopLevelURL(url)) return false;
  PresentExternalProtocolPrompt(browser, url, user_gesture);
  return true;
}

bool ShouldBlockOpenURL(CefRefPtr<CefBrowser> browser, const CefString& url, bool user_gesture) {
  if (url.empty()) return false;
  if (IsAllowedTopLevelURL(url)) return false;
  PresentExternalProtocolPrompt(browser, url, user_gesture);
  return true;
}

bool ConfigurePopup(QuillmoretChromiumBrowser* browser_object, CefRefPtr<CefBrowser> opener, int popup_id,
                    const CefString& target_url, bool user_gesture, const CefPopupFeatures& features,
                    CefWindowInfo& window_info, CefRefPtr<CefClient>& client, bool* no_javascript_access) {
  if (!browser_object || g_termination_started || !opener) return true;
  if (!target_url.empty() && !IsAllowedTopLevelURL(target_url)) {
    PresentExternalProtocolPrompt(opener, target_url, user_gesture);
    return true;
  }
  const std::pair<int32_t, int> key{opener->GetIdentifier(), popup_id};
  if (key.first < 1 || key.second < 1 || g_pending_popups.contains(key)) return true;
  if (g_live_browser_count.load(std::memory_order_acquire) >= kMaxLiveBrowsers) return true;
  if (PopupsOfOpener(key.first) >= kMaxPopupsPerOpener) return true;
  // The reservation comes before the window is built, so the limits above count this popup at
  // once. From here on, an early return must call CancelPendingPopup first, or the live count
  // stays one too high.
  g_pending_popups.insert(key);
  g_live_browser_count.fetch_add(1, std::memory_order_acq_rel);

  const NSRect visible = VisibleScreenFrame();
  const double width = PopupExtent(features.width, features.widthSet, kDefaultPopupWidth, kMinPopupWidth,
                                   visible.size.width);
  const double height = PopupExtent(features.height, features.heightSet, kDefaultPopupHeight, kMinPopupHeight,
                                    visible.size.height);
  const Ref<NSWindow> window = Ref<NSWindow>::adopt(
      NSWindow::create(NSMakeRect(0, 0, width, height), kPopupWindowStyle, NSBackingStoreBuffered, false));
  if (!window) {
    CancelPendingPopup(key);
    return true;
  }
  // The Ref owns the window; a window that released itself on close would drop a reference this
  // code still holds.
  window->set_released_when_closed(false);
  const Ref<NSView> view = Ref<NSView>::adopt(NSView::create(NSMakeRect(0, 0, width, height)));
  if (!view) {
    window->close();
    CancelPendingPopup(key);
    return true;
  }
  view->set_autoresizing_mask(NSViewWidthSizable | NSViewHeightSizable);
  window->set_content_view(view.get());
  window->center();

  NSRect frame = window->frame();
  const double x = features.xSet ? features.x : frame.origin.x;
  const double y = features.ySet ? features.y : frame.origin.y;
  // The clamp uses the outer frame, title bar included, not the content size computed above, and
  // applies to centred positions as well as requested ones.
  frame.origin.x = ClampOrigin(x, visible.origin.x, visible.size.width, frame.size.width);
  frame.origin.y = ClampOrigin(y, visible.origin.y, visible.size.height, frame.size.height);
  window->set_frame(frame, false);

  const Ref<QuillmoretChromiumPopupWindowDelegate> delegate =
      Ref<QuillmoretChromiumPopupWindowDelegate>::adopt(QuillmoretChromiumPopupWindowDelegate::create());
  if (!delegate) {
    window->set_content_view(nullptr);
    window->close();
    CancelPendingPopup(key);
    return true;
  }
  window->set_delegate(delegate.get());

  window_info.parent_view = view.get();
  window_info.bounds = CefRect{0, 0, static_cast<int>(width), static_cast<int>(height)};
  window_info.hidden = 0;
  window_info.runtime_style = CEF_RUNTIME_STYLE_ALLOY;
  client = new QuillmoretChromiumPopupClient(browser_object, key, window.get(), view.get(), delegate.get());
  // The popup keeps script access to its opener.
  if (no_javascript_access) *no_javascript_access = false;
  return false;
}

void CancelPendingPopup(std::pair<int32_t, int> key) {
  // Erasing first lets the count drop once per reservation, however often the same key is
  // cancelled.
  if (g_pending_popups.erase(key) == 0) return;
  g_live_browser_count.fetch_sub(1, std::memory_order_acq_rel);
  MaybeCompleteTermination();
}

bool DispatchAuthRequestToMain(const qm::platform::Weak<QuillmoretChromiumBrowser>& browser_object,
                               CefRefPtr<CefBrowser> browser, const CefString& origin_url, bool is_proxy,
                               const CefString& host, int port, const CefString& realm, const CefString& scheme,
                               CefRefPtr<CefAuthCallback> callback) {
  if (!callback) return false;
  const int32_t browser_id = browser ? browser->GetIdentifier() : 0;
  // Read as the challenge arrives, before the hop, so the main thread receives the epoch of that
  // moment and not a later one.
  const uint64_t epoch = CurrentAuthEpoch(browser_id);
  auto holder = std::make_shared<AuthCallbackHolder>();
  holder->callback = std::move(callback);
  // Owned copies of the text, because the CefString references belong to the engine's call, which
  // may have returned by the time the task runs.
  struct Challenge {
    std::string origin_url, host, realm, scheme;
    bool is_proxy;
    int port;
    int32_t browser_id;
    uint64_t epoch;
  } challenge{origin_url.ToString(), host.ToString(), realm.ToString(), scheme.ToString(), is_proxy, port, browser_id,
              epoch};
  qm::platform::dispatch_async_main([browser_object, holder, challenge] {
    CefRefPtr<CefAuthCallback> taken = holder->take();
    if (!taken) return;
    const Ref<QuillmoretChromiumBrowser> object = browser_object.load();
    if (!object) {
      // The callback is still completed when the browser object has gone, so the engine is not
      // left waiting for an answer.
      CompleteAuthRequest(std::move(taken), false, {}, {});
      return;
    }
    object->requestAuthForBrowserID(challenge.browser_id, challenge.epoch, challenge.origin_url, challenge.is_proxy,
                                    challenge.host, challenge.port, challenge.realm, challenge.scheme,
                                    std::move(taken));
  });
  return true;
}

}  // namespace qm::chromium_bridge
