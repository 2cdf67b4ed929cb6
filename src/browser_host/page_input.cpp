/*
 * Turns input verbs into DevTools commands and polls a page for a condition. A click asks a page
 * script for the element's point, shifts it by the selected frame's origin and sends mouse events
 * there; raw events are passed on after a check of their type. route_input_verb is the way in from
 * the common action path, which has already replaced element references by selectors.
 */
#include "browser_host/page_input.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "browser_host/element_scripts.h"
#include "browser_host/page_scripts.h"
#include "browser_host/snapshots.h"

namespace qm::browser {

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kDefaultWaitMs = 5000;
constexpr uint64_t kLongestWaitMs = 60000;

// A missing or non-numeric coordinate counts as no offset.
double number_or_zero(const Json& object, const char* name) {
  const Json* value = json_member(object, name);
  return value && value->is_number() ? value->get<double>() : 0.0;
}

PageResult mouse_event(BrowserPage& page, Json event) {
  return send_page_command(page, "Input.dispatchMouseEvent", event);
}

}  // namespace

// Events go out one by one, and the first that fails ends the click with its error, leaving the
// earlier ones in effect.
PageResult click_in_page(BrowserPage& page, const std::string& selector, bool dblclick, bool hover) {
  auto point = evaluate_in_page(page, page_script_call(embedded_browser_click_point_script(), {selector}), true);
  if (auto* failed = std::get_if<std::string>(&point)) return *failed;
  const Json& centre = std::get<Json>(point);
  const Json* cx = json_member(centre, "x");
  const Json* cy = json_member(centre, "y");
  if (!cx || !cx->is_number() || !cy || !cy->is_number()) return std::string("Element has no position");
  double x = cx->get<double>();
  double y = cy->get<double>();

  std::optional<std::string> frame;
  {
    // The selector is copied out so that page_lock is free again before the next command is sent.
    std::lock_guard<std::mutex> lock(page.page_lock);
    frame = current_automation_context(page).selected_frame;
  }
  if (frame) {
    // The point is relative to the frame, while mouse events use the top page's coordinates, so
    // this script runs outside the frame. A point at 40,20 in a frame at 100,300 becomes 140,320.
    auto origin = evaluate_in_page(page, page_script_call(embedded_browser_frame_origin_script(), {*frame}), false);
    if (auto* failed = std::get_if<std::string>(&origin)) return *failed;
    x += number_or_zero(std::get<Json>(origin), "x");
    y += number_or_zero(std::get<Json>(origin), "y");
  }

  // The move comes before a press so that the page sees the pointer arrive; for a hover it is the
  // whole action.
  if (auto moved = mouse_event(page, Json{{"type", "mouseMoved"}, {"x", x}, {"y", y}});
      std::holds_alternative<std::string>(moved)) {
    return moved;
  }
  if (!hover) {
    // A double click is two press and release pairs with clickCount 1 and then 2; Chromium takes
    // the second pair as the double click from that count.
    for (int count = 1; count <= (dblclick ? 2 : 1); ++count) {
      for (const char* type : {"mousePressed", "mouseReleased"}) {
        auto sent = mouse_event(page, Json{{"button", "left"}, {"clickCount", count}, {"type", type}, {"x", x}, {"y", y}});
        if (std::holds_alternative<std::string>(sent)) return sent;
      }
    }
  }
  return Json{{"ok", true}};
}

PageResult dispatch_browser_input_event(BrowserPage& page, const Json& params) {
  const Json* event = json_member(params, "event");
  if (!event) return std::string("event is required");
  std::string error;
  // An event that is not an object is refused here as well, as one without a type.
  auto type = require_string_param(*event, "type", error);
  if (!type) return error;
  const char* method = nullptr;
  if (*type == "mousePressed" || *type == "mouseReleased" || *type == "mouseMoved" || *type == "mouseWheel") {
    method = "Input.dispatchMouseEvent";
  } else if (*type == "keyDown" || *type == "keyUp" || *type == "rawKeyDown" || *type == "char") {
    method = "Input.dispatchKeyEvent";
  } else if (*type == "insertText") {
    method = "Input.insertText";
  } else {
    return std::string("Unsupported browser input event");
  }
  Json command = *event;
  // Input.insertText has no `type` parameter; the mouse and key commands need theirs.
  if (*type == "insertText") command.erase("type");
  auto sent = send_page_command(page, method, command);
  if (auto* failed = std::get_if<std::string>(&sent)) return *failed;
  return Json{{"ok", true}};
}

// On the action path the wait holds the action lock, so another acting verb that arrives meanwhile
// may give up as busy after 5 s.
PageResult wait_for_browser_condition(BrowserPage& page, const Json& params) {
  std::string error;
  auto type = require_string_param(params, "type", error);
  if (!type) return error;
  const auto started = std::chrono::steady_clock::now();
  // A timeout of 90000 is cut to 60000, and a missing one becomes 5000.
  const auto limit = std::chrono::milliseconds(std::min(json_u64(params, "timeout").value_or(kDefaultWaitMs), kLongestWaitMs));
  Json value = nullptr;
  if (*type == "selector" || *type == "text" || *type == "url") {
    // The value is in the parameter named like the type, except that "url" takes "pattern". "load"
    // needs none and passes null.
    auto named = require_string_param(params, *type == "url" ? "pattern" : *type, error);
    if (!named) return error;
    value = *named;
  } else if (*type != "load") {
    return std::string("Unknown browser wait type");
  }
  const std::string condition = page_script_call(embedded_browser_wait_condition_script(), {*type, value});
  for (;;) {
    auto holds = evaluate_in_page(page, condition, true);
    // Only a literal true ends the wait. A failed evaluation counts as not yet, since a page in
    // the middle of a navigation can fail one.
    if (auto* answer = std::get_if<Json>(&holds); answer && *answer == Json(true)) return Json{{"ok", true}};
    // Tested after the evaluation, so even a limit of 0 checks the condition once.
    if (std::chrono::steady_clock::now() - started >= limit) return "Timed out waiting for browser " + *type;
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace qm::browser

namespace qm::browser {

// nullopt lets route_page_verb try the next family; a missing selector is an answer and ends the
// routing.
std::optional<PageResult> route_input_verb(BrowserPage& page, const std::string& method, const Json& params) {
  if (method == "browser.snapshot") return snapshot_browser_page(page, params);
  if (method == "browser.input") return dispatch_browser_input_event(page, params);
  if (method == "browser.wait") return wait_for_browser_condition(page, params);
  const bool dblclick = method == "browser.dblclick";
  const bool hover = method == "browser.hover";
  if (method == "browser.click" || dblclick || hover) {
    std::string error;
    auto selector = require_string_param(params, "selector", error);
    if (!selector) return error;
    return click_in_page(page, *selector, dblclick, hover);
  }
  return std::nullopt;
}

}  // namespace qm::browser
