// Website permission requests: media access (camera, microphone, screen
// capture) and the engine's permission prompts. Each one the bridge can
// show safely waits in the browser object's queue for a warning sheet on
// its browser's window, one sheet at a time; anything else is refused at
// once. Every request is answered exactly once, except a prompt the engine
// dismisses itself, which is not answered at all.
#include <cctype>
#include <string>

#include "chromium_bridge/bridge/bridge_state.h"
#include "chromium_bridge/bridge/popups.h"
#include "chromium_bridge/bridge/permission_prompts.h"
#include "chromium_bridge/bridge/quillmoret_chromium_browser.h"
#include "platform/application.h"
#include "platform/dispatch_queue.h"
#include "platform/ns_url_components.h"

namespace qm::chromium_bridge {
namespace {

using qm::platform::Ref;
using qm::platform::Weak;

// Turns permission requests into sheets and their answers back into engine callbacks. The two
// request methods check the origin and the permission bits, then hand a PendingPermissionRequest
// to queuePermissionRequest, which files it under a fresh token. presentNextPermissionRequest
// shows one request and records its token in _activePermissionToken; the sheet's button leads to
// resolvePermissionRequest, while navigation, closing and engine dismissal remove requests by
// other routes. Each route takes the request out of the queue before answering it or ending its
// sheet, so a late sheet response finds no token and does nothing. The next request is then
// presented from a later main-queue turn.
constexpr size_t kMaxPermissionRequestsPerBrowser = 4;
constexpr size_t kMaxPermissionRequests = 16;

// The position in the array is the bit number, so the order must follow the engine's media
// permission bits. Inserting a name in the middle would make the sheet describe the wrong device.
constexpr const char* kMediaPermissionNames[] = {"microphone", "camera", "system audio capture",
                                                 "screen or window capture"};

// Indexed by bit number like the media names, but with the engine's prompt permission bits: the
// camera is bit 2 and the microphone bit 12, so a value of 4100 (4096 + 4) reads as camera and
// microphone.
constexpr const char* kPromptPermissionNames[] = {
    "augmented-reality session",
    "camera pan, tilt, and zoom controls",
    "camera",
    "control of a captured tab or window",
    "clipboard",
    "top-level cross-site storage access",
    "additional local storage",
    "locally installed fonts",
    "precise location",
    "hand tracking",
    "identity-provider sign-in",
    "activity and idle status",
    "microphone",
    "system-exclusive MIDI devices",
    "multiple automatic downloads",
    "notifications",
    "keyboard capture",
    "pointer capture",
    "protected-media identifier",
    "registration as a link handler",
    "embedded-site cross-site storage access",
    "virtual-reality session",
    "web-app installation",
    "window and screen management",
    "selected files and folders",
    "local-network access (legacy)",
    "local-network devices",
    "local loopback services",
    "motion and orientation sensors",
};

template <size_t N>
std::optional<std::vector<std::string>> Describe(uint32_t bits, const char* const (&names)[N]) {
  // One unknown bit rejects the whole set, because the user would otherwise allow something the
  // sheet does not name. With the four media names, 3 gives microphone and camera, while 16
  // shifted right by 4 leaves 1 and is refused. The N < 32 test avoids a shift by the full width,
  // which is undefined.
  if (bits == 0 || (N < 32 && (bits >> N) != 0)) return std::nullopt;
  std::vector<std::string> described;
  for (size_t bit = 0; bit < N; ++bit) {
    if (bits & (uint32_t{1} << bit)) described.emplace_back(names[bit]);
  }
  return described;
}

std::string Lowercase(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char may hold for bytes above 127.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Answers through whichever callback fits the request. The allowed flag wins over cancelled, and
// cancelled makes a difference only for prompts, where it means dismissed instead of denied; a
// media request is cancelled in both cases.
void Answer(PendingPermissionRequest& request, bool allowed, bool cancelled) {
  if (request.is_permission_prompt) {
    if (request.prompt_callback) {
      request.prompt_callback->Continue(allowed     ? CEF_PERMISSION_RESULT_ACCEPT
                                        : cancelled ? CEF_PERMISSION_RESULT_DISMISS
                                                    : CEF_PERMISSION_RESULT_DENY);
    }
  } else if (request.media_callback) {
    if (allowed) {
      // Grants exactly the bits that were requested, which are the ones the sheet listed.
      request.media_callback->Continue(request.permissions);
    } else {
      request.media_callback->Cancel();
    }
  }
  // Clearing both callbacks makes a second Answer on the same request do nothing.
  request.prompt_callback = nullptr;
  request.media_callback = nullptr;
}

// Takes down the sheet of a request that ends without a button press, and does nothing for one
// that was not yet shown. Call it after the request has left the queue, so that the sheet's
// handler cannot resolve it.
void EndSheetOf(PendingPermissionRequest& request) {
  if (!request.alert) return;
  NSWindow* sheet = request.alert->window();
  // The code 0 is not the second button's response, so the sheet's handler reads it as not
  // allowed.
  if (NSWindow* parent = sheet ? sheet->sheet_parent() : nullptr) parent->end_sheet(sheet, 0);
  request.alert = nullptr;
}

}  // namespace

std::optional<std::string> CanonicalWebOrigin(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Control characters, spaces and DEL are refused before parsing, so line breaks or blanks
    // cannot shape the text shown in the sheet.
    if (byte <= 0x20 || byte == 0x7F) return std::nullopt;
  }
  const auto parts = qm::platform::url_components(text);
  if (!parts || !parts->scheme || !parts->host) return std::nullopt;
  const std::string scheme = Lowercase(*parts->scheme);
  const std::string host = Lowercase(*parts->host);
  if ((scheme != "http" && scheme != "https") || host.empty()) return std::nullopt;
  if (parts->user || parts->password || parts->query || parts->fragment) return std::nullopt;
  if (!parts->percent_encoded_path.empty() && parts->percent_encoded_path != "/") return std::nullopt;
  std::string origin = scheme + "://" + host;
  if (parts->port) {
    if (*parts->port < 1 || *parts->port > 65535) return std::nullopt;
    origin += ":" + std::to_string(*parts->port);
  }
  return origin;
}

std::optional<std::vector<std::string>> DescribeMediaPermissions(uint32_t bits) {
  return Describe(bits, kMediaPermissionNames);
}

std::optional<std::vector<std::string>> DescribePromptPermissions(uint32_t bits) {
  return Describe(bits, kPromptPermissionNames);
}

// Returns true on every path, which tells the engine that the request is handled here. A request
// that fails the checks must therefore be cancelled before returning, or the page would wait
// without an answer.
bool QuillmoretChromiumBrowser::requestMediaPermissionForBrowser(CefRefPtr<CefBrowser> browser,
                                                                 const CefString& origin, uint32_t permissions,
                                                                 CefRefPtr<CefMediaAccessCallback> callback) {
  if (!callback) return true;
  const auto canonical = CanonicalWebOrigin(origin.ToString());
  const auto names = DescribeMediaPermissions(permissions);
  if (_closeRequested || !browser || !canonical || !names || browser->GetIdentifier() < 1) {
    callback->Cancel();
    return true;
  }
  PendingPermissionRequest request;
  request.browser_id = browser->GetIdentifier();
  request.permissions = permissions;
  request.origin = *canonical;
  request.permission_names = *names;
  request.media_callback = callback;
  queuePermissionRequest(std::move(request));
  return true;
}

bool QuillmoretChromiumBrowser::requestPermissionForBrowser(CefRefPtr<CefBrowser> browser, uint64_t promptID,
                                                            const CefString& origin, uint32_t permissions,
                                                            CefRefPtr<CefPermissionPromptCallback> callback) {
  if (!callback) return true;
  const auto canonical = CanonicalWebOrigin(origin.ToString());
  const auto names = DescribePromptPermissions(permissions);
  // The prompt identifier is what permissionPromptDismissedForBrowserID later matches on, so a
  // prompt with identifier 0 is denied at once.
  if (_closeRequested || !browser || promptID == 0 || !canonical || !names) {
    callback->Continue(CEF_PERMISSION_RESULT_DENY);
    return true;
  }
  PendingPermissionRequest request;
  request.browser_id = browser->GetIdentifier();
  request.prompt_id = promptID;
  request.is_permission_prompt = true;
  request.permissions = permissions;
  request.origin = *canonical;
  request.permission_names = *names;
  request.prompt_callback = callback;
  queuePermissionRequest(std::move(request));
  return true;
}

// Refuses duplicates and overflow, then files the request and tries to show it. Refusal answers
// the new request and leaves the queued ones untouched.
void QuillmoretChromiumBrowser::queuePermissionRequest(PendingPermissionRequest request) {
  size_t of_browser = 0;
  for (const auto& [token, queued] : _pendingPermissionRequests) {
    if (queued.browser_id != request.browser_id) continue;
    ++of_browser;
    // Prompts count as the same by their identifier, media requests by origin and permission bits
    // together. A page that repeats its camera request while the first one waits therefore gets no
    // second sheet.
    const bool duplicate =
        request.is_permission_prompt
            ? queued.is_permission_prompt && queued.prompt_id == request.prompt_id
            : !queued.is_permission_prompt && queued.origin == request.origin && queued.permissions == request.permissions;
    if (duplicate) {
      Answer(request, false, false);
      return;
    }
  }
  // The limits are checked before insertion: with four requests waiting, a browser's fifth is
  // refused, and so is a seventeenth across the browsers of this object.
  if (of_browser >= kMaxPermissionRequestsPerBrowser || _pendingPermissionRequests.size() >= kMaxPermissionRequests) {
    Answer(request, false, false);
    return;
  }
  // Token 0 means that no sheet is active, so the counter steps over it after wrapping round.
  if (++_nextPermissionToken == 0) ++_nextPermissionToken;
  request.token = _nextPermissionToken;
  _pendingPermissionRequests.emplace(request.token, std::move(request));
  presentNextPermissionRequest();
}

// Shows the first queued request if no other is active. Calling it needlessly is harmless, since
// an active token or an empty queue ends it at once.
void QuillmoretChromiumBrowser::presentNextPermissionRequest() {
  if (_activePermissionToken != 0 || _pendingPermissionRequests.empty()) return;
  if (_closeRequested) {
    cancelAllPermissionRequests();
    return;
  }
  PendingPermissionRequest& request = _pendingPermissionRequests.begin()->second;
  const uint64_t token = request.token;
  // The token is marked active before the checks below, so that a refusal through
  // resolvePermissionRequest clears it again and moves the queue on.
  _activePermissionToken = token;
  NSWindow* window = WindowOfLiveBrowser(request.browser_id);
  // A window that already carries a sheet leads to a refusal and not to waiting. After
  // resolvePermissionRequest the request reference no longer points to a queued entry, so each of
  // these branches returns immediately.
  if (!window || window->attached_sheet()) {
    resolvePermissionRequest(token, false);
    return;
  }
  std::string lines;
  for (const std::string& name : request.permission_names) {
    if (name.empty()) {
      resolvePermissionRequest(token, false);
      return;
    }
    if (!lines.empty()) lines += "\n";
    lines += "\u2022 " + name;
  }
  if (request.origin.empty() || lines.empty()) {
    resolvePermissionRequest(token, false);
    return;
  }
  const Ref<NSAlert> alert = Ref<NSAlert>::adopt(NSAlert::create());
  alert->set_alert_style(NSAlertStyleWarning);
  alert->set_message_text("Website permission request");
  alert->set_informative_text(request.origin + " is requesting access to:\n\n" + lines +
                              "\n\nAllow only if you trust this exact website and expect this request.");
  // The order of the buttons carries meaning: the first is the default, so pressing Return
  // refuses, and the handler below takes the second as consent. Swapping them would turn refusals
  // into grants.
  alert->add_button_with_title("Don\u2019t Allow");
  alert->add_button_with_title("Allow");
  // Stored so that a dismissal or cancellation can end this sheet later.
  request.alert = alert;
  if (auto* application = qm::platform::Application::shared_if_any()) application->activate_ignoring_other_apps(true);
  // The handler holds a weak reference and the token, not the request, because both the browser
  // object and the queue entry may be gone before the user answers.
  alert->begin_sheet_modal_for_window(window, [weak = Weak<QuillmoretChromiumBrowser>(this), token](NSModalResponse response) {
    if (const Ref<QuillmoretChromiumBrowser> object = weak.load()) {
      object->resolvePermissionRequest(token, response == NSAlertSecondButtonReturn);
    }
  });
}

// Ends a request by the user's choice or by a refusal before showing. An unknown token is ignored,
// which covers a sheet that reports back after its request was cancelled.
void QuillmoretChromiumBrowser::resolvePermissionRequest(uint64_t token, bool allowed) {
  const auto found = _pendingPermissionRequests.find(token);
  if (found == _pendingPermissionRequests.end()) return;
  PendingPermissionRequest request = std::move(found->second);
  // The entry leaves the queue before the engine is answered, so anything the callback sets off
  // can no longer find it and answer it twice.
  _pendingPermissionRequests.erase(found);
  if (_activePermissionToken == token) _activePermissionToken = 0;
  request.alert = nullptr;
  Answer(request, allowed, false);
  schedulePresentNextPermissionRequest();
}

// Defers the next sheet to a later turn of the main queue, because a window that still has the old
// sheet attached would get its next request refused.
void QuillmoretChromiumBrowser::schedulePresentNextPermissionRequest() {
  qm::platform::dispatch_async_main([weak = Weak<QuillmoretChromiumBrowser>(this)] {
    if (const Ref<QuillmoretChromiumBrowser> object = weak.load()) object->presentNextPermissionRequest();
  });
}

void QuillmoretChromiumBrowser::permissionPromptDismissedForBrowserID(int browserID, uint64_t promptID) {
  for (auto it = _pendingPermissionRequests.begin(); it != _pendingPermissionRequests.end(); ++it) {
    if (!it->second.is_permission_prompt || it->second.browser_id != browserID || it->second.prompt_id != promptID) {
      continue;
    }
    PendingPermissionRequest request = std::move(it->second);
    // Erasing inside the loop is sound only because the method returns without advancing the
    // iterator.
    _pendingPermissionRequests.erase(it);
    if (_activePermissionToken == request.token) _activePermissionToken = 0;
    // The engine answered it itself: the callback goes unanswered.
    request.prompt_callback = nullptr;
    EndSheetOf(request);
    schedulePresentNextPermissionRequest();
    return;
  }
}

// Ends one browser's requests as cancelled, including the one on screen, and leaves those of other
// browsers waiting. It is also called for popups, whose requests share this queue.
void QuillmoretChromiumBrowser::cancelPermissionRequestsForBrowserID(int browserID) {
  // Tokens are gathered first and looked up again one by one, since answering a request may change
  // the queue and invalidate a running iterator.
  std::vector<uint64_t> tokens;
  for (const auto& [token, request] : _pendingPermissionRequests) {
    if (request.browser_id == browserID) tokens.push_back(token);
  }
  for (const uint64_t token : tokens) {
    const auto found = _pendingPermissionRequests.find(token);
    if (found == _pendingPermissionRequests.end()) continue;
    PendingPermissionRequest request = std::move(found->second);
    _pendingPermissionRequests.erase(found);
    if (_activePermissionToken == token) _activePermissionToken = 0;
    EndSheetOf(request);
    Answer(request, false, true);
  }
  schedulePresentNextPermissionRequest();
}

// Also cancels the sign-in requests, despite its name. Each browser identifier is collected once,
// so requests from browsers 3, 3 and 5 lead to two cancellation calls.
void QuillmoretChromiumBrowser::cancelAllPermissionRequests() {
  cancelAllAuthRequests();
  std::vector<int32_t> browsers;
  for (const auto& [token, request] : _pendingPermissionRequests) {
    if (std::find(browsers.begin(), browsers.end(), request.browser_id) == browsers.end()) {
      browsers.push_back(request.browser_id);
    }
  }
  for (const int32_t browser_id : browsers) cancelPermissionRequestsForBrowserID(browser_id);
}

}  // namespace qm::chromium_bridge
