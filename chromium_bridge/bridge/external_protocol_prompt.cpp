// A blocked link whose scheme belongs to another application is offered to
// it only after the user agrees in a warning sheet on the browser's window,
// and only for a link that came from a user gesture. Each browser has at
// most one prompt, each window carries at most one sheet, and at most 16
// prompts are up at once; anything else is dropped without a word.
#include "chromium_bridge/bridge/external_protocol_prompt.h"

#include <cctype>
#include <string>
#include <string_view>

#include "chromium_bridge/bridge/bridge_state.h"
#include "chromium_bridge/bridge/popups.h"
#include "platform/cef/cef_parser.h"
#include "platform/ns_url_components.h"
#include "platform/ns_workspace.h"

namespace qm::chromium_bridge {
namespace {

using qm::platform::Ref;

constexpr size_t kMaxPromptURLBytes = 4096;
constexpr size_t kMaxPendingPrompts = 16;

uint64_t g_next_external_protocol_token = 0;

uint64_t NextToken() {
  if (++g_next_external_protocol_token == 0) ++g_next_external_protocol_token;
  return g_next_external_protocol_token;
}

// Schemes that are never handed to another application: the ones the
// browser loads itself, and the ones no page may reach by a link.
bool IsPromptableScheme(std::string_view scheme) {
  static constexpr std::string_view kNoPrompt[] = {
      "http",       "https",  "blob", "data",             "file",     "about",
      "filesystem", "javascript", "chrome", "chrome-extension", "devtools", "view-source"};
  if (scheme.empty()) return false;
  for (const std::string_view refused : kNoPrompt) {
    if (scheme == refused) return false;
  }
  return true;
}

std::string Lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The host of the main frame's current URL, or "This website".
std::string DisplayedSite(CefRefPtr<CefBrowser> browser) {
  CefRefPtr<CefFrame> frame = browser->GetMainFrame();
  const std::string url = frame ? frame->GetURL().ToString() : std::string();
  if (!url.empty()) {
    if (const auto parts = qm::platform::url_components(url); parts && parts->host && !parts->host->empty()) {
      return *parts->host;
    }
  }
  return "This website";
}

bool WindowHasPrompt(const NSWindow* window) {
  for (const auto& [identifier, pending] : g_pending_external_protocols) {
    if (pending.window.refers_to(window) && !pending.window.expired()) return true;
  }
  return false;
}

void CompletePrompt(int32_t browser_id, uint64_t token, const std::string& url, NSModalResponse response) {
  const auto found = g_pending_external_protocols.find(browser_id);
  if (found == g_pending_external_protocols.end() || found->second.token != token || found->second.url != url) return;
  g_pending_external_protocols.erase(found);
  if (response != NSAlertFirstButtonReturn || url.empty()) return;
  CefURLParts parts;
  if (!CefParseURL(url, parts) || Lowercase(parts.scheme.ToString()) == "file") return;
  qm::platform::workspace_open_url(url);
}

}  // namespace

void PresentExternalProtocolPrompt(CefRefPtr<CefBrowser> browser, const CefString& url, bool user_gesture) {
  if (!browser || !user_gesture) return;
  CefURLParts parts;
  if (!CefParseURL(url, parts)) return;
  const std::string scheme = Lowercase(parts.scheme.ToString());
  if (!IsPromptableScheme(scheme)) return;
  const std::string link = url.ToString();
  const int32_t browser_id = browser->GetIdentifier();
  if (link.empty() || link.size() > kMaxPromptURLBytes || browser_id <= 0 ||
      g_pending_external_protocols.size() >= kMaxPendingPrompts) {
    return;
  }
  if (g_pending_external_protocols.contains(browser_id)) return;
  NSWindow* window = WindowForBrowser(browser);
  if (!window || window->attached_sheet() || WindowHasPrompt(window)) return;

  const uint64_t token = NextToken();
  const Ref<NSAlert> alert = Ref<NSAlert>::adopt(NSAlert::create());
  alert->set_alert_style(NSAlertStyleWarning);
  alert->set_message_text("Open an external application?");
  alert->set_informative_text(DisplayedSite(browser) + " wants to open a \u201C" + scheme +
                              "\u201D link. Continue only if you trust this site.");
  alert->add_button_with_title("Open Application");
  alert->add_button_with_title("Cancel");
  g_pending_external_protocols[browser_id] =
      PendingExternalProtocolPrompt{token, link, alert, qm::platform::Weak<NSWindow>(window)};
  alert->begin_sheet_modal_for_window(window, [browser_id, token, link](NSModalResponse response) {
    CompletePrompt(browser_id, token, link, response);
  });
}

void CancelExternalProtocolPromptForBrowser(int32_t browser_id) {
  if (browser_id <= 0) return;
  const auto found = g_pending_external_protocols.find(browser_id);
  if (found == g_pending_external_protocols.end()) return;
  const PendingExternalProtocolPrompt pending = std::move(found->second);
  g_pending_external_protocols.erase(found);
  const Ref<NSWindow> window = pending.window.load();
  if (window && pending.alert && window->attached_sheet() == pending.alert->window()) {
    window->end_sheet(pending.alert->window(), NSAlertSecondButtonReturn);
  }
}

}  // namespace qm::chromium_bridge
