// The engine double's browsers, as the engine behaves towards its client:
// CreateBrowser numbers browsers 1, 2, ... in creation order, puts each
// one's view into the window information's parent view and queues
// OnAfterCreated on the UI thread (the main thread); CloseBrowser runs the
// close handshake (DoClose, then OnBeforeClose) on later turns of it.
// Browser, host and frame calls are journaled with the browser's number,
// and so are the answers given to the engine's callbacks.
//
// Scripts: "CreateBrowser" {"result": false} refuses creation, {"deliver":
// false} holds OnAfterCreated back until the `event` of that name;
// "CloseBrowser" {"closes": false} leaves the browser open;
// "SendDevToolsMessage" {"result": false} fails sends, {"echo": true} sends
// every message back to the browser's DevTools observers on the next turn.
//
// `event` calls any handler a client gives out, by the engine's name, with
// "browser" and the engine's parameter names (OnBeforePopup's "features"
// by the popup features' field names, a value given with its set flag on);
// a popup the client allows is made as the engine makes it, numbered next,
// with OnAfterCreated queued to the client it was given, and the answer
// carries its number as "popup". A request is given by its
// "url", a frame by "main_frame" (true or false; absent: none), a download
// item by "download_item" {"id", "url", "suggested_file_name", ...}. The
// answer is {"result": what the handler returned, "callback": what became
// of the callback the engine handed over: "Continue", "Cancel", "held" or
// "released" (unanswered)}. GetAuthCredentials runs on the IO thread, every
// other handler on the main thread; the journal's answers to its callback
// carry the "thread" ("io" or "main") they came on.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/cef/cef_browser.h"
#include "platform/cef/cef_client.h"
#include "platform/cef/cef_request_context.h"
#include "platform/cef/cef_task.h"
#include "platform/cef/engine_double.h"
#include "platform/dispatch_queue.h"
#include "platform/double_control.h"
#include "platform/main_thread.h"
#include "platform/ns_window.h"

namespace {

using qm::Json;
using qm::json_member;
namespace platform = qm::platform;

// What became of a callback the engine handed to a handler.
struct CallbackRecord {
  explicit CallbackRecord(std::string kind, int browser) : kind(std::move(kind)), browser(browser) {}
  const std::string kind;
  const int browser;
  // Guards answer and released, since a client may answer or drop the callback on one thread while
  // state() reads on another. kind and browser never change after construction and are read
  // without it.
  std::mutex mutex;
  std::string answer;  // the first answer's name
  bool released = false;

  // The first answer's name is kept, but every answer is journaled. Pause, then Resume, then
  // Cancel leaves state() at "Pause" with three journal entries. The lock ends before the journal
  // call, so no other code runs under it.
  void answered(const char* call, Json arguments) {
    {
      std::lock_guard lock(mutex);
      if (answer.empty()) answer = call;
    }
    arguments["callback"] = kind;
    arguments["browser"] = browser;
    platform::journal_call(call, std::move(arguments));
  }
  // An answer outranks release: a callback that was continued and then dropped reads "Continue",
  // not "released". "held" means that nobody has answered and a reference still exists.
  std::string state() {
    std::lock_guard lock(mutex);
    if (!answer.empty()) return answer;
    return released ? "released" : "held";
  }
};

// The part every double callback shares: its record, marked released when
// the last reference goes.
class Recorded {
 public:
  explicit Recorded(std::shared_ptr<CallbackRecord> record) : record_(std::move(record)) {}
  // The record is shared with the event function that made the callback, so setting the flag here
  // can still be seen after the callback itself is gone.
  ~Recorded() {
    std::lock_guard lock(record_->mutex);
    record_->released = true;
  }

 protected:
  std::shared_ptr<CallbackRecord> record_;
};

class BeforeDownloadCallback final : public CefBeforeDownloadCallback, Recorded {
 public:
  using Recorded::Recorded;
  void Continue(const CefString& download_path, bool show_dialog) override {
    record_->answered("Continue", {{"download_path", download_path.ToString()}, {"show_dialog", show_dialog}});
  }
  IMPLEMENT_REFCOUNTING(BeforeDownloadCallback);
};

class DownloadItemCallback final : public CefDownloadItemCallback, Recorded {
 public:
  using Recorded::Recorded;
  void Cancel() override { record_->answered("Cancel", Json::object()); }
  void Pause() override { record_->answered("Pause", Json::object()); }
  void Resume() override { record_->answered("Resume", Json::object()); }
  IMPLEMENT_REFCOUNTING(DownloadItemCallback);
};

class MediaAccessCallback final : public CefMediaAccessCallback, Recorded {
 public:
  using Recorded::Recorded;
  void Continue(uint32_t allowed_permissions) override {
    record_->answered("Continue", {{"allowed_permissions", allowed_permissions}});
  }
  void Cancel() override { record_->answered("Cancel", Json::object()); }
  IMPLEMENT_REFCOUNTING(MediaAccessCallback);
};

class PermissionPromptCallback final : public CefPermissionPromptCallback, Recorded {
 public:
  using Recorded::Recorded;
  void Continue(cef_permission_request_result_t result) override {
    record_->answered("Continue", {{"result", static_cast<int>(result)}});
  }
  IMPLEMENT_REFCOUNTING(PermissionPromptCallback);
};

class AuthCallback final : public CefAuthCallback, Recorded {
 public:
  using Recorded::Recorded;
  void Continue(const CefString& username, const CefString& password) override {
    record_->answered("Continue",
                      {{"username", username.ToString()}, {"password", password.ToString()}, {"thread", thread()}});
  }
  void Cancel() override { record_->answered("Cancel", {{"thread", thread()}}); }

 private:
  // The IO thread is asked about first, then the main thread; an answer from any thread that is
  // neither is journaled as "other".
  static const char* thread() { return CefCurrentlyOn(TID_IO) ? "io" : platform::is_main_thread() ? "main" : "other"; }
  IMPLEMENT_REFCOUNTING(AuthCallback);
};

class PlainCallback final : public CefCallback, Recorded {
 public:
  using Recorded::Recorded;
  void Continue() override { record_->answered("Continue", Json::object()); }
  void Cancel() override { record_->answered("Cancel", Json::object()); }
  IMPLEMENT_REFCOUNTING(PlainCallback);
};

class SSLInfo final : public CefSSLInfo {
 public:
  // Zero sets no certificate status bits; the error under test reaches the handler separately, as
  // OnCertificateError's "cert_error".
  uint32_t GetCertStatus() override { return 0; }
  IMPLEMENT_REFCOUNTING(SSLInfo);
};

class Request final : public CefRequest {
 public:
  explicit Request(std::string url) : url_(std::move(url)) {}
  CefString GetURL() override { return url_; }
  CefString GetMethod() override { return "GET"; }

 private:
  const std::string url_;
  IMPLEMENT_REFCOUNTING(Request);
};

class DownloadItem final : public CefDownloadItem {
 public:
  // Copies the JSON, so a client may keep the item after the event request it came from is gone.
  // The getters then answer from that copy, and a later event carries its own item.
  explicit DownloadItem(const Json& item) : item_(item) {}
  // An item is valid unless the event says otherwise, while the progress and end states below
  // default to false. An event with just "id" therefore shows a valid item in no particular state.
  bool IsValid() override { return flag("is_valid", true); }
  bool IsInProgress() override { return flag("is_in_progress", false); }
  bool IsComplete() override { return flag("is_complete", false); }
  bool IsCanceled() override { return flag("is_canceled", false); }
  bool IsInterrupted() override { return flag("is_interrupted", false); }
  uint32_t GetId() override { return static_cast<uint32_t>(qm::json_u64(item_, "id").value_or(0)); }
  CefString GetURL() override { return qm::json_string_or(item_, "url"); }
  CefString GetSuggestedFileName() override { return qm::json_string_or(item_, "suggested_file_name"); }
  CefString GetFullPath() override { return qm::json_string_or(item_, "full_path"); }

 private:
  bool flag(const char* name, bool fallback) { return qm::json_bool_or(item_, name, fallback); }
  const Json item_;
  IMPLEMENT_REFCOUNTING(DownloadItem);
};

// The engine's behaviour where a client gives no handler.
template <typename Handler>
class DefaultHandler final : public Handler {
  // Nothing but the reference counting is added, so a call on this object runs the method bodies
  // the handler's base class supplies.
  IMPLEMENT_REFCOUNTING(DefaultHandler);
};

template <typename Handler>
CefRefPtr<Handler> or_default(CefRefPtr<Handler> handler) {
  // Lets the events call a handler without a null test. A client with no download handler, for
  // example, gets a fresh DefaultHandler<CefDownloadHandler> for that one call.
  return handler ? handler : CefRefPtr<Handler>(new DefaultHandler<Handler>);
}

class EngineBrowser;

struct Browsers {
  // Guards both the counter and the map, so that a number and its map entry appear together.
  std::mutex mutex;
  int next_identifier = 1;
  // Every browser made, closed ones too: the engine may still deliver to
  // them until it shuts down.
  std::map<int, CefRefPtr<EngineBrowser>> all;
};

Browsers& browsers() {
  // Allocated once and never deleted, so browsers still in the map are not destroyed by static
  // destruction when the process exits.
  static Browsers* value = new Browsers;
  return *value;
}

CefRefPtr<EngineBrowser> find_browser(int identifier) {
  // The result is a counted reference taken under the lock, so the browser stays alive for the
  // caller even if end_browsers empties the map right afterwards. An unknown number gives null.
  std::lock_guard lock(browsers().mutex);
  const auto found = browsers().all.find(identifier);
  return found == browsers().all.end() ? nullptr : found->second;
}

class EngineBrowser final : public CefBrowser, public CefBrowserHost {
 public:
  // The phase moves forward, never back: created, closing, closed. An OnBeforeClose event may jump
  // straight to kClosed from any earlier phase, which also stops a creation still waiting to be
  // delivered.
  enum class Phase { kCreating, kCreated, kClosing, kClosed };

 private:
  template <typename F>
  auto locked(F f) {
    // The result is returned by value and made before the lock ends, so url() hands out its own
    // copy. The mutex is not recursive: `f` must not call another member that takes it, such as
    // phase().
    std::lock_guard lock(mutex_);
    return f();
  }

 public:

  EngineBrowser(int identifier, CefRefPtr<CefClient> client, CefRefPtr<CefRequestContext> context,
                NSView* view)
      : identifier_(identifier), client_(std::move(client)), context_(std::move(context)), view_(view) {}
  ~EngineBrowser() override {
    // Covers a browser dropped without the close handshake, as end_browsers may do: its view still
    // leaves the parent view.
    if (view_) view_->remove_from_superview_without_needing_display();
  }

  // CefBrowser
  CefRefPtr<CefBrowserHost> GetHost() override { return this; }
  // True from construction until OnBeforeClose, so a browser whose OnAfterCreated is still
  // pending, or that is closing, counts as valid too.
  bool IsValid() override { return phase() != Phase::kClosed; }
  bool CanGoBack() override { return locked([&] { return can_go_back_; }); }
  // Navigation calls are journaled and change no state here. The flags that CanGoBack,
  // CanGoForward and IsLoading report change through set_loading_state, which the
  // OnLoadingStateChange event calls.
  void GoBack() override { journal("GoBack"); }
  bool CanGoForward() override { return locked([&] { return can_go_forward_; }); }
  void GoForward() override { journal("GoForward"); }
  bool IsLoading() override { return locked([&] { return is_loading_; }); }
  void Reload() override { journal("Reload"); }
  void StopLoad() override { journal("StopLoad"); }
  int GetIdentifier() override { return identifier_; }
  // Compares numbers, not pointers. That is enough because the counter only goes up and
  // end_browsers does not reset it, so no two browsers share a number. Null is never the same.
  bool IsSame(CefRefPtr<CefBrowser> that) override { return that && that->GetIdentifier() == identifier_; }
  CefRefPtr<CefFrame> GetMainFrame() override;

  // CefBrowserHost
  CefRefPtr<CefBrowser> GetBrowser() override { return this; }
  void CloseBrowser(bool force_close) override;
  // A borrowed pointer: view_ keeps its reference for the browser's whole life, so the handle
  // stays the same after closing, when the view has merely left its parent.
  CefWindowHandle GetWindowHandle() override { return view_.get(); }
  CefRefPtr<CefClient> GetClient() override { return client_; }
  CefRefPtr<CefRequestContext> GetRequestContext() override { return context_; }
  bool SendDevToolsMessage(const void* message, size_t message_size) override;
  CefRefPtr<CefRegistration> AddDevToolsMessageObserver(CefRefPtr<CefDevToolsMessageObserver> observer) override;
  void SetAccessibilityState(cef_state_t state) override {
    journal("SetAccessibilityState", {{"state", static_cast<int>(state)}});
  }

  // The engine's side.
  void journal(const char* call, Json arguments = Json::object()) {
    // Stamps the number on every entry, replacing a "browser" the caller may have put in. It takes
    // no lock, so it may be called whether or not mutex_ is held.
    arguments["browser"] = identifier_;
    platform::journal_call(call, std::move(arguments));
  }
  Phase phase() {
    return locked([&] { return phase_; });
  }
  void set_url(std::string url) {
    locked([&] { url_ = std::move(url); });
  }
  std::string url() {
    return locked([&] { return url_; });
  }
  void set_loading_state(bool loading, bool back, bool forward) {
    // The three flags change under one lock, so no getter runs between them. A reader that calls
    // two getters still takes the lock twice and may see an update in between.
    locked([&] {
      is_loading_ = loading;
      can_go_back_ = back;
      can_go_forward_ = forward;
    });
  }
  void hold_creation() {
    // Marks a browser for which CreateBrowser queued no delivery; without this mark the
    // OnAfterCreated event would refuse it.
    locked([&] { creation_held_ = true; });
  }
  // OnAfterCreated; false when it was not held back (or came already).
  bool deliver_creation(bool only_if_held);
  // DoClose, then OnBeforeClose on a later turn.
  void run_do_close();
  // OnBeforeClose, once; the engine then lets go of the view and observers.
  void run_before_close();
  // The observers' answers: the last one's, null when there is none.
  Json deliver_devtools(const std::string& message);
  void remove_observer(uint64_t token) {
    // Locals are destroyed in reverse order, so declaring this before the lock means the
    // observer's destructor runs with mutex_ free and may call back into the browser. Moving it
    // below the lock could deadlock. A token that is no longer listed, as after closing, changes
    // nothing.
    CefRefPtr<CefDevToolsMessageObserver> removed;  // released outside the lock
    std::lock_guard lock(mutex_);
    if (auto found = observers_.find(token); found != observers_.end()) {
      removed = std::move(found->second);
      observers_.erase(found);
    }
  }
  // Relies on client_ not being null, which both makers of browsers check first: CreateBrowser
  // refuses a null client and OnBeforePopup makes no popup without one. The client is asked for
  // its handler anew on every call.
  CefRefPtr<CefLifeSpanHandler> life_span() { return or_default(client_->GetLifeSpanHandler()); }

 private:
  const int identifier_;
  const CefRefPtr<CefClient> client_;
  const CefRefPtr<CefRequestContext> context_;
  const platform::Ref<NSView> view_;
  // Guards the phase, the flags, the URL and the observers below. Client handlers are called with
  // it released, because they commonly call straight back into the browser; keep it so when adding
  // a callback.
  std::mutex mutex_;
  Phase phase_ = Phase::kCreating;
  bool creation_held_ = false;
  bool can_go_back_ = false;
  bool can_go_forward_ = false;
  bool is_loading_ = false;
  std::string url_ = "about:blank";
  // Tokens are never reused, so an old Registration cannot remove a later observer. The map is
  // ordered by token, which makes delivery follow the order of registration.
  uint64_t next_observer_ = 1;
  std::map<uint64_t, CefRefPtr<CefDevToolsMessageObserver>> observers_;
  IMPLEMENT_REFCOUNTING(EngineBrowser);
};

class Frame final : public CefFrame {
 public:
  // A frame is a light view onto the browser, made anew for each request, so two frames of one
  // browser differ as pointers. The state, such as the URL, lives in the browser, which the frame
  // keeps alive.
  Frame(CefRefPtr<EngineBrowser> browser, bool main) : browser_(std::move(browser)), main_(main) {}
  bool IsValid() override { return browser_->IsValid(); }
  bool IsMain() override { return main_; }
  // Only the main frame's address is tracked; any other frame reports an empty one.
  CefString GetURL() override { return main_ ? browser_->url() : std::string(); }
  void LoadURL(const CefString& url) override {
    // Loads in any frame are journaled, but only a main-frame load changes the address. The client
    // hears nothing from here: a test sends OnAddressChange or OnLoadingStateChange itself to play
    // the load's course.
    browser_->journal("LoadURL", {{"url", url.ToString()}, {"main_frame", main_}});
    if (main_) browser_->set_url(url.ToString());
  }
  CefRefPtr<CefBrowser> GetBrowser() override { return browser_.get(); }

 private:
  const CefRefPtr<EngineBrowser> browser_;
  const bool main_;
  IMPLEMENT_REFCOUNTING(Frame);
};

class Registration final : public CefRegistration {
 public:
  Registration(CefRefPtr<EngineBrowser> browser, uint64_t token) : browser_(std::move(browser)), token_(token) {}
  // Dropping the registration is what ends the observation. browser_ is released after this body
  // has run, so the browser is still there for the call even when this was its last reference.
  ~Registration() override { browser_->remove_observer(token_); }

 private:
  const CefRefPtr<EngineBrowser> browser_;
  const uint64_t token_;
  IMPLEMENT_REFCOUNTING(Registration);
};

CefRefPtr<CefFrame> EngineBrowser::GetMainFrame() { return new Frame(this, true); }

void EngineBrowser::CloseBrowser(bool force_close) {
  // Journaled before anything can turn the call down, so refused and repeated closes show up too.
  // `force_close` goes into the journal and does not alter the course below.
  journal("CloseBrowser", {{"force", force_close}});
  // The script is asked for before the phase is looked at, so a close that is then ignored for its
  // phase has asked for it as well.
  const auto script = platform::consume_scripted_outcome("CloseBrowser");
  if (script && !qm::json_bool_or(*script, "closes", true)) return;
  {
    std::lock_guard lock(mutex_);
    // The test and the change share one lock, so of two calls, even from different threads, one
    // gets through and DoClose is queued once.
    if (phase_ != Phase::kCreated) return;  // not created yet, or closing already
    phase_ = Phase::kClosing;
  }
  // The queued turn holds its own reference, so the browser survives until then even if
  // end_browsers or the client lets go of it in the meantime.
  CefRefPtr<EngineBrowser> self(this);
  platform::dispatch_async_main([self] { self->run_do_close(); });
}

void EngineBrowser::run_do_close() {
  // What the client returns does not steer this path: OnBeforeClose is queued either way. The
  // phase stays kClosing between the two turns, so further CloseBrowser calls are ignored.
  life_span()->DoClose(this);
  CefRefPtr<EngineBrowser> self(this);
  platform::dispatch_async_main([self] { self->run_before_close(); });
}

void EngineBrowser::run_before_close() {
  {
    std::lock_guard lock(mutex_);
    // Two paths lead here, the close handshake and the OnBeforeClose event. If the event comes
    // while the handshake's turn is still queued, the event closes the browser and the queued turn
    // stops at this test, so the client is told once.
    if (phase_ == Phase::kClosed) return;
    // Set before the client is called: inside OnBeforeClose, IsValid is already false and DevTools
    // sends fail. It also makes AddDevToolsMessageObserver refuse, so no observer can slip in
    // after the swap below.
    phase_ = Phase::kClosed;
  }
  life_span()->OnBeforeClose(this);
  // The observers are moved out under the lock and released when the function returns, with the
  // lock free, since their destructors are the client's code. They stay registered during
  // OnBeforeClose.
  std::map<uint64_t, CefRefPtr<CefDevToolsMessageObserver>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(observers_);
  }
  if (view_) view_->remove_from_superview_without_needing_display();
}

bool EngineBrowser::deliver_creation(bool only_if_held) {
  {
    std::lock_guard lock(mutex_);
    // The queued delivery passes false and the OnAfterCreated event passes true. A browser made
    // normally refuses the event; a held one accepts it once, after which the phase is kCreated
    // and a second event gets false. One that was closed first is never announced.
    if (phase_ != Phase::kCreating || (only_if_held && !creation_held_)) return false;
    // Set before the handler runs, so a client that calls CloseBrowser from within OnAfterCreated
    // finds a browser that can be closed.
    phase_ = Phase::kCreated;
    creation_held_ = false;
  }
  life_span()->OnAfterCreated(this);
  return true;
}

bool EngineBrowser::SendDevToolsMessage(const void* message, size_t message_size) {
  // The bytes are copied because the caller's buffer need not outlast the call, while the echo
  // runs on a later turn. Null becomes an empty string, so that the journal has something to show.
  const std::string text = message ? std::string(static_cast<const char*>(message), message_size) : std::string();
  const auto script = platform::scripted_outcome("SendDevToolsMessage");
  // Null, empty and closed each make the send fail, whatever the script says. A browser still
  // being created, or one that is closing, accepts messages.
  const bool result = message && message_size > 0 && phase() != Phase::kClosed &&
                      (!script || qm::json_bool_or(*script, "result", true));
  // Failed sends are journaled too, with "result" false, so a test can tell a refused message from
  // one never sent.
  journal("SendDevToolsMessage", {{"message", text}, {"result", result}});
  // Echoing needs a script that asks for it and a send that succeeded. The echo goes to the
  // observers registered when its turn comes, not to those present at the time of the send.
  if (result && script && qm::json_bool_or(*script, "echo")) {
    CefRefPtr<EngineBrowser> self(this);
    platform::dispatch_async_main([self, text] { self->deliver_devtools(text); });
  }
  return result;
}

CefRefPtr<CefRegistration> EngineBrowser::AddDevToolsMessageObserver(CefRefPtr<CefDevToolsMessageObserver> observer) {
  // A null observer and a closed browser both give null and leave no journal entry.
  if (!observer) return nullptr;
  uint64_t token;
  {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::kClosed) return nullptr;
    token = next_observer_++;
    observers_.emplace(token, observer);
  }
  journal("AddDevToolsMessageObserver");
  // The caller must keep this object: if it is dropped at once, its destructor removes the
  // observer before any message arrives.
  return new Registration(this, token);
}

Json EngineBrowser::deliver_devtools(const std::string& message) {
  // Works on a copy of the list, so an observer may unregister itself or add others during
  // delivery without upsetting the loop or meeting the lock. One removed midway still gets this
  // message; one added midway waits for the next.
  std::vector<CefRefPtr<CefDevToolsMessageObserver>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [token, observer] : observers_) targets.push_back(observer);
  }
  Json result;
  for (const auto& observer : targets) result = observer->OnDevToolsMessage(this, message.data(), message.size());
  return result;
}

// A new browser, numbered next, its view inside the window information's
// parent view.
CefRefPtr<EngineBrowser> make_browser(const CefWindowInfo& window_info, CefRefPtr<CefClient> client,
                                      CefRefPtr<CefRequestContext> context) {
  // create() returns a reference that the caller owns, and adopt takes it over without counting it
  // again.
  platform::Ref<NSView> view = platform::Ref<NSView>::adopt(NSView::create(
      NSMakeRect(window_info.bounds.x, window_info.bounds.y, window_info.bounds.width, window_info.bounds.height)));
  // Without a parent view the browser is still made, and its view simply stands alone.
  if (window_info.parent_view) window_info.parent_view->add_subview(view.get());
  std::lock_guard lock(browsers().mutex);
  // Browsers and popups draw from the same counter, starting at 1: if the first CreateBrowser
  // gives 1, a popup it opens next gives 2. The lock is held until the browser is in the map.
  const int identifier = browsers().next_identifier++;
  CefRefPtr<EngineBrowser> browser = new EngineBrowser(identifier, std::move(client), std::move(context), view.get());
  browsers().all[identifier] = browser;
  return browser;
}

// The windows the host app made for its browsers' views (main thread).
std::vector<platform::Ref<NSWindow>>& host_windows() {
  // Has no lock of its own: browser_control and end_browsers both check for the main thread before
  // they touch it.
  static auto* windows = new std::vector<platform::Ref<NSWindow>>;
  return *windows;
}

// Reading an event request.
struct EventRequest {
  // Borrowed for the length of the event call. Whatever a client may keep, such as a download item
  // or a URL request, copies its data out instead of pointing here.
  const Json& request;
  // A counted reference, so the browser outlives a handler that makes everyone else let go of it.
  CefRefPtr<EngineBrowser> browser;

  // A field that is absent reads as a neutral value here and below: empty text, false or zero. An
  // event can therefore name just the fields its test cares about.
  std::string text(const char* name) const { return qm::json_string_or(request, name); }
  bool flag(const char* name) const { return qm::json_bool_or(request, name); }
  int64_t integer(const char* name) const { return qm::json_i64(request, name).value_or(0); }
  double number(const char* name) const {
    const Json* value = json_member(request, name);
    return value && value->is_number() ? value->get<double>() : 0.0;
  }
  CefRefPtr<CefFrame> frame() const {
    // Three cases: true gives the main frame, false gives a frame that is not the main one, and an
    // absent or non-boolean value gives null, as a handler may also receive.
    const Json* main = json_member(request, "main_frame");
    if (!main || !main->is_boolean()) return nullptr;
    return new Frame(browser, main->get<bool>());
  }
  CefRefPtr<CefRequest> url_request() const {
    const Json* url = json_member(request, "url");
    if (!url || !url->is_string()) return nullptr;
    return new Request(url->get<std::string>());
  }
  // "features" with the engine's field names; a value given has its set
  // flag on.
  CefPopupFeatures popup_features() const {
    CefPopupFeatures features;
    const Json* given = json_member(request, "features");
    if (!given || !given->is_object()) return features;
    // Given {"x": 10, "width": 300}, x becomes 10 with xSet 1 and width 300 with widthSet 1, while
    // the fields not given keep what CefPopupFeatures starts with. isPopup has no set flag, hence
    // the null passed for it.
    const auto read = [&](const char* name, int& value, int* set) {
      if (const auto number = qm::json_i64(*given, name)) {
        value = static_cast<int>(*number);
        if (set) *set = 1;
      }
    };
    read("x", features.x, &features.xSet);
    read("y", features.y, &features.ySet);
    read("width", features.width, &features.widthSet);
    read("height", features.height, &features.heightSet);
    read("isPopup", features.isPopup, nullptr);
    return features;
  }
  CefRefPtr<CefDownloadItem> download_item() const {
    const Json* item = json_member(request, "download_item");
    if (!item || !item->is_object()) return nullptr;
    return new DownloadItem(*item);
  }
  // The callback of kind `Callback`, unless the request says "callback": false.
  template <typename Callback>
  CefRefPtr<Callback> callback(const char* kind, std::shared_ptr<CallbackRecord>* record) const {
    // With "callback": false the handler gets null and the record stays null as well, which
    // answer() turns into a null "callback".
    if (!qm::json_bool_or(request, "callback", true)) return nullptr;
    *record = std::make_shared<CallbackRecord>(kind, browser->GetIdentifier());
    // The callback and the caller share one record, so the caller can still read what became of
    // the callback after handing it away.
    return new Callback(*record);
  }
};

Json answer(Json result, const std::shared_ptr<CallbackRecord>& record) {
  // The state is read here, after the handler has returned. A client that answers later shows as
  // "held" in this reply, and its answer is then found in the journal.
  return Json{{"result", std::move(result)}, {"callback", record ? Json(record->state()) : Json()}};
}

Json error(std::string text) { return Json{{"error", std::move(text)}}; }

using EventFunction = Json (*)(const EventRequest&);

CefRefPtr<CefClient> client_of(const EventRequest& e) { return e.browser->GetClient(); }

const std::map<std::string, EventFunction, std::less<>>& events() {
  // Each entry reads its arguments from the request, calls the client's handler or the default
  // one, and wraps what came back. GetAuthCredentials is left out because it must run on the IO
  // thread; browser_event sends it to auth_event.
  static const auto* table = new std::map<std::string, EventFunction, std::less<>>{
      {"OnAddressChange",
       [](const EventRequest& e) {
         CefRefPtr<CefFrame> frame = e.frame();
         // The address is stored before the client is told, so GetURL inside OnAddressChange
         // already gives the new one. An event for another frame, or for none, leaves the
         // browser's address alone.
         if (frame && frame->IsMain()) e.browser->set_url(e.text("url"));
         or_default(client_of(e)->GetDisplayHandler())->OnAddressChange(e.browser.get(), frame, e.text("url"));
         return answer(nullptr, nullptr);
       }},
      {"OnTitleChange",
       [](const EventRequest& e) {
         or_default(client_of(e)->GetDisplayHandler())->OnTitleChange(e.browser.get(), e.text("title"));
         return answer(nullptr, nullptr);
       }},
      {"OnLoadingProgressChange",
       [](const EventRequest& e) {
         or_default(client_of(e)->GetDisplayHandler())->OnLoadingProgressChange(e.browser.get(), e.number("progress"));
         return answer(nullptr, nullptr);
       }},
      {"OnLoadingStateChange",
       [](const EventRequest& e) {
         // Stored first, so that IsLoading, CanGoBack and CanGoForward agree with the arguments if
         // the handler asks for them.
         e.browser->set_loading_state(e.flag("isLoading"), e.flag("canGoBack"), e.flag("canGoForward"));
         or_default(client_of(e)->GetLoadHandler())
             ->OnLoadingStateChange(e.browser.get(), e.flag("isLoading"), e.flag("canGoBack"), e.flag("canGoForward"));
         return answer(nullptr, nullptr);
       }},
      {"CanDownload",
       [](const EventRequest& e) {
         const bool result = or_default(client_of(e)->GetDownloadHandler())
                                 ->CanDownload(e.browser.get(), e.text("url"), e.text("request_method"));
         return answer(result, nullptr);
       }},
      {"OnBeforeDownload",
       [](const EventRequest& e) {
         std::shared_ptr<CallbackRecord> record;
         CefRefPtr<CefBeforeDownloadCallback> callback =
             e.callback<BeforeDownloadCallback>("CefBeforeDownloadCallback", &record);
         // The move gives away this function's only reference. When the call is over, a remaining
         // reference is the client's, so "held" and "released" tell truly whether the client kept
         // the callback. The other events with a callback work the same way.
         const bool result = or_default(client_of(e)->GetDownloadHandler())
                                 ->OnBeforeDownload(e.browser.get(), e.download_item(), e.text("suggested_name"),
                                                    std::move(callback));
         return answer(result, record);
       }},
      {"OnDownloadUpdated",
       [](const EventRequest& e) {
         std::shared_ptr<CallbackRecord> record;
         CefRefPtr<CefDownloadItemCallback> callback =
             e.callback<DownloadItemCallback>("CefDownloadItemCallback", &record);
         or_default(client_of(e)->GetDownloadHandler())
             ->OnDownloadUpdated(e.browser.get(), e.download_item(), std::move(callback));
         // The handler returns nothing, so "result" is null and the callback's state carries the
         // outcome.
         return answer(nullptr, record);
       }},
      {"OnRequestMediaAccessPermission",
       [](const EventRequest& e) {
         std::shared_ptr<CallbackRecord> record;
         CefRefPtr<CefMediaAccessCallback> callback =
             e.callback<MediaAccessCallback>("CefMediaAccessCallback", &record);
         // The permission bits arrive as a signed 64-bit number and are cut to the 32 unsigned
         // bits the engine passes.
         const bool result = or_default(client_of(e)->GetPermissionHandler())
                                 ->OnRequestMediaAccessPermission(
                                     e.browser.get(), e.frame(), e.text("requesting_origin"),
                                     static_cast<uint32_t>(e.integer("requested_permissions")), std::move(callback));
         return answer(result, record);
       }},
      {"OnShowPermissionPrompt",
       [](const EventRequest& e) {
         std::shared_ptr<CallbackRecord> record;
         CefRefPtr<CefPermissionPromptCallback> callback =
             e.callback<PermissionPromptCallback>("CefPermissionPromptCallback", &record);
         const bool result = or_default(client_of(e)->GetPermissionHandler())
                                 ->OnShowPermissionPrompt(e.browser.get(), static_cast<uint64_t>(e.integer("prompt_id")),
                                                          e.text("requesting_origin"),
                                                          static_cast<uint32_t>(e.integer("requested_permissions")),
                                                          std::move(callback));
         return answer(result, record);
       }},
      {"OnDismissPermissionPrompt",
       [](const EventRequest& e) {
         or_default(client_of(e)->GetPermissionHandler())
             ->OnDismissPermissionPrompt(e.browser.get(), static_cast<uint64_t>(e.integer("prompt_id")),
                                         static_cast<cef_permission_request_result_t>(e.integer("result")));
         return answer(nullptr, nullptr);
       }},
      {"OnBeforePopup",
       [](const EventRequest& e) {
         CefPopupFeatures features = e.popup_features();
         CefWindowInfo window_info;
         // Starts as the opener's client, and the handler may replace it through the reference.
         // The popup below goes to whichever client is left here, and into the parent view the
         // handler put into window_info.
         CefRefPtr<CefClient> client = client_of(e);
         CefBrowserSettings settings;
         CefRefPtr<CefDictionaryValue> extra_info;
         // Starts as true, so the answer shows false only when the handler wrote it.
         bool no_javascript_access = true;
         const bool result = or_default(client_of(e)->GetLifeSpanHandler())
                                 ->OnBeforePopup(e.browser.get(), e.frame(), static_cast<int>(e.integer("popup_id")),
                                                 e.text("target_url"), e.text("target_frame_name"),
                                                 static_cast<cef_window_open_disposition_t>(
                                                     e.integer("target_disposition")),
                                                 e.flag("user_gesture"), features, window_info, client, settings,
                                                 extra_info, &no_javascript_access);
         Json answered = answer(result, nullptr);
         answered["no_javascript_access"] = no_javascript_access;
         // An allowed popup is made as the engine makes it, numbered next and
         // announced to the client it was given; "create": false keeps it
         // from being made (as when the engine aborts it).
         if (!result && qm::json_bool_or(e.request, "create", true) && client) {
           // Returning true from OnBeforePopup blocks the popup, so this runs on false, which is
           // also what the default handler gives. The popup shares the opener's request context.
           CefRefPtr<EngineBrowser> popup = make_browser(window_info, client, e.browser->GetRequestContext());
           // Queued, not called here, so the reply with the popup's number is built before the
           // client hears of it.
           platform::dispatch_async_main([popup] { popup->deliver_creation(false); });
           answered["popup"] = popup->GetIdentifier();
         }
         return answered;
       }},
      {"OnBeforePopupAborted",
       [](const EventRequest& e) {
         or_default(client_of(e)->GetLifeSpanHandler())
             ->OnBeforePopupAborted(e.browser.get(), static_cast<int>(e.integer("popup_id")));
         return answer(nullptr, nullptr);
       }},
      {"DoClose",
       [](const EventRequest& e) { return answer(e.browser->life_span()->DoClose(e.browser.get()), nullptr); }},
      {"OnBeforeBrowse",
       [](const EventRequest& e) {
         // An event without "url" passes a null request here, and one without "main_frame" a null
         // frame.
         const bool result = or_default(client_of(e)->GetRequestHandler())
                                 ->OnBeforeBrowse(e.browser.get(), e.frame(), e.url_request(), e.flag("user_gesture"),
                                                  e.flag("is_redirect"));
         return answer(result, nullptr);
       }},
      {"OnOpenURLFromTab",
       [](const EventRequest& e) {
         const bool result =
             or_default(client_of(e)->GetRequestHandler())
                 ->OnOpenURLFromTab(e.browser.get(), e.frame(), e.text("target_url"),
                                    static_cast<cef_window_open_disposition_t>(e.integer("target_disposition")),
                                    e.flag("user_gesture"));
         return answer(result, nullptr);
       }},
      {"OnCertificateError",
       [](const EventRequest& e) {
         std::shared_ptr<CallbackRecord> record;
         CefRefPtr<CefCallback> callback = e.callback<PlainCallback>("CefCallback", &record);
         const bool result = or_default(client_of(e)->GetRequestHandler())
                                 ->OnCertificateError(e.browser.get(), static_cast<int>(e.integer("cert_error")),
                                                      e.text("request_url"), new SSLInfo, std::move(callback));
         return answer(result, record);
       }},
      {"OnAfterCreated",
       [](const EventRequest& e) {
         // Delivers and reports in one step: a false result means the browser was never held back,
         // was announced already, or was closed before it could be.
         if (!e.browser->deliver_creation(true)) {
           return error("Browser " + std::to_string(e.browser->GetIdentifier()) + " has no creation held back.");
         }
         return answer(nullptr, nullptr);
       }},
      {"OnBeforeClose",
       [](const EventRequest& e) {
         // Skips DoClose and works in any phase. On a browser already closed it does nothing, and
         // the answer is the same null.
         e.browser->run_before_close();
         return answer(nullptr, nullptr);
       }},
      {"OnDevToolsMessage",
       [](const EventRequest& e) { return answer(e.browser->deliver_devtools(e.text("message")), nullptr); }},
  };
  return *table;
}

// GetAuthCredentials, on the engine's IO thread as the engine calls it.
Json auth_event(const EventRequest& e) {
  // Keeps the queue alive for the whole call; null here means that the engine is not initialized.
  std::shared_ptr<platform::SerialQueue> io = platform::cef_double::io_queue();
  if (!io) return error("The engine is not initialized.");
  Json result;
  std::shared_ptr<CallbackRecord> record;
  // Blocks the calling thread until the handler has returned, which is why the block may capture
  // locals by reference. A handler that waits for the calling thread would never finish.
  io->sync([&] {
    // Created and handed over on the IO thread. The client may answer it later from either thread,
    // and the journal entry names the one it used.
    CefRefPtr<CefAuthCallback> callback = e.callback<AuthCallback>("CefAuthCallback", &record);
    result = or_default(client_of(e)->GetRequestHandler())
                 ->GetAuthCredentials(e.browser.get(), e.text("origin_url"), e.flag("isProxy"), e.text("host"),
                                      static_cast<int>(e.integer("port")), e.text("realm"), e.text("scheme"),
                                      std::move(callback));
  });
  return answer(std::move(result), record);
}

}  // namespace

bool CefBrowserHost::CreateBrowser(const CefWindowInfo& window_info, CefRefPtr<CefClient> client,
                                   const CefString& url, const CefBrowserSettings& settings,
                                   CefRefPtr<CefDictionaryValue> extra_info,
                                   CefRefPtr<CefRequestContext> request_context) {
  const auto script = platform::consume_scripted_outcome("CreateBrowser");
  // Besides the script, the engine must be running, the call must come from the main thread and a
  // client must be given. The client test also protects life_span(), which uses the client without
  // checking it.
  const bool result = platform::cef_double::engine_running() && platform::is_main_thread() && client &&
                      (!script || qm::json_bool_or(*script, "result", true));
  // A refused creation makes no view and uses up no number, so the next success still gets the
  // next number in line.
  CefRefPtr<EngineBrowser> browser = result ? make_browser(window_info, client, request_context) : nullptr;
  const CefRect& b = window_info.bounds;
  // Refusals are journaled too, with "browser" 0. The entry is written before OnAfterCreated is
  // queued, so it comes ahead of whatever the client does in response.
  platform::journal_call("CreateBrowser", {{"browser", browser ? browser->GetIdentifier() : 0},
                                           {"url", url.ToString()},
                                           {"parent_view", window_info.parent_view != nullptr},
                                           {"bounds", Json::array({b.x, b.y, b.width, b.height})},
                                           {"hidden", window_info.hidden},
                                           {"runtime_style", static_cast<int>(window_info.runtime_style)},
                                           {"context", platform::cef_double::context_number(request_context)},
                                           {"extra_info", extra_info.get() != nullptr},
                                           {"result", result}});
  if (!browser) return false;
  if (script && !qm::json_bool_or(*script, "deliver", true)) {
    // Nothing is queued in this branch: the browser stays in kCreating, where CloseBrowser is
    // ignored, until the OnAfterCreated event delivers it.
    browser->hold_creation();
  } else {
    // The client hears of the browser after CreateBrowser has returned, so it must not expect
    // OnAfterCreated to have run by then.
    platform::dispatch_async_main([browser] { browser->deliver_creation(false); });
  }
  return true;
}

namespace qm::platform::cef_double {

std::optional<Json> browser_event(const std::string& handler, const Json& request) {
  const bool auth = handler == "GetAuthCredentials";
  const auto found = events().find(handler);
  // No value means that the name is not a browser handler; a known name with a bad request gives
  // an error object instead. The two must stay distinct for the caller.
  if (!auth && found == events().end()) return std::nullopt;
  const auto identifier = qm::json_i64(request, "browser");
  if (!identifier) return error("\"browser\" must be an integer.");
  CefRefPtr<EngineBrowser> browser = find_browser(static_cast<int>(*identifier));
  if (!browser) return error("There is no browser " + std::to_string(*identifier) + ".");
  const EventRequest e{request, browser};
  // Must come before the two lines below: for GetAuthCredentials `found` is the table's end and
  // must not be used, and the main-thread rule does not apply to it.
  if (auth) return auth_event(e);
  if (!is_main_thread()) return error("The engine calls " + handler + " on the main thread.");
  return found->second(e);
}

std::optional<Json> browser_control(const std::string& op, const Json& request) {
  // As in browser_event, no value means that this operation is not handled here.
  if (op != "host_window") return std::nullopt;
  if (!is_main_thread()) return error("Host windows are made on the main thread.");
  const auto identifier = qm::json_i64(request, "browser");
  if (!identifier) return error("\"browser\" must be an integer.");
  CefRefPtr<EngineBrowser> browser = find_browser(static_cast<int>(*identifier));
  // Closed browsers stay in the map and keep their view, so the error comes for numbers never
  // given out or already dropped by end_browsers.
  if (!browser || !browser->GetWindowHandle()) return error("There is no browser " + std::to_string(*identifier) + ".");
  // The host shows the container view, the outermost view around the
  // engine's.
  NSView* view = browser->GetWindowHandle();
  while (view->superview()) view = view->superview();
  // The container's own bounds become the window's content rectangle, so the window is made to the
  // view's size. For an engine view inside a parent inside a container, this is the container's.
  const NSRect bounds = view->bounds();
  platform::Ref<NSWindow> window = platform::Ref<NSWindow>::adopt(NSWindow::create(
      bounds, NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskResizable,
      NSBackingStoreBuffered, false));
  // By default a window made in code releases itself when closed. The Ref holds the reference
  // here, so leaving that on would release it twice.
  window->set_released_when_closed(false);
  window->set_content_view(view);
  window->center();
  window->make_key_and_order_front();
  // Keeps the window open after this call returns; end_browsers closes it.
  host_windows().push_back(window);
  return Json{{"window", window->number()}};
}

void end_browsers() {
  if (is_main_thread()) {
    // The list is emptied before the first window closes, so code that runs during a close finds
    // no half-closed list. Off the main thread the windows are left as they are.
    for (const auto& window : std::exchange(host_windows(), {})) window->close();
  }
  std::map<int, CefRefPtr<EngineBrowser>> dropped;  // released outside the lock
  std::lock_guard lock(browsers().mutex);
  // The browsers leave without DoClose or OnBeforeClose. One that the client still references
  // lives on, but events can no longer find it, and numbering continues from where it was.
  dropped.swap(browsers().all);
}

}  // namespace qm::platform::cef_double
