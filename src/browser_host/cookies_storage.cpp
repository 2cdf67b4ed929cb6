#include "browser_host/cookies_storage.h"

#include <mutex>

#include "browser_host/cdp.h"
#include "browser_host/data_scripts.h"
#include "browser_host/page_scripts.h"

namespace qm::browser {

namespace {

// The browser's cookies whose "name" and "domain" equal the params' (when
// given as text; no domain matching rules).
std::variant<Json, std::string> matching_cookies(BrowserPage& page, const Json& params) {
  auto reply = send_page_command(page, "Network.getAllCookies", Json::object());
  if (auto* error = std::get_if<std::string>(&reply)) return *error;
  Json& result = std::get<Json>(reply);
  auto cookies = result.is_object() ? result.find("cookies") : result.end();
  if (cookies == result.end() || !cookies->is_array()) return std::string("Chromium returned no cookies");
  const Json* name = json_member(params, "name");
  const Json* domain = json_member(params, "domain");
  Json kept = Json::array();
  for (Json& cookie : *cookies) {
    const Json* cookie_name = json_member(cookie, "name");
    const Json* cookie_domain = json_member(cookie, "domain");
    if (name && name->is_string() && !(cookie_name && *cookie_name == *name)) continue;
    if (domain && domain->is_string() && !(cookie_domain && *cookie_domain == *domain)) continue;
    kept.push_back(std::move(cookie));
  }
  return kept;
}

PageResult get_cookies(BrowserPage& page, const Json& params) {
  auto kept = matching_cookies(page, params);
  if (auto* error = std::get_if<std::string>(&kept)) return *error;
  return Json{{"ok", true}, {"cookies", std::get<Json>(std::move(kept))}};
}

PageResult clear_cookies(BrowserPage& page, const Json& params) {
  auto kept = matching_cookies(page, params);
  if (auto* error = std::get_if<std::string>(&kept)) return *error;
  for (const Json& cookie : std::get<Json>(kept)) {
    Json target = Json::object();
    for (const char* member : {"name", "domain", "path"}) {
      const Json* value = json_member(cookie, member);
      target[member] = value ? *value : Json(nullptr);
    }
    auto deleted = send_page_command(page, "Network.deleteCookies", target);
    if (auto* error = std::get_if<std::string>(&deleted)) return *error;
  }
  return Json{{"ok", true}};
}

PageResult set_cookie(BrowserPage& page, const Json& params) {
  std::string error;
  auto name = require_string_param(params, "name", error);
  if (!name) return error;
  auto value = require_string_param(params, "value", error);
  if (!value) return error;
  const Json* path = json_member(params, "path");
  Json cookie{{"name", *name}, {"value", *value}, {"path", path && path->is_string() ? *path : Json("/")}};
  if (const Json* domain = json_member(params, "domain"); domain && domain->is_string()) {
    cookie["domain"] = *domain;
  } else {
    // Scoped by Chromium to the page's current address.
    if (!page.browser || !page.browser->connection || !page.browser->connection->live_state) {
      return std::string(kBrowserStoppedText);
    }
    LivePageState& live = *page.browser->connection->live_state;
    std::lock_guard<std::mutex> lock(live.lock);
    cookie["url"] = live.url;
  }
  auto reply = send_page_command(page, "Network.setCookie", cookie);
  if (auto* failed = std::get_if<std::string>(&reply)) return *failed;
  const Json* success = json_member(std::get<Json>(reply), "success");
  return Json{{"ok", success && success->is_boolean() ? *success : Json(true)}};
}

PageResult storage_verb(BrowserPage& page, const std::string& method, const Json& params) {
  std::string error;
  auto kind = require_string_param(params, "type", error);
  if (!kind) return error;
  if (*kind != "local" && *kind != "session") return std::string("Storage type must be local or session");
  auto member = [&](const char* name) {
    const Json* value = json_member(params, name);
    return value ? *value : Json(nullptr);
  };
  const std::string operation = method.substr(method.rfind('.') + 1);
  return evaluate_in_page(
      page, page_script_call(embedded_browser_storage_script(), {*kind, member("key"), member("value"), operation}),
      true);
}

}  // namespace

std::optional<PageResult> route_cookie_storage_verb(BrowserPage& page, const std::string& method, const Json& params) {
  if (method == "browser.cookies.get") return get_cookies(page, params);
  if (method == "browser.cookies.clear") return clear_cookies(page, params);
  if (method == "browser.cookies.set") return set_cookie(page, params);
  if (method == "browser.storage.get" || method == "browser.storage.set" || method == "browser.storage.clear") {
    return storage_verb(page, method, params);
  }
  return std::nullopt;
}

}  // namespace qm::browser
