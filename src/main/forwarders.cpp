/*
 * Turns one JSON request on stdin into a call and one JSON line on stdout. Each mode reads the
 * input under a size limit, parses and checks it, sends it on and wraps the answer in result or
 * error. Two kinds of failure are kept apart: a problem before the call prints text on stderr and
 * exits with 1, while a failed call is itself an answer, printed as JSON with status 0. The
 * browser mode also fills in context from the environment and may send further calls to update the
 * pane; the dev mode may repeat a call until its deadline.
 */
#include "main/forwarders.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "browser_remote/names.h"
#include "computer_remote/host_client.h"
#include "coordination/envelope.h"
#include "wire/daemon_client.h"
#include "wire/frame.h"
#include "base/log.h"
#include "base/paths.h"
#include "main/probe.h"
#include "base/text.h"

namespace qm {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr size_t kForwardLimit = 33554432;   // 32 MiB, one frame
constexpr size_t kComputerLimit = 1048576;   // 1 MiB

// Reads stdin to its end, at most `limit` + 1 bytes (so that an over-long
// input is seen as such). False with `*errnum` on a read error.
bool read_stdin(size_t limit, std::string* out, int* errnum) {
  char buf[65536];
  // With a limit of 1048576 and 1048570 bytes read, the next read asks for 7, so at most 1048577
  // are kept. Callers must compare the size with the limit themselves, since an over-long input
  // still returns true.
  while (out->size() <= limit) {
    size_t want = std::min(sizeof buf, limit + 1 - out->size());
    ssize_t n = ::read(STDIN_FILENO, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      *errnum = errno;
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  return true;
}

void print_line(const Json& value) { write_all(STDOUT_FILENO, dump_json(value) + "\n"); }

int fail(const char* prefix, const std::string& message) {
  write_all(STDERR_FILENO, std::string(prefix) + message + "\n");
  return 1;
}

// Only the JSON value true counts; the number 1, a string or a params that is not an object gives
// false.
bool focus_requested(const Json& params) {
  const Json* f = params.is_object() ? json_member(params, "focus") : nullptr;
  return f && f->is_boolean() && f->get<bool>();
}

}  // namespace

std::chrono::duration<double> dev_rpc_timeout(const std::optional<std::string>& text) {
  const std::chrono::duration<double> fallback(30.0);
  if (!text) return fallback;
  std::string t(trim_ascii(*text));
  // from_chars does not accept a leading plus, so one is removed: +60 gives 60.
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  double value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // The whole text must be a number: 60s falls back to 30 seconds instead of being read as 60.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return fallback;
  // from_chars also parses inf and nan, which must not reach the clamp.
  if (!std::isfinite(value) || value <= 0) return fallback;
  // 5 becomes 30 and 7200 becomes 3600, so the setting can lengthen the default but not shorten
  // it.
  return std::chrono::duration<double>(std::clamp(value, 30.0, 3600.0));
}

// Decides what run_dev_rpc_stdio may send twice. agent.create and agent.message qualify only with
// a non-empty id from the caller, and an unlisted method is not repeated.
bool is_retryable_dev_call(std::string_view method, const Json& params) {
  auto non_empty_string = [&](const char* key) {
    return params.is_object() && !json_string_or(params, key).empty();
  };
  if (method == "agent.create") return non_empty_string("request_id");
  if (method == "agent.message") return non_empty_string("message_id");
  if (method == "agent.wait" || method == "agent.launch.status" || method == "agent.list" ||
      method == "worktree.list" || method == "repo.list" || method == "worktree.status") {
    return true;
  }
  if (method == "agent.session.control") {
    const std::string action = params.is_object() ? json_string_or(params, "action") : std::string();
    return action == "status" || action == "tail" || action == "capabilities" || action == "wait";
  }
  return false;
}

std::optional<Json> browser_presentation_request(const std::string& method, const Json& params,
                                                 const Json& result) {
  std::string coordination;
  // Switching to a tab changes the pane only when the caller asked for focus; opening one needs no
  // such flag.
  if (method == "browser.open" || method == "browser.open_split" || method == "browser.tab.new" ||
      method == "browser.session.start" || method == "browser.session.restore" ||
      ((method == "browser.focus_tab" || method == "browser.tab.switch") && focus_requested(params))) {
    coordination = "browser_open";
  } else if (method == "browser.close" || method == "browser.tab.close" || method == "browser.session.stop" ||
             method == "browser.session.close") {
    coordination = "browser_close";
  } else {
    return std::nullopt;
  }
  const Json* browser_id = json_member(result, "browser_id");
  if (!browser::json_string_value(browser_id)) return std::nullopt;
  Json inner = Json::object();
  inner["browser_id"] = *browser_id;
  Json request = Json::object();
  request["action"] = "coordination";
  request["method"] = coordination;
  // Members that are not strings are dropped, so a null terminal_id counts as absent in the check
  // that follows.
  for (const char* key : {"terminal_id", "chat_run_id", "workspace_id", "worktree_path", "cwd"}) {
    const Json* v = json_member(params, key);
    if (v && v->is_string()) request[key] = *v;
  }
  if (!request.contains("terminal_id") && !request.contains("chat_run_id")) return std::nullopt;
  // Closing sends the browser_id alone. For browser.open_split, split is true; for
  // browser.focus_tab, reveal_worktree is true; browser.tab.switch leaves both false.
  if (coordination == "browser_open") {
    inner["split"] = method == "browser.open_split";
    inner["focus"] = focus_requested(params);
    inner["reveal_worktree"] = method == "browser.focus_tab";
    inner["page"] = browser::project_browser_record(result);
  }
  request["params"] = std::move(inner);
  return request;
}

int run_browser_rpc_stdio() {
  constexpr const char* kPrefix = "dev browser transport: ";
  std::string input;
  int e = 0;
  if (!read_stdin(kForwardLimit, &input, &e)) return fail(kPrefix, os_error_text(e));
  if (input.size() > kForwardLimit) return fail(kPrefix, "Browser request exceeds the frame limit");
  std::string parse_error;
  auto request = parse_json_strict(input, &parse_error);
  if (!request) return fail(kPrefix, "Invalid browser request: " + parse_error);
  const Json empty = Json::object();
  // A request that is not an object is read as an empty one, so an array fails with the
  // missing-method message. The reference needs the named local to stay alive as long as it does.
  const Json& req = request->is_object() ? *request : empty;
  const Json* id_member = json_member(req, "id");
  Json id = id_member ? *id_member : Json(nullptr);
  const Json* method_member = json_member(req, "method");
  if (!method_member || !method_member->is_string()) return fail(kPrefix, "Browser method is required");
  const std::string method = method_member->get<std::string>();
  if (!browser::is_browser_method_name(method)) {
    return fail(kPrefix, "Only browser.* methods are accepted by the browser transport");
  }
  Json params = Json::object();
  if (const Json* p = json_member(req, "params")) {
    if (!p->is_object()) return fail(kPrefix, "Browser params must be an object");
    params = *p;
  }
  const std::pair<const char*, const char*> fill_ins[] = {
      {"chat_run_id", "QUILLMORET_CHAT_RUN_ID"},   {"terminal_id", "QUILLMORET_TERMINAL_ID"},
      {"worktree_path", "QUILLMORET_WORKTREE_PATH"}, {"workspace_id", "QUILLMORET_WORKSPACE_ID"},
      {"agent", "QUILLMORET_AGENT_PROVIDER"}};
  for (const auto& [member, variable] : fill_ins) {
    // A member the caller gave wins over the environment, even when it is null.
    if (params.contains(member)) continue;
    if (auto v = nonempty_env(variable)) params[member] = *v;
  }
  if (!params.contains("cwd")) {
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return fail(kPrefix, os_error_text(errno));
    if (to_valid_utf8(buf) != buf) return fail(kPrefix, "the working directory is not valid UTF-8");
    params["cwd"] = std::string(buf);
  }
  // Has to come before the first send_daemon_request, which needs a daemon to answer. A failure
  // here prints no JSON.
  if (auto failed = start_daemon_process(daemon_client_socket_path())) return fail(kPrefix, *failed);

  Json out = Json::object();
  out["id"] = id;
  auto outcome = send_daemon_request(method, params);
  if (auto* error = std::get_if<std::string>(&outcome)) {
    out["error"] = Json{{"code", rpc_code::kOperationFailed}, {"message", *error}};
    print_line(out);
    return 0;
  }
  Json result = std::get<Json>(std::move(outcome));
  if (result.is_object()) {
    if (auto presentation = browser_presentation_request(method, params, result)) {
      Json& page_params = (*presentation)["params"];
      const Json* page = json_member(page_params, "page");
      // A close request has no page and skips this. When the page has no session_id, the tab with
      // the same browser_id is looked up in browser.list and its record replaces the page; if the
      // list fails or has no match, the first page is sent as it is.
      if (page && (!page->contains("session_id") || (*page)["session_id"].is_null())) {
        auto listed = send_daemon_request("browser.list", Json::object());
        if (auto* tabs_result = std::get_if<Json>(&listed)) {
          const Json* tabs = tabs_result->is_object() ? json_member(*tabs_result, "tabs") : nullptr;
          if (tabs && tabs->is_array()) {
            for (const Json& tab : *tabs) {
              const Json* tab_id = tab.is_object() ? json_member(tab, "browser_id") : nullptr;
              if (tab_id && *tab_id == page_params["browser_id"]) {
                page_params["page"] = browser::project_browser_record(tab);
                break;
              }
            }
          }
        }
      }
      // The browser call has already succeeded, so a failure to update the pane is added to its
      // result instead of replacing it.
      auto shown = send_daemon_request("terminal.control", *presentation);
      if (auto* text = std::get_if<std::string>(&shown)) {
        result["presentation_error"] = *text;
      } else {
        result["presentation"] = std::get<Json>(std::move(shown));
      }
    }
  }
  out["result"] = std::move(result);
  print_line(out);
  return 0;
}

int run_dev_rpc_stdio() {
  constexpr const char* kPrefix = "dev: ";
  std::string input;
  int e = 0;
  if (!read_stdin(kForwardLimit, &input, &e)) return fail(kPrefix, os_error_text(e));
  if (input.size() > kForwardLimit) return fail(kPrefix, "The request exceeds the frame limit");
  std::string parse_error;
  auto request = parse_json_strict(input, &parse_error);
  if (!request) return fail(kPrefix, "Invalid request: " + parse_error);
  const Json empty = Json::object();
  const Json& req = request->is_object() ? *request : empty;
  const Json* id_member = json_member(req, "id");
  Json id = id_member ? *id_member : Json(nullptr);
  const Json* method_member = json_member(req, "method");
  if (!method_member || !method_member->is_string()) return fail(kPrefix, "A method is required");
  const std::string method = method_member->get<std::string>();
  const Json* params_member = json_member(req, "params");
  // Unlike in the browser mode, params may be any JSON value here; is_retryable_dev_call checks
  // for an object itself.
  const Json params = params_member ? *params_member : Json::object();

  const auto timeout = dev_rpc_timeout(nonempty_env("QUILLMORET_DEV_RPC_TIMEOUT"));
  const auto timeout_ms = std::chrono::duration_cast<milliseconds>(timeout);
  DaemonRpcOutcome outcome;
  if (method == "ping") {
    // Ping only needs the daemon to answer: on success the session/info content is dropped, while
    // an error is kept. The 5 seconds do not depend on the configured timeout.
    outcome = call_daemon_rpc("session/info", Json::object(), milliseconds(5000));
    if (std::holds_alternative<Json>(outcome)) outcome = Json{{"pong", true}};
  } else if (method.starts_with("cloud.sync.") || method.starts_with("bridge.")) {
    Json call = build_coordination_request(method, params, static_cast<uint64_t>(timeout.count()));
    // The request carries the configured seconds, but the wait is at least 135 seconds: a timeout
    // of 30 sends 30 and waits 135000 ms, one of 600 waits 600000 ms.
    outcome = call_daemon_rpc("cloud.bridge.call", call, std::max(timeout_ms, milliseconds(135000)));
  } else {
    // One deadline covers all attempts, so a retry gets only the time that is left.
    const auto deadline = std::chrono::steady_clock::now() + timeout_ms;
    const bool retryable = is_retryable_dev_call(method, params);
    for (;;) {
      // The floor of 0 keeps a passed deadline from becoming a huge unsigned number. With 29750 ms
      // left, the request says 29 whole seconds and the call waits 29750 ms.
      auto remaining = std::max(std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()),
                                milliseconds(0));
      Json call = build_coordination_request(method, params,
                                             static_cast<uint64_t>(remaining.count() / 1000));
      outcome = call_daemon_rpc("terminal.control", call, remaining);
      auto* error = std::get_if<DaemonRpcError>(&outcome);
      if (!error || error->code != rpc_code::kNotConfirmed || !retryable) break;
      // Stopping under 2 seconds leaves about 1750 ms or more after the pause, so the request
      // still carries 1 second, not 0. The last unconfirmed error is then the answer.
      if (deadline - std::chrono::steady_clock::now() < seconds(2)) break;
      // The app had no chance to confirm; give it a moment before asking again.
      std::this_thread::sleep_for(milliseconds(250));
    }
  }

  Json out = Json::object();
  out["id"] = id;
  if (auto* error = std::get_if<DaemonRpcError>(&outcome)) {
    out["error"] = Json{{"code", error->code}, {"message", error->message}};
    out["ok"] = false;
  } else {
    out["ok"] = true;
    out["result"] = std::get<Json>(std::move(outcome));
  }
  print_line(out);
  return 0;
}

int run_computer_rpc_stdio() {
  constexpr const char* kPrefix = "dev computer: ";
  std::string input;
  int e = 0;
  if (!read_stdin(kComputerLimit, &input, &e)) return fail(kPrefix, os_error_text(e));
  if (input.size() > kComputerLimit) return fail(kPrefix, "Computer request exceeds 1 MiB");
  if (to_valid_utf8(input) != input) return fail(kPrefix, "stream did not contain valid UTF-8");
  std::string parse_error;
  auto request = parse_json_strict(input, &parse_error);
  if (!request) return fail(kPrefix, parse_error);
  // The whole value goes to the router without a check of its shape, and the answer carries no id,
  // unlike in the other two modes.
  auto routed = computer::route_computer_command(*request);
  Json out = Json::object();
  if (auto* error = std::get_if<std::string>(&routed)) {
    out["error"] = *error;
  } else {
    out["result"] = std::get<Json>(std::move(routed));
  }
  print_line(out);
  return 0;
}

}  // namespace qm
