/*
 * Answers JSON control requests and keeps the state they act on: a journal of calls, scripts keyed
 * by call name, and log lines, behind one mutex. A request enters as text at qm_platform_control,
 * is parsed, and reaches run_op, which picks the branch by its "op" text. Other platform code
 * records its calls with journal_call and looks up scripts by the same call names. The engine's
 * handlers and the pause flag are atomics outside the mutex, so the handlers run without it held.
 */
#include "platform/double_control.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "platform/application.h"
#include "platform/control.h"
#include "platform/counted_object.h"
#include "platform/dispatch_queue.h"
#include "platform/keychain.h"
#include "platform/main_bundle.h"
#include "platform/main_thread.h"
#include "platform/ns_string.h"

namespace qm::platform {
namespace {

struct DoubleState {
  std::mutex mutex;
  std::vector<Json> journal;
  // The transparent comparator lets find take a string_view without building a std::string.
  std::map<std::string, Json, std::less<>> scripts;
  std::vector<std::string> log_lines;
};

// Allocated on first use and never freed, so threads still running while the process exits can
// keep using it.
DoubleState& state() {
  static DoubleState* value = new DoubleState;
  return *value;
}

std::atomic<EventHandler> g_event_handler{nullptr};
std::atomic<ControlExtension> g_control_extension{nullptr};
std::atomic<bool> g_journal_paused{false};

Json error_answer(std::string message) { return Json{{"error", std::move(message)}}; }

Json run_op(const Json& request) {
  const std::string op = json_string_or(request, "op");
  if (op == "run" || op == "advance") {
    // Both operations run main-queue blocks on the calling thread, so another thread is turned
    // away before anything moves.
    if (!is_main_thread()) return error_answer("The \"" + op + "\" operation must run on the main thread.");
    const Json* amount = json_member(request, op == "run" ? "seconds" : "ms");
    if (!amount || !amount->is_number() || amount->get<double>() < 0) {
      return error_answer(op == "run" ? "\"seconds\" must be a number of 0 or more."
                                      : "\"ms\" must be a number of 0 or more.");
    }
    if (op == "run") {
      // Fractions are kept: 0.25 seconds becomes 250,000,000 nanoseconds.
      run_main_loop(std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>(amount->get<double>())));
    } else {
      // The fraction is cut off here: an "ms" of 1.9 moves the clock by 1.
      advance_virtual_clock(amount->get<int64_t>());
    }
    return Json{{"virtual_ms", virtual_clock_ms()}};
  }
  if (op == "script") {
    const std::string call = json_string_or(request, "call");
    if (call.empty()) return error_answer("\"call\" must name a function.");
    // This name stores no script: it asks for the application object at once and answers with its
    // class name.
    if (call == "NSApplication.sharedApplication") {
      if (!is_main_thread()) return error_answer("The application object is made on the main thread.");
      return Json{{"class", Application::shared_default()->class_name()}};
    }
    std::lock_guard lock(state().mutex);
    if (json_bool_or(request, "clear")) {
      state().scripts.erase(call);
    } else {
      // The whole request is kept, so fields such as "status", "result" and "times" reach the code
      // that looks the script up. An earlier script for the same call is replaced, not merged.
      state().scripts.insert_or_assign(call, request);
    }
    return Json::object();
  }
  if (op == "journal") {
    std::lock_guard lock(state().mutex);
    // Copying and clearing happen under one lock, so a call journaled by another thread lands
    // either in this answer or in the next, never between them.
    Json calls = Json::array();
    for (const auto& entry : state().journal) calls.push_back(entry);
    if (json_bool_or(request, "clear")) state().journal.clear();
    return Json{{"calls", std::move(calls)}};
  }
  if (op == "event") {
    if (json_string_or(request, "handler").empty()) return error_answer("\"handler\" must name a handler.");
    // Loaded once, so the pointer tested is the pointer called; it is null until set_event_handler
    // has run.
    EventHandler handler = g_event_handler.load();
    if (!handler) return error_answer("The engine has not started.");
    return handler(request);
  }
  if (op == "log") return Json{{"lines", system_log_lines()}};
  if (op == "windows") return windows_control(request);
  if (op == "screens") return screens_control(request);
  if (op == "close") return close_control(request);
  if (op == "alerts") return alerts_control(request);
  if (op == "respond") return respond_control(request);
  // The extension is asked after the operations above, which it therefore cannot replace, but
  // before "keychain" and "bundle", which it can. A nullopt answer falls through to those.
  if (ControlExtension extension = g_control_extension.load()) {
    if (auto answer = extension(op, request)) return *answer;
  }
  if (op == "keychain") return keychain_control(request);
  if (op == "bundle") {
    const Json* path = json_member(request, "path");
    const Json* identifier = json_member(request, "identifier");
    // "path" is required; "identifier" may be left out, which passes an empty text on, but if
    // present it must be a text.
    if (!path || !path->is_string() || (identifier && !identifier->is_string())) {
      return error_answer("\"path\" and \"identifier\" must be texts.");
    }
    set_main_bundle(path->get<std::string>(), identifier ? identifier->get<std::string>() : "");
    return Json::object();
  }
  return error_answer(op.empty() ? "\"op\" must name an operation." : "Unknown operation \"" + op + "\".");
}

}  // namespace

void set_journal_paused(bool paused) { g_journal_paused.store(paused, std::memory_order_relaxed); }

void journal_call(std::string_view call, Json arguments) {
  if (g_journal_paused.load(std::memory_order_relaxed)) return;
  // Arguments that are not an object are dropped. The name is written afterwards, so it wins over
  // an argument that is itself called "call".
  Json entry = arguments.is_object() ? std::move(arguments) : Json::object();
  entry["call"] = std::string(call);
  std::lock_guard lock(state().mutex);
  state().journal.push_back(std::move(entry));
}

std::optional<Json> scripted_outcome(std::string_view call) {
  std::lock_guard lock(state().mutex);
  const auto found = state().scripts.find(call);
  if (found == state().scripts.end()) return std::nullopt;
  return found->second;
}

std::optional<Json> consume_scripted_outcome(std::string_view call) {
  std::lock_guard lock(state().mutex);
  const auto found = state().scripts.find(call);
  if (found == state().scripts.end()) return std::nullopt;
  // Copied before the count changes, so the caller sees the count as it stood. With "times" 2, the
  // first call gets 2 and leaves 1; the second gets 1 and erases the script. A "times" of 0 also
  // serves one call, and a script without "times" stays until it is cleared or replaced.
  Json script = found->second;
  if (const auto times = json_u64(script, "times")) {
    if (*times <= 1) {
      state().scripts.erase(found);
    } else {
      found->second["times"] = *times - 1;
    }
  }
  return script;
}

std::vector<std::string> system_log_lines() {
  std::lock_guard lock(state().mutex);
  return state().log_lines;
}

void set_event_handler(EventHandler handler) { g_event_handler.store(handler); }

void set_control_extension(ControlExtension extension) { g_control_extension.store(extension); }

Json run_control(const Json& request) {
  if (!request.is_object()) return error_answer("The request must be a JSON object.");
  return run_op(request);
}

void record_system_log_line(std::string_view message) {
  std::lock_guard lock(state().mutex);
  state().log_lines.emplace_back(message);
}

}  // namespace qm::platform

extern "C" const char* qm_platform_control(const char* json) {
  // Owns the returned text: the pointer stays valid until the same thread calls again, so callers
  // copy what they want to keep and never free it.
  thread_local std::string answer;
  using qm::Json;
  Json result;
  std::string error;
  // Null and malformed input both give an error object, so the caller gets JSON text back in
  // either case.
  if (!json) {
    result = Json{{"error", "The request must be a JSON object."}};
  } else if (auto request = qm::parse_json_strict(json, &error)) {
    result = qm::platform::run_control(*request);
  } else {
    result = Json{{"error", "The request is not valid JSON: " + error}};
  }
  answer = qm::dump_json(result);
  return answer.c_str();
}

extern "C" const char* qm_platform_string_utf8(const void* nsstring) {
  return nsstring ? static_cast<const NSString*>(nsstring)->utf8().c_str() : nullptr;
}

extern "C" void qm_platform_release(const void* object) {
  // Gives up one reference. A void pointer carries no type, so it must be the address of the
  // CountedObject part itself.
  if (object) static_cast<const qm::platform::CountedObject*>(object)->release();
}
