// Sign-in challenges of servers and proxies. The engine raises them on its
// IO thread; the client carries each one to the main thread with the
// browser's navigation epoch as it was then, and the browser object queues
// it for a sheet with a username and a password field on its browser's
// window. Nothing is filled in by the bridge, logged or kept: the texts are
// copied out of the fields on the main thread, moved to the IO thread,
// handed to the engine there and overwritten with zero bytes.
#include <string.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "chromium_bridge/bridge/auth_prompts.h"
#include "chromium_bridge/bridge/bridge_state.h"
#include "chromium_bridge/bridge/popups.h"
#include "chromium_bridge/bridge/quillmoret_chromium_browser.h"
#include "platform/application.h"
#include "platform/cef/cef_task.h"
#include "platform/dispatch_queue.h"
#include "platform/ns_text_field.h"
#include "platform/ns_url_components.h"

namespace qm::chromium_bridge {
namespace {

using qm::platform::Ref;
using qm::platform::Weak;

// The first bound counts one browser's queued challenges, the second those of the whole browser
// object. A challenge whose sheet is showing still counts, since it stays in the map until it is
// resolved.
constexpr size_t kMaxAuthRequestsPerBrowser = 4;
constexpr size_t kMaxAuthRequests = 16;

std::string Lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Read in place, so a password is never copied for the check.
bool IsValidUTF8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    uint32_t value = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      // 0xC0 and 0xC1 are not accepted as lead bytes, because they could only begin an overlong
      // form of an ASCII character.
      length = 2;
      value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      value = lead & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its continuation bytes are read,
    // which keeps text[i + k] in range.
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits. For E2 82 AC the value goes from 0x2 to 0x82 to
      // 0x20AC.
      value = (value << 6) | (next & 0x3F);
    }
    // Refuses overlong forms, surrogates and values above 0x10FFFF. E0 80 80, for instance,
    // decodes to 0 and fails the 0x800 test. Two-byte forms need no test, as the smallest lead
    // byte, 0xC2, already gives at least 0x80.
    if ((length == 3 && (value < 0x800 || (value >= 0xD800 && value <= 0xDFFF))) ||
        (length == 4 && (value < 0x10000 || value > 0x10FFFF))) {
      return false;
    }
    i += length;
  }
  return true;
}

// A host with a colon is an IPv6 literal and needs brackets before a port can follow it: "::1"
// with port 443 reads "[::1]:443".
std::string Bracketed(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

// Carries an answer to the IO thread and owns both texts on the way. Execute moves them on to
// CompleteAuthOnIO, which overwrites them.
class CompleteAuthTask final : public CefTask {
 public:
  CompleteAuthTask(CefRefPtr<CefAuthCallback> callback, bool sign_in, std::string username, std::string password)
      : callback_(std::move(callback)),
        sign_in_(sign_in),
        username_(std::move(username)),
        password_(std::move(password)) {}
  ~CompleteAuthTask() override {
    // A task destroyed without having run, for example after a failed post, still holds the texts,
    // so they are overwritten here.
    WipeSecret(username_);
    WipeSecret(password_);
  }
  void Execute() override {
    CompleteAuthOnIO(std::move(callback_), sign_in_, std::move(username_), std::move(password_));
  }

 private:
  CefRefPtr<CefAuthCallback> callback_;
  const bool sign_in_;
  std::string username_;
  std::string password_;
  IMPLEMENT_REFCOUNTING(CompleteAuthTask);
};

// Empties the fields and takes the sheet's parts apart.
void TearDown(PendingAuthRequest& request) {
  // Giving up first responder ends editing, so that the field editor is finished with the typed
  // text before the fields are emptied.
  if (request.alert && request.alert->window()) request.alert->window()->make_first_responder(nullptr);
  if (request.window) request.window->make_first_responder(nullptr);
  if (request.username_field) request.username_field->set_string_value({});
  if (request.password_field) request.password_field->set_string_value({});
  if (request.alert) request.alert->set_accessory_view(nullptr);
  // The alert itself is left set, because cancelAuthRequestsForBrowserID still needs it to find
  // and end the sheet.
  request.username_field = nullptr;
  request.password_field = nullptr;
  request.window = nullptr;
}

}  // namespace

// clear alone would only reset the length and leave the characters in memory. explicit_bzero is
// used because an ordinary memset with no later read may be optimised away.
void WipeSecret(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text.clear();
}

// Control characters would let a server's text add lines of its own to the alert. A realm such as
// "Staff area" passes with reject_whitespace false and fails with it true.
bool ContainsUnsafeDisplayCharacter(std::string_view text, bool reject_whitespace) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (reject_whitespace && std::isspace(byte)) return true;
  }
  return false;
}

// Gives back the texts the sheet will show, or nothing as soon as one check fails. The realm is
// the only part that may be empty or contain spaces.
std::optional<ValidatedAuthChallenge> ValidateAuthChallenge(std::string_view origin_url, std::string_view host,
                                                            int port, std::string_view realm,
                                                            std::string_view scheme) {
  if (origin_url.empty() || origin_url.size() > 2048 || origin_url.find('\0') != std::string_view::npos ||
      ContainsUnsafeDisplayCharacter(origin_url, true)) {
    return std::nullopt;
  }
  const auto parts = qm::platform::url_components(origin_url);
  if (!parts || !parts->scheme || !parts->host) return std::nullopt;
  const std::string origin_scheme = Lowercase(*parts->scheme);
  const std::string origin_host = Lowercase(*parts->host);
  // An origin with a user name or password in it is refused, since text before the "@" can be
  // mistaken for the host.
  if ((origin_scheme != "http" && origin_scheme != "https") || origin_host.empty() || parts->user ||
      parts->password) {
    return std::nullopt;
  }
  ValidatedAuthChallenge challenge;
  challenge.origin = origin_scheme + "://" + Bracketed(origin_host);
  if (parts->port) {
    if (*parts->port < 1 || *parts->port > 65535) return std::nullopt;
    challenge.origin += ":" + std::to_string(*parts->port);
  }
  if (host.empty() || host.size() > 255 || ContainsUnsafeDisplayCharacter(host, true)) return std::nullopt;
  if (port < 1 || port > 65535) return std::nullopt;
  if (scheme.empty() || scheme.size() > 64 || ContainsUnsafeDisplayCharacter(scheme, true)) return std::nullopt;
  if (realm.size() > 1024 || ContainsUnsafeDisplayCharacter(realm, false)) return std::nullopt;
  if (!IsValidUTF8(host) || !IsValidUTF8(realm) || !IsValidUTF8(scheme)) return std::nullopt;
  challenge.host_port = Bracketed(std::string(host)) + ":" + std::to_string(port);
  challenge.realm = std::string(realm);
  challenge.scheme = std::string(scheme);
  return challenge;
}

// Answers a challenge from whichever thread it is called on and takes over both texts. The
// engine's callback is completed directly on the IO thread, and through a posted task from
// elsewhere.
void CompleteAuthRequest(CefRefPtr<CefAuthCallback> callback, bool sign_in, std::string username,
                         std::string password) {
  if (!callback) {
    WipeSecret(username);
    WipeSecret(password);
    return;
  }
  if (CefCurrentlyOn(TID_IO)) {
    CompleteAuthOnIO(std::move(callback), sign_in, std::move(username), std::move(password));
    return;
  }
  // The task takes the first reference, so a second one is kept. If posting fails, the challenge
  // can still be cancelled instead of being left without an answer.
  CefRefPtr<CefAuthCallback> kept = callback;
  if (!CefPostTask(TID_IO, new CompleteAuthTask(std::move(callback), sign_in, std::move(username),
                                                std::move(password)))) {
    kept->Cancel();
  }
}

void CompleteAuthOnIO(CefRefPtr<CefAuthCallback> callback, bool sign_in, std::string username,
                      std::string password) {
  if (callback) {
    if (sign_in) {
      callback->Continue(CefString(username), CefString(password));
    } else {
      callback->Cancel();
    }
  }
  // The texts are overwritten only after Continue has returned, and on the cancel path too.
  WipeSecret(username);
  WipeSecret(password);
  callback = nullptr;
}

void QuillmoretChromiumBrowser::requestAuthForBrowserID(int browserID, uint64_t navigationEpoch,
                                                        std::string originURL, bool isProxy, std::string host,
                                                        int port, std::string realm, std::string scheme,
                                                        CefRefPtr<CefAuthCallback> callback) {
  if (!callback) return;
  const auto challenge = ValidateAuthChallenge(originURL, host, port, realm, scheme);
  // The epoch goes up whenever the browser's requests are cancelled. A challenge raised at epoch 3
  // that gets here at epoch 4 belongs to a page that has been left, and is cancelled.
  if (browserID < 1 || _closeRequested || navigationEpoch != CurrentAuthEpoch(browserID) ||
      !g_created_browsers.contains(browserID) || !challenge) {
    CompleteAuthRequest(std::move(callback), false, {}, {});
    return;
  }
  size_t of_browser = 0;
  for (const auto& [token, queued] : _pendingAuthRequests) {
    if (queued.browser_id != browserID) continue;
    ++of_browser;
    // An identical challenge already waits for this browser. The new one is cancelled and the
    // queued one keeps its place; the two do not share an answer.
    if (queued.is_proxy == isProxy && queued.origin == challenge->origin && queued.host_port == challenge->host_port &&
        queued.realm == challenge->realm && queued.scheme == challenge->scheme) {
      CompleteAuthRequest(std::move(callback), false, {}, {});
      return;
    }
  }
  if (of_browser >= kMaxAuthRequestsPerBrowser || _pendingAuthRequests.size() >= kMaxAuthRequests) {
    CompleteAuthRequest(std::move(callback), false, {}, {});
    return;
  }
  // Zero in _activeAuthToken means that no sheet is showing, so the counter skips it when it
  // wraps. Rising tokens also keep the map in order of arrival.
  if (++_nextAuthToken == 0) ++_nextAuthToken;
  PendingAuthRequest& request = _pendingAuthRequests[_nextAuthToken];
  request.token = _nextAuthToken;
  request.browser_id = browserID;
  request.is_proxy = isProxy;
  request.origin = challenge->origin;
  request.host_port = challenge->host_port;
  request.realm = challenge->realm;
  request.scheme = challenge->scheme;
  request.callback = std::move(callback);
  presentNextAuthRequest();
}

// Shows the request with the lowest token, one sheet at a time for the whole object. It does
// nothing while another is active, so it may be called at any time on the main thread.
void QuillmoretChromiumBrowser::presentNextAuthRequest() {
  if (_activeAuthToken != 0 || _pendingAuthRequests.empty()) return;
  if (_closeRequested) {
    cancelAllAuthRequests();
    return;
  }
  PendingAuthRequest& request = _pendingAuthRequests.begin()->second;
  const uint64_t token = request.token;
  // The request is marked active before the checks below; resolveAuthRequest resets the mark if
  // one of them fails.
  _activeAuthToken = token;
  NSWindow* window = WindowOfLiveBrowser(request.browser_id);
  // With no live window, or with another sheet already on it, the request is cancelled and does
  // not wait for the window to become free.
  if (!window || window->attached_sheet()) {
    resolveAuthRequest(token, false);
    return;
  }
  if (request.origin.empty() || request.host_port.empty() || request.scheme.empty() || !IsValidUTF8(request.realm)) {
    resolveAuthRequest(token, false);
    return;
  }
  const Ref<NSTextField> username =
      Ref<NSTextField>::adopt(NSTextField::create(NSMakeRect(0, 0, 280, 24), false));
  username->set_identifier("QuillmoretHTTPAuthUsername");
  username->set_placeholder("Username");
  const Ref<NSTextField> password = Ref<NSTextField>::adopt(NSTextField::create(NSMakeRect(0, 0, 280, 24), true));
  password->set_identifier("QuillmoretHTTPAuthPassword");
  password->set_placeholder("Password");
  const Ref<NSView> username_label = Ref<NSView>::adopt(NSTextField::label("Username:"));
  const Ref<NSView> password_label = Ref<NSView>::adopt(NSTextField::label("Password:"));
  const Ref<NSGridView> grid = Ref<NSGridView>::adopt(NSGridView::create(
      {{username_label, Ref<NSView>(username.get())}, {password_label, Ref<NSView>(password.get())}}));
  grid->set_row_spacing(8);
  grid->set_column_spacing(10);
  grid->set_x_placement(NSGridCellPlacementFill);

  const Ref<NSAlert> alert = Ref<NSAlert>::adopt(NSAlert::create());
  alert->set_alert_style(NSAlertStyleWarning);
  alert->set_message_text("Authentication required");
  alert->set_informative_text(std::string(request.is_proxy ? "Proxy" : "Server") + ": " + request.host_port +
                              "\nOrigin: " + request.origin + "\nRealm: " + request.realm +
                              "\nScheme: " + request.scheme +
                              "\n\nSign in only if you trust this exact destination.");
  alert->set_accessory_view(grid.get());
  // The order of the buttons matters: Sign In is added second, and the handler below takes only
  // NSAlertSecondButtonReturn as consent.
  alert->add_button_with_title("Cancel");
  alert->add_button_with_title("Sign In");
  request.alert = alert;
  request.window = Ref<NSWindow>(window);
  request.username_field = username;
  request.password_field = password;
  if (auto* application = qm::platform::Application::shared_if_any()) application->activate_ignoring_other_apps(true);
  // The weak reference keeps the sheet from prolonging the browser object's life. The token makes
  // a late response harmless to other requests, as a request already removed is no longer found.
  alert->begin_sheet_modal_for_window(window, [weak = Weak<QuillmoretChromiumBrowser>(this), token](NSModalResponse response) {
    if (const Ref<QuillmoretChromiumBrowser> object = weak.load()) {
      object->resolveAuthRequest(token, response == NSAlertSecondButtonReturn);
    }
  });
  // Focus is set on a later turn of the main queue, after the sheet has begun. The request may
  // have been resolved by then, hence the checks on token and alert.
  qm::platform::dispatch_async_main([weak = Weak<QuillmoretChromiumBrowser>(this), token] {
    const Ref<QuillmoretChromiumBrowser> object = weak.load();
    if (!object || object->_activeAuthToken != token) return;
    const auto found = object->_pendingAuthRequests.find(token);
    if (found == object->_pendingAuthRequests.end() || !found->second.alert) return;
    // The field lives in the sheet, which is the window the user types in.
    if (NSWindow* sheet = found->second.alert->window()) sheet->make_first_responder(found->second.username_field.get());
  });
}

// The request leaves the map before anything else happens, so a second call with the same token
// finds nothing and returns. Signing in with text that is not valid UTF-8 turns into a cancel,
// whereas empty fields are passed on as they are.
void QuillmoretChromiumBrowser::resolveAuthRequest(uint64_t token, bool signIn) {
  const auto found = _pendingAuthRequests.find(token);
  if (found == _pendingAuthRequests.end()) return;
  PendingAuthRequest request = std::move(found->second);
  _pendingAuthRequests.erase(found);
  if (_activeAuthToken == token) _activeAuthToken = 0;
  std::string username;
  std::string password;
  bool answer = false;
  if (signIn && request.username_field && request.password_field &&
      IsValidUTF8(request.username_field->string_value()) && IsValidUTF8(request.password_field->string_value())) {
    // The texts have to be copied before TearDown, which empties the fields.
    username = request.username_field->string_value();
    password = request.password_field->string_value();
    answer = true;
  }
  TearDown(request);
  request.alert = nullptr;
  CompleteAuthRequest(std::move(request.callback), answer, std::move(username), std::move(password));
  WipeSecret(username);
  WipeSecret(password);
  schedulePresentNextAuthRequest();
}

// Posting keeps a row of refused requests from recursing, since presentNextAuthRequest may itself
// call resolveAuthRequest, which ends here again.
void QuillmoretChromiumBrowser::schedulePresentNextAuthRequest() {
  qm::platform::dispatch_async_main([weak = Weak<QuillmoretChromiumBrowser>(this)] {
    if (const Ref<QuillmoretChromiumBrowser> object = weak.load()) object->presentNextAuthRequest();
  });
}

// Raises the browser's epoch first, then cancels what is queued. Challenges still on their way
// from the IO thread carry the old epoch and are turned away on arrival.
void QuillmoretChromiumBrowser::cancelAuthRequestsForBrowserID(int browserID) {
  if (browserID > 0) {
    std::lock_guard lock(g_auth_epoch_mutex);
    uint64_t& epoch = g_auth_epochs[browserID];
    // At the maximum the epoch goes back to 1 and not 0, because 0 is the value read for a browser
    // without an entry.
    epoch = epoch == UINT64_MAX ? 1 : epoch + 1;
  }
  // Tokens are collected first, as the loop below erases from the map, and each is looked up again
  // in case its entry has gone meanwhile.
  std::vector<uint64_t> tokens;
  for (const auto& [token, request] : _pendingAuthRequests) {
    if (request.browser_id == browserID) tokens.push_back(token);
  }
  for (const uint64_t token : tokens) {
    const auto found = _pendingAuthRequests.find(token);
    if (found == _pendingAuthRequests.end()) continue;
    PendingAuthRequest request = std::move(found->second);
    _pendingAuthRequests.erase(found);
    if (_activeAuthToken == token) _activeAuthToken = 0;
    TearDown(request);
    if (request.alert) {
      NSWindow* sheet = request.alert->window();
      // Ending the sheet can run its response handler. The entry is already erased, so that
      // handler finds no token and the callback is completed once, below.
      if (NSWindow* parent = sheet ? sheet->sheet_parent() : nullptr) parent->end_sheet(sheet, 0);
      request.alert = nullptr;
    }
    CompleteAuthRequest(std::move(request.callback), false, {}, {});
  }
  // Requests of other browsers may have been waiting behind the one just removed.
  schedulePresentNextAuthRequest();
}

// Each browser is listed once, so its epoch rises by one however many requests it has queued.
// Browsers with nothing queued keep their epoch.
void QuillmoretChromiumBrowser::cancelAllAuthRequests() {
  std::vector<int32_t> browsers;
  for (const auto& [token, request] : _pendingAuthRequests) {
    if (std::find(browsers.begin(), browsers.end(), request.browser_id) == browsers.end()) {
      browsers.push_back(request.browser_id);
    }
  }
  for (const int32_t browser_id : browsers) cancelAuthRequestsForBrowserID(browser_id);
}

}  // namespace qm::chromium_bridge
