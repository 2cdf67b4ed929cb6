/*
 * Reads, finds and operates elements of a page, with route_element_verb choosing the handler by
 * method name. Getters, locators and form actions call an embedded script through
 * evaluate_in_page, while key strokes go out as Input.dispatchKeyEvent commands once the target
 * has been focused. Role and text searches filter the references of a full snapshot; locators
 * instead store what their script finds in the page's automation context under new "@e"
 * references. Verbs of several steps stop at the first failure and return its text.
 */
#include "browser_host/element_verbs.h"

#include <mutex>

#include "base/text.h"
#include "browser_host/element_scripts.h"
#include "browser_host/lookup.h"
#include "browser_host/page_input.h"
#include "browser_host/page_scripts.h"
#include "browser_host/snapshots.h"

namespace qm::browser {

namespace {

const Json kOk{{"ok", true}};

// Turns a missing member into an explicit null, so described_element gives the same three keys for
// each element.
Json member_or_null(const Json& object, const char* name) {
  const Json* value = json_member(object, name);
  return value ? *value : Json(nullptr);
}

Json described_element(const Json& entry) {
  return Json{{"name", member_or_null(entry, "name")},
              {"role", member_or_null(entry, "role")},
              {"selector", member_or_null(entry, "selector")}};
}

// The members of params a page script reads; the rest of the request (the
// worktree, the owner) never reaches the page.
Json script_params(const Json& params, std::initializer_list<const char*> names) {
  Json picked = Json::object();
  for (const char* name : names) {
    // Absent names are left out rather than sent as null, so the script can tell the two apart.
    if (const Json* value = json_member(params, name)) picked[name] = *value;
  }
  return picked;
}

// Style names of browser.get.styles: a comma-separated text (pieces
// trimmed, empty ones kept) or an array.
Json property_list(const Json& params) {
  // An array goes through unchanged, its entries unchecked; a missing value or another type gives
  // an empty list. The text " color, ,width" becomes "color", "" and "width".
  const Json* properties = json_member(params, "properties");
  if (properties && properties->is_array()) return *properties;
  Json list = Json::array();
  if (properties && properties->is_string()) {
    for (auto piece : split_on(properties->get_ref<const std::string&>(), ',')) {
      list.push_back(std::string(trim_ascii(piece)));
    }
  }
  return list;
}

// Only the count getter has its selector checked here; for the others the script receives whatever
// was given. The property list is passed to each getter, and is empty when the request has none.
PageResult getter(BrowserPage& page, const std::string& method, const Json& params) {
  if (method == "browser.get.count") {
    std::string error;
    if (!require_string_param(params, "selector", error)) return error;
  }
  return evaluate_in_page(page,
                          page_script_call(embedded_browser_getter_script(),
                                           {method, script_params(params, {"selector", "attr"}), property_list(params)}),
                          true);
}

// The full snapshot the search and the locators start from; its references
// join the caller's earlier ones.
std::variant<Json, std::string> full_snapshot_refs(BrowserPage& page) {
  auto snapshot = snapshot_browser_page(page, Json{{"append_refs", true}, {"max_depth", kDeepestSnapshot}, {"mode", "full"}});
  if (auto* failed = std::get_if<std::string>(&snapshot)) return *failed;
  const Json* refs = json_member(std::get<Json>(snapshot), "refs");
  // Both callers need the references, so a snapshot without an object of them counts as a failure.
  if (!refs || !refs->is_object()) return std::string("Snapshot has no refs");
  return *refs;
}

// The kind doubles as the name of the param that holds the wanted text. A role must match exactly,
// while a text need only occur somewhere in the name, with case respected: "Save" finds "Save as"
// but not "save". Matches keep the references the snapshot gave them.
PageResult search(BrowserPage& page, const std::string& kind, const Json& params) {
  auto refs = full_snapshot_refs(page);
  if (auto* failed = std::get_if<std::string>(&refs)) return *failed;
  std::string error;
  auto wanted = require_string_param(params, kind, error);
  if (!wanted) return error;
  Json matches = Json::object();
  for (const auto& [ref, entry] : std::get<Json>(refs).items()) {
    bool hit;
    if (kind == "role") {
      hit = member_or_null(entry, "role") == Json(*wanted);
    } else {
      const Json name = member_or_null(entry, "name");
      // Entries whose name is missing or not text are passed over; the type test must come first,
      // because get_ref throws on another type.
      hit = name.is_string() && name.get_ref<const std::string&>().find(*wanted) != std::string::npos;
    }
    if (hit) matches[ref] = described_element(entry);
  }
  // Counted before matches is moved into the answer.
  const size_t count = matches.size();
  return Json{{"count", count}, {"ok", true}, {"refs", std::move(matches)}};
}

// The snapshot's references are not read here; it only has to succeed before the locator script
// runs. The elements come from the script, and each gets a new reference, even one that an earlier
// call already found.
PageResult locate(BrowserPage& page, const std::string& kind, const Json& params) {
  auto refs = full_snapshot_refs(page);
  if (auto* failed = std::get_if<std::string>(&refs)) return *failed;
  const Json wanted = script_params(params, {"selector", "index", "label", "placeholder", "testid", "alt", "title"});
  auto found = evaluate_in_page(page, page_script_call(embedded_browser_locator_script(), {kind, wanted}), true);
  if (auto* failed = std::get_if<std::string>(&found)) return *failed;
  const Json& elements = std::get<Json>(found);
  if (!elements.is_array()) return std::string("Locator returned invalid result");
  Json answer = Json::object();
  // Taken only after the script has answered, so the lock is not held during the call into the
  // page. It covers both the counter and the reference map, which keeps concurrent calls from
  // handing out the same number.
  std::lock_guard<std::mutex> lock(page.page_lock);
  AutomationContext& context = current_automation_context(page);
  for (const Json& element : elements) {
    // With the counter at 7 this gives "@e7" and leaves 8 for the next element.
    const std::string ref = "@e" + std::to_string(page.next_ref_number++);
    // The context keeps the whole element, while the caller sees only its name, role and selector.
    context.refs[ref] = element;
    answer[ref] = described_element(element);
  }
  return Json{{"count", elements.size()}, {"ok", true}, {"refs", std::move(answer)}};
}

// The element action script on params "selector" (required).
PageResult element_action(BrowserPage& page, const char* action, const Json& params, const Json& value = nullptr) {
  std::string error;
  auto selector = require_string_param(params, "selector", error);
  if (!selector) return error;
  // The two trailing zeros fill the x and y places of the script's arguments, which scroll alone
  // sets.
  return evaluate_in_page(page, page_script_call(embedded_browser_element_action_script(), {action, *selector, value, 0, 0}),
                          true);
}

PageResult set_value(BrowserPage& page, const char* action, const Json& params) {
  std::string error;
  // element_action checks the selector again; testing it here makes a missing selector be reported
  // ahead of a missing value.
  if (!require_string_param(params, "selector", error)) return error;
  auto value = require_string_param(params, "value", error);
  if (!value) return error;
  return element_action(page, action, params, *value);
}

// Unlike the other element actions, this one needs no selector: the script gets null in its place.
// A missing x or y counts as 0.
PageResult scroll(BrowserPage& page, const Json& params) {
  const auto selector = string_param(params, "selector");
  const Json target = selector ? Json(*selector) : Json(nullptr);
  return evaluate_in_page(page,
                          page_script_call(embedded_browser_element_action_script(),
                                           {"scroll", target, nullptr, json_i64(params, "x").value_or(0),
                                            json_i64(params, "y").value_or(0)}),
                          true);
}

// Reads the state first and clicks only if it differs, since a click on a box already in the
// wanted state would toggle it away. An answer that is not a boolean differs from both values and
// so leads to a click.
PageResult set_checked(BrowserPage& page, const Json& params, bool wanted) {
  auto state = element_action(page, "checked", params);
  if (auto* failed = std::get_if<std::string>(&state)) return *failed;
  if (std::get<Json>(state) != Json(wanted)) {
    // The selector can be read without a check because element_action has already failed if it was
    // missing.
    auto clicked = click_in_page(page, *string_param(params, "selector"), false, false);
    if (auto* failed = std::get_if<std::string>(&clicked)) return *failed;
  }
  return Json{{"checked", wanted}, {"ok", true}};
}

PageResult key_event(BrowserPage& page, Json event) { return send_page_command(page, "Input.dispatchKeyEvent", event); }

// Each Unicode scalar value of UTF-8 `text` as its own text.
std::vector<std::string> characters_of(const std::string& text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The tests run from the highest lead byte down, since 0xf0 also passes the 0xe0 test. For
    // "é", bytes c3 a9, the lead gives 2. A stray continuation byte counts as 1, so the loop
    // always moves on, and substr shortens a sequence cut off at the end of the text.
    const size_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
    out.push_back(text.substr(i, length));
    i += length;
  }
  return out;
}

// Sends a key down and a key up for each character; only the down event carries "text", so the
// character is entered once. A failure part way leaves the earlier characters typed.
PageResult type_text(BrowserPage& page, const Json& params) {
  std::string error;
  auto text = require_string_param(params, "text", error);
  if (!text) return error;
  for (const std::string& character : characters_of(*text)) {
    auto down = key_event(page, Json{{"key", character}, {"text", character}, {"type", "keyDown"}});
    if (std::holds_alternative<std::string>(down)) return down;
    auto up = key_event(page, Json{{"key", character}, {"type", "keyUp"}});
    if (std::holds_alternative<std::string>(up)) return up;
  }
  return kOk;
}

// "browser.keydown" sends only the first event, "browser.keyup" only the second, and
// "browser.press" both in that order. After a lone key down the key stays held until a matching
// key up is sent.
PageResult press_key(BrowserPage& page, const std::string& method, const Json& params) {
  std::string error;
  auto key = require_string_param(params, "key", error);
  if (!key) return error;
  const int code = virtual_key_code(*key);
  const int modifiers = modifier_bits(params);
  if (method != "browser.keyup") {
    Json down{{"key", *key}, {"modifiers", modifiers}, {"type", "keyDown"}, {"windowsVirtualKeyCode", code}};
    // The size is in bytes, so named keys and characters outside ASCII carry no text from this
    // line. Enter is the exception below: it needs a carriage return to act as a line break or a
    // submit.
    if (key->size() == 1) down["text"] = *key;
    if (*key == "Enter") down["text"] = "\r";
    if (auto sent = key_event(page, down); std::holds_alternative<std::string>(sent)) return sent;
  }
  if (method != "browser.keydown") {
    Json up{{"key", *key}, {"modifiers", modifiers}, {"type", "keyUp"}, {"windowsVirtualKeyCode", code}};
    if (auto sent = key_event(page, up); std::holds_alternative<std::string>(sent)) return sent;
  }
  return kOk;
}

// Focus goes through element_action, so these verbs all require a selector, and no key is sent if
// focusing fails.
PageResult keyboard(BrowserPage& page, const std::string& method, const Json& params) {
  auto focused = element_action(page, "focus", params);
  if (auto* failed = std::get_if<std::string>(&focused)) return *failed;
  if (method == "browser.type") return type_text(page, params);
  return press_key(page, method, params);
}

}  // namespace

// Names are compared exactly, case included. A letter gives the same code in either case: "a" is
// 97 - 97 + 65 = 65, as is "A". Other single bytes keep their own value, so "7" gives 55, while
// "F5" is not in the table and gives 0.
int virtual_key_code(const std::string& key) {
  static const std::pair<const char*, int> kNamed[] = {
      {"Enter", 13}, {"Tab", 9},      {"Backspace", 8}, {"Escape", 27}, {"Delete", 46},  {"ArrowLeft", 37}, {"ArrowUp", 38},
      {"ArrowRight", 39}, {"ArrowDown", 40}, {"Home", 36}, {"End", 35}, {"PageUp", 33}, {"PageDown", 34},
  };
  for (const auto& [name, code] : kNamed) {
    if (key == name) return code;
  }
  if (key.size() == 1) {
    const char c = key[0];
    return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : static_cast<unsigned char>(c);
  }
  return 0;
}

// Params without an array give 0, and entries that match no name are ignored. ["ctrl", "shift"]
// gives 2 | 8 = 10, and naming both "ctrl" and "control" still sets the one bit.
int modifier_bits(const Json& params) {
  const Json* modifiers = json_member(params, "modifiers");
  if (!modifiers || !modifiers->is_array()) return 0;
  int bits = 0;
  for (const Json& name : *modifiers) {
    if (name == "alt") bits |= 1;
    if (name == "ctrl" || name == "control") bits |= 2;
    if (name == "meta") bits |= 4;
    if (name == "shift") bits |= 8;
  }
  return bits;
}

std::optional<PageResult> route_element_verb(BrowserPage& page, const std::string& method, const Json& params) {
  // The prefix alone claims the name, so an unknown getter goes to the script instead of yielding
  // nullopt.
  if (method.starts_with("browser.get.") || method.starts_with("browser.is.")) return getter(page, method, params);
  if (method.starts_with("browser.find.")) {
    // What follows the prefix is the kind: "browser.find.label" gives "label". Kinds other than
    // "role" and "text" go to the locator script unchecked.
    const std::string kind = method.substr(std::string_view("browser.find.").size());
    if (kind == "role" || kind == "text") return search(page, kind, params);
    return locate(page, kind, params);
  }
  if (method == "browser.fill") return set_value(page, "fill", params);
  if (method == "browser.select") return set_value(page, "select", params);
  if (method == "browser.focus") return element_action(page, "focus", params);
  if (method == "browser.scroll_into_view") return element_action(page, "scroll_into_view", params);
  if (method == "browser.highlight") return element_action(page, "highlight", params);
  if (method == "browser.scroll") return scroll(page, params);
  if (method == "browser.check") return set_checked(page, params, true);
  if (method == "browser.uncheck") return set_checked(page, params, false);
  if (method == "browser.type" || method == "browser.press" || method == "browser.keydown" || method == "browser.keyup") {
    return keyboard(page, method, params);
  }
  return std::nullopt;
}

}  // namespace qm::browser
