/*
 * Turns the driver's loosely typed window JSON into typed targets, and targets into status JSON. A
 * reply goes through parse_window_list, which filters and orders it, and first_usable_window then
 * takes the first entry with acceptable bounds. Only the pid and window id are required; other
 * missing members get a default or null. The functions keep no state.
 */
#include "computer_host/native/native_target.h"

#include <algorithm>
#include <climits>

namespace qm::computer {

namespace {

// Joins the lambdas into one overload set for std::visit, so a new NativeTarget alternative
// without a matching lambda fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A missing or non-boolean member is not false, so a window whose driver reports no visibility
// flags counts as visible.
bool is_false(const Json& window, const char* key) {
  const Json* v = json_member(window, key);
  return v && v->is_boolean() && !v->get<bool>();
}

// Requires the same two ids as parse_window_record, so a window that passes here can also be read
// there.
bool is_normal_window(const Json& window) {
  if (!window.is_object() || !json_unsigned(window, "pid") || !json_unsigned(window, "window_id")) return false;
  const Json* layer = json_member(window, "layer");
  if (!layer || !layer->is_number_integer()) return true;
  return layer->get<int64_t>() == 0;
}

struct SortKey {
  bool hidden;
  int64_t z;
};

SortKey window_sort_key(const Json& window) {
  // INT64_MIN places a window without "z_index" behind those that have one, within its own
  // visibility group.
  SortKey key{is_false(window, "on_current_space") || is_false(window, "is_on_screen"), INT64_MIN};
  if (auto z = json_i64(window, "z_index")) key.z = *z;
  return key;
}

// Absent bounds give no reason to reject a window, but bounds without a numeric width and height
// do. A size of 1 × 30 fails, because both sides must exceed 1.
bool usable_bounds(const Json& window) {
  const Json* bounds = json_member(window, "bounds");
  if (!bounds || bounds->is_null()) return true;
  const Json* w = json_member(*bounds, "width");
  const Json* h = json_member(*bounds, "height");
  return w && h && w->is_number() && h->is_number() && w->get<double>() > 1 && h->get<double>() > 1;
}

}  // namespace

Json native_target_json(const NativeTarget& target) {
  Json out = Json::object();
  std::visit(Overloaded{
                 [&](const DesktopTarget&) { out["kind"] = "desktop"; },
                 [&](const AppTarget& app) {
                   out["kind"] = "app";
                   out["app"] = app.name;
                   out["pending"] = true;
                 },
                 [&](const DriverWindow& w) {
                   out["kind"] = "window";
                   out["app"] = w.app_name;
                   out["title"] = w.title;
                   out["pid"] = w.pid;
                   out["window_id"] = w.window_id;
                 },
             },
             target);
  return out;
}

std::optional<uint64_t> json_unsigned(const Json& object, std::string_view key) {
  if (auto u = json_u64(object, key)) return u;
  // Covers an integer that only the signed reader accepts: 5 is taken, while -1 gives nullopt and
  // does not wrap to a huge id.
  if (auto i = json_i64(object, key); i && *i >= 0) return static_cast<uint64_t>(*i);
  return std::nullopt;
}

std::optional<DriverWindow> parse_window_record(const Json& window) {
  auto pid = json_unsigned(window, "pid");
  auto id = json_unsigned(window, "window_id");
  if (!pid || !id) return std::nullopt;
  return DriverWindow{json_string_or(window, "app_name", "App"), json_string_or(window, "title"), *pid, *id};
}

std::vector<Json> parse_window_list(const Json& reply) {
  std::vector<Json> windows;
  const Json* list = json_member(reply, "windows");
  if (!list || !list->is_array()) return windows;
  for (const Json& w : *list) {
    if (is_normal_window(w)) windows.push_back(w);
  }
  // Visibility outranks depth: a hidden window at 9, a visible one at 2 and a visible one without
  // "z_index" come out as 2, none, 9. The stable sort keeps the driver's order for ties.
  std::stable_sort(windows.begin(), windows.end(), [](const Json& a, const Json& b) {
    const SortKey ka = window_sort_key(a), kb = window_sort_key(b);
    if (ka.hidden != kb.hidden) return !ka.hidden;
    return ka.z > kb.z;
  });
  return windows;
}

// Bounds are checked here and not in parse_window_list, so tiny windows stay in the list but are
// not picked automatically.
std::optional<DriverWindow> first_usable_window(const std::vector<Json>& windows) {
  for (const Json& w : windows) {
    if (!usable_bounds(w)) continue;
    if (auto record = parse_window_record(w)) return record;
  }
  return std::nullopt;
}

Json window_list_entry(const Json& window) {
  Json entry = Json::object();
  entry["window_id"] = json_member_or_null(window, "window_id");
  entry["pid"] = json_member_or_null(window, "pid");
  entry["app"] = json_member_or_null(window, "app_name");
  entry["title"] = json_member_or_null(window, "title");
  entry["bounds"] = json_member_or_null(window, "bounds");
  entry["on_screen"] = json_member_or_null(window, "is_on_screen");
  entry["current_space"] = json_member_or_null(window, "on_current_space");
  return entry;
}

// "org.sample.editor" gives "bundle_id". "Editor.app", "/Apps/Editor.app", "My Editor 2.0" and an
// empty text give "name".
const char* launch_identifier_member(const std::string& app) {
  const bool white = std::any_of(app.begin(), app.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
  const bool bundle = app.find('.') != std::string::npos && app.find('/') == std::string::npos && !white &&
                      !app.ends_with(".app");
  return bundle ? "bundle_id" : "name";
}

std::string quoted_for_command(const std::string& text) { return dump_json(Json(text)); }

}  // namespace qm::computer
