/*
 * Carries out page verbs, mostly by sending a DevTools command or evaluating a script in the page
 * and turning the outcome into a small JSON answer or an error text. route_navigation_verb picks
 * the handler by the method's name. Reload and history moves reset the page's automation contexts;
 * the frame choice is kept in such a context and, like the page's activity, is changed here under
 * page_lock. Dialog answers have an entry of their own, which works on the connection's live state
 * under that state's lock.
 */
#include "browser_host/navigation_verbs.h"

#include <mutex>

#include "browser_host/cdp.h"
#include "browser_host/lookup.h"
#include "browser_host/page_scripts.h"

namespace qm::browser {

namespace {

const Json kOk{{"ok", true}};

Json ok_with_browser_id(const BrowserPage& page) { return Json{{"ok", true}, {"browser_id", page.browser_id}}; }

// The verb's answer once its command succeeded; the command's failure as is.
PageResult after(const PageResult& command, Json answer) {
  if (auto* error = std::get_if<std::string>(&command)) return *error;
  return answer;
}

PageResult navigate(BrowserPage& page, const Json& params) {
  std::string error;
  auto url = require_string_param(params, "url", error);
  if (!url) return error;
  return navigate_browser_page(page, *url);
}

PageResult reload(BrowserPage& page) {
  // Done before the command is sent, so the contexts are reset even when the reload then fails.
  reset_automation_contexts(page);
  return after(send_page_command(page, "Page.reload", Json::object()), kOk);
}

PageResult move_in_history(BrowserPage& page, int64_t step) {
  auto history = send_page_command(page, "Page.getNavigationHistory", Json::object());
  if (auto* error = std::get_if<std::string>(&history)) return *error;
  const Json& result = std::get<Json>(history);
  // Back from index 2 looks at entry 1; forward from 2 with three entries gives 3, which is out of
  // range. A missing currentIndex counts as 0.
  const int64_t index = json_i64(result, "currentIndex").value_or(0) + step;
  const Json* entries = json_member(result, "entries");
  // At either end of the history the verb succeeds without sending a move, and the contexts are
  // left as they were.
  if (!entries || !entries->is_array() || index < 0 || index >= static_cast<int64_t>(entries->size())) return kOk;
  reset_automation_contexts(page);
  // The command wants the entry's own id, not its position in the list.
  const Json* entry_id = json_member((*entries)[static_cast<size_t>(index)], "id");
  return after(send_page_command(page, "Page.navigateToHistoryEntry",
                                 Json{{"entryId", entry_id ? *entry_id : Json(nullptr)}}),
               kOk);
}

PageResult eval(BrowserPage& page, const Json& params) {
  std::string error;
  auto script = require_string_param(params, "script", error);
  if (!script) return error;
  auto value = evaluate_in_page(page, *script, true);
  if (auto* failed = std::get_if<std::string>(&value)) return *failed;
  return Json{{"ok", true}, {"result", std::get<Json>(std::move(value))}};
}

PageResult screenshot(BrowserPage& page) {
  // With captureBeyondViewport false the picture stops at the visible viewport. The image comes
  // back as base64 text and is passed on undecoded.
  auto shot = send_page_command(page, "Page.captureScreenshot", Json{{"format", "png"}, {"captureBeyondViewport", false}});
  if (auto* error = std::get_if<std::string>(&shot)) return *error;
  const Json* data = json_member(std::get<Json>(shot), "data");
  return Json{{"ok", true}, {"data", data ? *data : Json(nullptr)}};
}

PageResult inspect(BrowserPage& page, const Json& params) {
  const Json* x = json_member(params, "x");
  if (!x || !x->is_number()) return std::string("x is required");
  const Json* y = json_member(params, "y");
  if (!y || !y->is_number()) return std::string("y is required");
  // The script's value is the whole answer; no "ok" member is added here.
  return evaluate_in_page(page, page_script_call(embedded_browser_inspect_element_script(), {*x, *y}), false);
}

PageResult select_frame(BrowserPage& page, const Json& params) {
  std::string error;
  auto selector = require_string_param(params, "selector", error);
  if (!selector) return error;
  auto reachable = evaluate_in_page(page, page_script_call(embedded_browser_frame_check_script(), {*selector}), false);
  if (auto* failed = std::get_if<std::string>(&reachable)) return *failed;
  // Only JSON true passes; null, 1 or a string counts as not reachable.
  if (std::get<Json>(reachable) != Json(true)) {
    return std::string(
        "Frame was not found or is cross-origin; remote frame selection currently requires same-origin content");
  }
  {
    // Taken after the page has answered, just to store the choice. The refs are cleared in the
    // same locked step, so that none from the former frame is left beside the new selector.
    std::lock_guard<std::mutex> lock(page.page_lock);
    AutomationContext& context = current_automation_context(page);
    context.selected_frame = *selector;
    context.refs.clear();
  }
  return Json{{"ok", true}, {"selector", *selector}};
}

PageResult select_main_frame(BrowserPage& page) {
  std::lock_guard<std::mutex> lock(page.page_lock);
  AutomationContext& context = current_automation_context(page);
  context.selected_frame.reset();
  context.refs.clear();
  return kOk;
}

PageResult add_init_script(BrowserPage& page, const Json& params) {
  std::string error;
  auto script = require_string_param(params, "script", error);
  if (!script) return error;
  // The browser runs such a script in documents created from now on, not in the one already
  // loaded. The identifier it returns is dropped.
  return after(send_page_command(page, "Page.addScriptToEvaluateOnNewDocument", Json{{"source", *script}}), kOk);
}

PageResult add_script(BrowserPage& page, const Json& params) {
  std::string error;
  auto script = require_string_param(params, "script", error);
  if (!script) return error;
  // Runs once, in the document now loaded. Unlike eval, the script's value is dropped and only a
  // failure is reported.
  return after(evaluate_in_page(page, *script, true), kOk);
}

PageResult add_style(BrowserPage& page, const Json& params) {
  std::string error;
  auto css = require_string_param(params, "css", error);
  if (!css) return error;
  return after(evaluate_in_page(page, page_script_call(embedded_browser_add_style_script(), {*css}), true), kOk);
}

PageResult set_task(BrowserPage& page, const Json& params) {
  auto member = [&](const char* name) {
    const Json* value = json_member(params, name);
    return value ? *value : Json(nullptr);
  };
  // Members the request leaves out become null, and the activity is replaced as a whole, so
  // nothing of an earlier task remains.
  Json activity{{"agent", member("agent")}, {"task", member("task")}, {"intent", member("intent")}};
  std::lock_guard<std::mutex> lock(page.page_lock);
  page.activity = std::move(activity);
  return ok_with_browser_id(page);
}

PageResult clear_task(BrowserPage& page) {
  std::lock_guard<std::mutex> lock(page.page_lock);
  page.activity = nullptr;
  return ok_with_browser_id(page);
}

}  // namespace

// A verb that fails still gives a filled optional, holding the error text; nullopt means only that
// the name is not known here.
std::optional<PageResult> route_navigation_verb(BrowserPage& page, const std::string& method, const Json& params) {
  if (method == "browser.navigate") return navigate(page, params);
  if (method == "browser.stop") return after(send_page_command(page, "Page.stopLoading", Json::object()), kOk);
  if (method == "browser.reload") return reload(page);
  if (method == "browser.back") return move_in_history(page, -1);
  if (method == "browser.forward") return move_in_history(page, 1);
  if (method == "browser.eval") return eval(page, params);
  if (method == "browser.screenshot") return screenshot(page);
  if (method == "browser.inspect") return inspect(page, params);
  if (method == "browser.frame.select") return select_frame(page, params);
  if (method == "browser.frame.main") return select_main_frame(page);
  if (method == "browser.addinitscript") return add_init_script(page, params);
  if (method == "browser.addscript") return add_script(page, params);
  if (method == "browser.addstyle") return add_style(page, params);
  if (method == "browser.focus_webview") return after(send_page_command(page, "Page.bringToFront", Json::object()), kOk);
  if (method == "browser.is_webview_focused") return Json{{"focused", false}, {"remote", true}};
  if (method == "browser.task") return set_task(page, params);
  if (method == "browser.done") return clear_task(page);
  return std::nullopt;
}

PageResult answer_browser_dialog(BrowserPage& page, const std::string& method, const Json& params) {
  if (!page.browser || !page.browser->connection || !page.browser->connection->live_state) {
    return std::string(kBrowserStoppedText);
  }
  // Any other method name counts as a dismissal.
  const bool accept = method == "browser.dialog.accept";
  const std::string prompt = string_param(params, "prompt_text").value_or("");
  {
    LivePageState& live = *page.browser->connection->live_state;
    std::lock_guard<std::mutex> lock(live.lock);
    if (!live.pending_dialog) {
      // A viewer can answer only a dialog that is open; it may not arm an answer for a later one.
      if (string_param(params, "viewer_id")) return std::string("Browser dialog is no longer pending");
      // The event router answers the next dialog with this as it opens.
      live.dialog_answer = DialogAnswer{accept, prompt};
      return Json{{"ok", true}, {"pending", false}, {"configured", true}};
    }
    // Optional: without dialog_id the open dialog is answered, whichever it is. With it, an answer
    // meant for an earlier dialog is refused.
    if (const Json* wanted = json_member(params, "dialog_id")) {
      const Json* pending = json_member(*live.pending_dialog, "id");
      if (!pending || *pending != *wanted) return std::string("Browser dialog has changed; refresh before responding");
    }
  }
  // Sent once live.lock is released. In the answer "pending" tells that a dialog was open, and
  // "configured" that the choice was stored for the next one instead.
  return after(send_page_command(page, "Page.handleJavaScriptDialog", Json{{"accept", accept}, {"promptText", prompt}}),
               Json{{"ok", true}, {"pending", true}, {"configured", false}});
}

}  // namespace qm::browser
