#include "browser_host/state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>

#include "base/atomic_file.h"
#include "base/log.h"
#include "browser_host/cookies_storage.h"
#include "browser_host/data_scripts.h"
#include "browser_host/page_input.h"
#include "browser_host/page_scripts.h"

namespace qm::browser {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Cookie members Chromium accepts back in "Network.setCookies".
constexpr const char* kLoadedCookieMembers[] = {"name",     "value",    "url",       "domain",       "path",
                                                "secure",   "httpOnly", "sameSite",  "expires",      "priority",
                                                "sameParty", "sourceScheme", "sourcePort", "partitionKey"};

// Writes `bytes` to a new private file beside `target` and renames it over
// the target; the target is untouched and nothing is left on failure. The
// file holds session cookies: it is 0600 from its first byte.
std::optional<std::string> replace_private_file(const std::filesystem::path& target, const std::string& bytes) {
  if (const int failure = write_file_atomically(target.string(), bytes, 0600)) return system_error_text(failure);
  return std::nullopt;
}

// A saved state is some thousands of nodes; freeing them would hold the
// answer (and the page's action lock) back by a good part of a millisecond,
// so a thread of its own frees them. Freed here when no thread can start.
void release_after_answer(Json state, PageResult cookies) {
  try {
    std::thread([state = std::move(state), cookies = std::move(cookies)] {}).detach();
  } catch (const std::system_error&) {
  }
}

PageResult save_state(BrowserPage& page, const Json& params) {
  std::string error;
  auto path = resolve_artifact_path(page, params, error);
  if (!path) return error;
  // The two reads change nothing and are answered by different Chromium
  // processes (the network service and the renderer), so both are asked at
  // once and the save waits for the slower rather than for their sum. The
  // cookies' failure still comes first.
  auto read_cookies = [&page] { return read_all_cookies(page); };
  auto read_storage = [&page] {
    return evaluate_in_page(page, page_script_call(embedded_browser_state_read_script(), {}), false);
  };
  std::future<PageResult> cookies_read;
  try {
    cookies_read = std::async(std::launch::async, read_cookies);
  } catch (const std::system_error&) {
  }
  PageResult cookies = std::string();
  if (!cookies_read.valid()) {
    // No thread to spare: one after the other.
    cookies = read_cookies();
    if (auto* failed = std::get_if<std::string>(&cookies)) return *failed;
  }
  auto read = read_storage();
  if (cookies_read.valid()) cookies = cookies_read.get();
  if (auto* failed = std::get_if<std::string>(&cookies)) return *failed;
  if (auto* failed = std::get_if<std::string>(&read)) return *failed;
  Json state = std::get<Json>(std::move(read));
  if (!state.is_object()) state = Json::object();
  Json& reply = std::get<Json>(cookies);
  auto listed = reply.is_object() ? reply.find("cookies") : reply.end();
  state["cookies"] = listed != reply.end() ? std::move(*listed) : Json(nullptr);
  std::string text;
  try {
    text = pretty_json_text(state);
  } catch (const std::exception& serialisation) {
    return std::string(serialisation.what());
  }
  const std::filesystem::path target(*path);
  if (!target.has_relative_path() || target.parent_path().empty()) {
    return std::string("State path needs a parent directory");
  }
  if (auto failed = replace_private_file(target, text)) return *failed;
  release_after_answer(std::move(state), std::move(cookies));
  return Json{{"ok", true}, {"path", *path}};
}

Json loadable_cookies(const Json& cookies) {
  Json out = Json::array();
  for (const Json& cookie : cookies) {
    if (!cookie.is_object()) {
      out.push_back(cookie);
      continue;
    }
    Json kept = Json::object();
    for (const char* member : kLoadedCookieMembers) {
      if (const Json* value = json_member(cookie, member)) kept[member] = *value;
    }
    out.push_back(std::move(kept));
  }
  return out;
}

PageResult load_state(BrowserPage& page, const Json& params) {
  std::string error;
  auto path = resolve_artifact_path(page, params, error);
  if (!path) return error;
  std::string text;
  // Non-blocking and regular files only: a FIFO or device at the path would
  // otherwise hold the page's action lock for good.
  if (const int failure = read_file_prefix(*path, kMaxBrowserStateBytes + 1, text, true)) {
    if (failure == EINVAL) return "Browser state file is not a regular file: " + *path;
    return system_error_text(failure);
  }
  if (text.size() > kMaxBrowserStateBytes) return std::string("Browser state file exceeds8MiB");
  std::string parse_error;
  auto state = parse_json_strict(text, &parse_error);
  if (!state) return "Invalid browser state: " + parse_error;
  auto member = [&](const char* name) -> const Json* { return state->is_object() ? json_member(*state, name) : nullptr; };

  if (const Json* cookies = member("cookies"); cookies && cookies->is_array()) {
    auto set = send_page_command(page, "Network.setCookies", Json{{"cookies", loadable_cookies(*cookies)}});
    if (auto* failed = std::get_if<std::string>(&set)) return *failed;
  }
  if (const Json* url = member("url"); url && url->is_string()) {
    auto navigated = navigate_browser_page(page, url->get<std::string>());
    if (auto* failed = std::get_if<std::string>(&navigated)) return *failed;
    auto loaded = wait_for_browser_condition(page, Json{{"type", "load"}, {"timeout", uint64_t{10000}}});
    if (auto* failed = std::get_if<std::string>(&loaded)) return *failed;
  }
  auto storage = [&](const char* name) {
    const Json* items = member(name);
    return items ? *items : Json::object();
  };
  auto restored = evaluate_in_page(
      page, page_script_call(embedded_browser_state_restore_script(), {storage("localStorage"), storage("sessionStorage")}),
      false);
  if (auto* failed = std::get_if<std::string>(&restored)) return *failed;
  return Json{{"ok", true}};
}

// The size of a finished download: a regular file (links followed) of at
// least one byte with no Chromium ".crdownload" file beside it.
std::optional<uint64_t> finished_download_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1) return std::nullopt;
  struct stat partial {};
  if (::lstat((path + ".crdownload").c_str(), &partial) == 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

PageResult wait_for_download(BrowserPage& page, const Json& params) {
  std::string error;
  auto path = resolve_artifact_path(page, params, error);
  if (!path) return error;
  const uint64_t limit_ms = std::min<uint64_t>(json_u64(params, "timeout").value_or(30000), 60000);
  const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  while (true) {
    if (auto size = finished_download_size(*path)) return Json{{"ok", true}, {"path", *path}, {"size", *size}};
    if (Clock::now() >= deadline) return "Download not found at " + *path;
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace

std::optional<std::string> resolve_artifact_path(const BrowserPage& page, const Json& params, std::string& error) {
  auto path = require_string_param(params, "path", error);
  if (!path) return std::nullopt;
  if (path->starts_with("/")) return path;
  std::string base = page.worktree_path;
  for (const char* name : {"worktree_path", "cwd"}) {
    if (const Json* value = json_member(params, name); value && value->is_string()) base = value->get<std::string>();
  }
  if (base.empty()) {
    error = "Relative artifact paths need a worktree or cwd";
    return std::nullopt;
  }
  return base.ends_with("/") ? base + *path : base + "/" + *path;
}

std::optional<PageResult> route_state_file_verb(BrowserPage& page, const std::string& method, const Json& params) {
  if (method == "browser.state.save") return save_state(page, params);
  if (method == "browser.state.load") return load_state(page, params);
  if (method == "browser.download.wait") return wait_for_download(page, params);
  return std::nullopt;
}

}  // namespace qm::browser
