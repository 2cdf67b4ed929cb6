// The engine double: acts on the declared engine calls as the engine's
// documentation says (the UI thread is the main thread, the IO thread a real
// thread of its own) and records every call in the doubles' journal, with
// its arguments under the engine's names. Outcomes can be fixed through the
// control's "script" operation.
#include <algorithm>
#include <cctype>
#include <optional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/cef/cef_app.h"
#include "platform/cef/engine_double.h"
#include "platform/cef/cef_library_loader.h"
#include "platform/cef/cef_parser.h"
#include "platform/cef/cef_task.h"
#include "platform/dispatch_queue.h"
#include "platform/double_control.h"
#include "platform/executable_path.h"
#include "platform/main_thread.h"

namespace {

using qm::Json;
using qm::json_member;
namespace platform = qm::platform;

// Stands in for the engine within one process, around a single Engine record that holds the
// running state, the application, the IO queue and the exit code. CefInitialize fills the record
// and CefShutdown empties it; between the two, CefPostTask sends UI tasks to the main queue and IO
// tasks to the record's serial queue. Control requests enter through engine_or_browser_event and
// become calls on the application's handlers. The string conversions and the URL parser do not
// touch the record and work without a running engine.
constexpr const char* kIoThreadLabel = "CefIOThread";

struct Engine {
  // Guards the fields below. Application code is called with it released, because that code may
  // come back through CefPostTask, which takes the same non-recursive mutex.
  std::mutex mutex;
  bool initialized = false;
  int exit_code = 0;
  CefRefPtr<CefApp> application;
  std::shared_ptr<platform::SerialQueue> io;
  int reentries = 0;  // re-entering pump requests made from CefDoMessageLoopWork
};

Engine& engine() {
  // Allocated once and never freed, so threads still running at process exit can use the record.
  static Engine* value = new Engine;
  return *value;
}

// The counted reference keeps the application alive for the caller even when CefShutdown drops the
// record's own reference meanwhile.
CefRefPtr<CefApp> running_application() {
  Engine& e = engine();
  std::lock_guard lock(e.mutex);
  return e.initialized ? e.application : nullptr;
}

Json switches_of(CefRefPtr<CefCommandLine> command_line) { return Json(command_line->SwitchNames()); }

// Calls the named handler on the running application and replies with its "result", or with
// "error" when the request cannot be carried out.
Json engine_event(const Json& request) {
  const std::string handler = qm::json_string_or(request, "handler");
  CefRefPtr<CefApp> application = running_application();
  if (!application) return Json{{"error", "The engine is not initialized."}};
  CefRefPtr<CefBrowserProcessHandler> browser_process = application->GetBrowserProcessHandler();
  if (handler == "OnBeforeCommandLineProcessing") {
    // The command line starts empty, so the reply lists just what the application appended.
    CefRefPtr<CefCommandLine> command_line = CefCommandLine::CreateCommandLine();
    application->OnBeforeCommandLineProcessing(qm::json_string_or(request, "process_type"), command_line);
    return Json{{"result", switches_of(command_line)}, {"callback", nullptr}};
  }
  // Checked only here, since the command-line handler above belongs to the application itself and
  // needs no browser-process handler.
  if (!browser_process) return Json{{"error", "The application has no browser-process handler."}};
  if (handler == "OnScheduleMessagePumpWork") {
    const auto delay = qm::json_i64(request, "delay_ms");
    if (!delay) return Json{{"error", "\"delay_ms\" must be an integer."}};
    const auto threads = qm::json_u64(request, "threads").value_or(1);
    if (threads < 1 || threads > 64) return Json{{"error", "\"threads\" must be 1 to 64."}};
    // Delivered from the engine's own threads, all at once.
    std::vector<std::thread> senders;
    for (uint64_t i = 0; i < threads; ++i) {
      senders.emplace_back([browser_process, delay] { browser_process->OnScheduleMessagePumpWork(*delay); });
    }
    // Joining first means that every handler call has returned before the reply is built.
    // Destroying a thread that is still joinable would end the process.
    for (auto& sender : senders) sender.join();
    return Json{{"result", nullptr}, {"callback", nullptr}};
  }
  if (handler == "OnAlreadyRunningAppRelaunch") {
    CefRefPtr<CefCommandLine> command_line = CefCommandLine::CreateCommandLine();
    const bool handled =
        browser_process->OnAlreadyRunningAppRelaunch(command_line, qm::json_string_or(request, "current_directory"));
    return Json{{"result", handled}, {"callback", nullptr}};
  }
  return Json{{"error", "The engine has no handler \"" + handler + "\"."}};
}

// The first answer wins: contexts are asked, then browsers. The engine's own events come last
// because engine_event answers an unknown name with an error instead of passing it on.
Json engine_or_browser_event(const Json& request) {
  const std::string handler = qm::json_string_or(request, "handler");
  if (auto answer = platform::cef_double::context_event(handler, request)) return *answer;
  if (auto answer = platform::cef_double::browser_event(handler, request)) return *answer;
  return engine_event(request);
}

// Called by both LoadInMain and CefInitialize, so the control is in place whichever of them runs
// first.
void start_engine_control() {
  platform::set_event_handler(&engine_or_browser_event);
  platform::set_control_extension(&platform::cef_double::browser_control);
}

// The scripted "result" of a call, when it is a boolean.
std::optional<bool> scripted_bool(const std::optional<Json>& script) {
  if (!script) return std::nullopt;
  const Json* result = json_member(*script, "result");
  // A missing or non-boolean "result" counts as unscripted, and callers then use their own
  // default.
  if (!result || !result->is_boolean()) return std::nullopt;
  return result->get<bool>();
}

Json settings_json(const CefSettings& s) {
  return Json{{"size", s.size},
              {"no_sandbox", s.no_sandbox},
              {"browser_subprocess_path", s.browser_subprocess_path.ToString()},
              {"framework_dir_path", s.framework_dir_path.ToString()},
              {"main_bundle_path", s.main_bundle_path.ToString()},
              {"multi_threaded_message_loop", s.multi_threaded_message_loop},
              {"external_message_pump", s.external_message_pump},
              {"windowless_rendering_enabled", s.windowless_rendering_enabled},
              {"command_line_args_disabled", s.command_line_args_disabled},
              {"cache_path", s.cache_path.ToString()},
              {"root_cache_path", s.root_cache_path.ToString()},
              {"persist_session_cookies", s.persist_session_cookies},
              {"user_agent", s.user_agent.ToString()},
              {"locale", s.locale.ToString()},
              {"log_file", s.log_file.ToString()},
              {"log_severity", static_cast<int>(s.log_severity)},
              {"remote_debugging_port", s.remote_debugging_port}};
}

const char* thread_name(CefThreadId id) {
  switch (id) {
    case TID_UI: return "TID_UI";
    case TID_FILE_BACKGROUND: return "TID_FILE_BACKGROUND";
    case TID_FILE_USER_VISIBLE: return "TID_FILE_USER_VISIBLE";
    case TID_FILE_USER_BLOCKING: return "TID_FILE_USER_BLOCKING";
    case TID_PROCESS_LAUNCHER: return "TID_PROCESS_LAUNCHER";
    case TID_IO: return "TID_IO";
    case TID_RENDERER: return "TID_RENDERER";
  }
  // Reached only by a value that names no enumerator, such as one made by a cast.
  return "unknown";
}

}  // namespace

namespace qm::platform::cef_double {

bool engine_running() {
  Engine& e = engine();
  std::lock_guard lock(e.mutex);
  return e.initialized;
}

// Null while the engine is not running. The result shares ownership, so a caller that keeps it
// also keeps the queue alive past the reset in CefShutdown.
std::shared_ptr<SerialQueue> io_queue() {
  Engine& e = engine();
  std::lock_guard lock(e.mutex);
  return e.initialized ? e.io : nullptr;
}

}  // namespace qm::platform::cef_double

// Decodes one sequence per pass and appends one or two UTF-16 units. Malformed input never fails
// the conversion; decoding picks up again at the next byte.
CefString::CefString(std::string_view utf8) {
  size_t i = 0;
  const auto byte = [&](size_t at) { return static_cast<unsigned char>(utf8[at]); };
  while (i < utf8.size()) {
    const unsigned char lead = byte(i);
    // Malformed until proved otherwise: one replacement character for one byte consumed.
    char32_t code = 0xFFFD;
    size_t length = 1;
    if (lead < 0x80) {
      code = lead;
    } else if ((lead >> 5) == 0x6 || (lead >> 4) == 0xE || (lead >> 3) == 0x1E) {
      const size_t need = (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
      // Keeps the lead's payload bits; the loop adds six more per following byte. E2 82 AC gives
      // 0x2, then 0x82, then 0x20AC.
      char32_t value = lead & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
      // Decided before the loop, which would otherwise read past the end of a truncated sequence.
      bool ok = i + need <= utf8.size();
      for (size_t k = 1; ok && k < need; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) ok = false;
        else value = (value << 6) | (byte(i + k) & 0x3F);
      }
      // The smallest code point that needs this length. An overlong form falls below it: C0 80
      // decodes to 0, under 0x80, and is refused, as are surrogates and values above 0x10FFFF.
      const char32_t minimum = need == 2 ? 0x80 : need == 3 ? 0x800 : 0x10000;
      if (ok && value >= minimum && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF)) {
        code = value;
        length = need;
      }
    }
    if (code >= 0x10000) {
      // Splits the 20 bits left over into a surrogate pair: 0x1F600 leaves 0xF600, which gives
      // 0xD83D and 0xDE00.
      code -= 0x10000;
      text_.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      text_.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      text_.push_back(static_cast<char16_t>(code));
    }
    i += length;
  }
}

std::string CefString::ToString() const {
  std::string out;
  for (size_t i = 0; i < text_.size(); ++i) {
    char32_t code = text_[i];
    // The bound is tested before the next unit is read, so a high surrogate at the very end falls
    // through to the replacement branch.
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text_.size() && text_[i + 1] >= 0xDC00 && text_[i + 1] <= 0xDFFF) {
      // Undoes the split: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
      code = 0x10000 + ((code - 0xD800) << 10) + (text_[i + 1] - 0xDC00);
      // Skips the low surrogate, which the next pass would otherwise take for an unpaired one.
      ++i;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = 0xFFFD;
    }
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      // Three bytes carry 4, 6 and 6 bits: 0x20AC becomes E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return out;
}

CefScopedLibraryLoader::~CefScopedLibraryLoader() {
  // A load that failed or was never tried leaves no unload entry in the journal.
  if (loaded_) platform::journal_call("CefScopedLibraryLoader::~CefScopedLibraryLoader");
}

bool CefScopedLibraryLoader::LoadInMain() {
  start_engine_control();
  std::string folder = platform::executable_path_text();
  // Keeps the trailing slash. Without any slash, npos + 1 wraps to 0, the folder becomes empty and
  // the path below is relative.
  folder = folder.substr(0, folder.rfind('/') + 1);
  const std::string path =
      folder + "../Frameworks/Chromium Embedded Framework.framework/Chromium Embedded Framework";
  // Nothing is really loaded: the script decides the outcome, and without one the load succeeds.
  const bool result = scripted_bool(platform::scripted_outcome("CefScopedLibraryLoader::LoadInMain")).value_or(true);
  platform::journal_call("CefScopedLibraryLoader::LoadInMain", {{"path", path}, {"result", result}});
  loaded_ = result;
  return result;
}

// Tests twice whether a start is possible, because the application's callback has to run between
// the tests without the lock. Refused and failed starts are journaled too, with the switches as
// they stood.
bool CefInitialize(const CefMainArgs& args, const CefSettings& settings, CefRefPtr<CefApp> application,
                   void* windows_sandbox_info) {
  start_engine_control();
  Json argv = Json::array();
  for (int i = 0; i < args.argc && args.argv; ++i) argv.push_back(args.argv[i] ? args.argv[i] : "");
  const auto script = platform::scripted_outcome("CefInitialize");
  Engine& e = engine();
  bool startable;
  {
    std::lock_guard lock(e.mutex);
    startable = !e.initialized && platform::is_main_thread();
  }
  // The browser process's command line, as the application changes it.
  CefRefPtr<CefCommandLine> command_line = CefCommandLine::CreateCommandLine();
  command_line->InitFromArgv(args.argc, args.argv);
  // Skipped for a refused start, whose journaled switches are then just the parsed arguments.
  if (startable && application) application->OnBeforeCommandLineProcessing("", command_line);
  std::unique_lock lock(e.mutex);
  // The engine starts once; a second start without a shutdown fails.
  bool result = startable && !e.initialized;
  int exit_code = result ? 0 : 1;
  if (result && script) {
    result = scripted_bool(script).value_or(true);
    // A scripted exit code counts only with a failure, since success stores 0 below. A "result" of
    // false alone gives 1; with an "exit_code" of 7 it gives 7.
    if (const Json* code = json_member(*script, "exit_code"); code && code->is_number_integer()) {
      exit_code = code->get<int>();
    } else if (!result) {
      exit_code = 1;
    }
  }
  platform::journal_call("CefInitialize", {{"args", {{"argc", args.argc}, {"argv", argv}}},
                                           {"settings", settings_json(settings)},
                                           {"application", application.get() != nullptr},
                                           {"switches", switches_of(command_line)},
                                           {"windows_sandbox_info", windows_sandbox_info != nullptr},
                                           {"result", result}});
  // Only the exit code changes on failure, so a refused second start leaves the running engine as
  // it was.
  if (!result) {
    e.exit_code = exit_code;
    return false;
  }
  e.initialized = true;
  e.exit_code = 0;
  // Each start gets its full number of scripted re-entries again.
  e.reentries = 0;
  e.application = application;
  // CefCurrentlyOn recognizes the IO thread by this label.
  e.io = platform::SerialQueue::create(kIoThreadLabel);
  return true;
}

// Reports on the latest attempt to start: 0 after a success, otherwise the code that the failure
// stored.
int CefGetExitCode() {
  Engine& e = engine();
  std::lock_guard lock(e.mutex);
  platform::journal_call("CefGetExitCode", {{"result", e.exit_code}});
  return e.exit_code;
}

// Marks the engine as stopped under the lock, then takes it down in order with the lock released:
// the IO queue, the browsers, the contexts.
void CefShutdown() {
  Engine& e = engine();
  std::shared_ptr<platform::SerialQueue> io;
  CefRefPtr<CefApp> application;
  {
    std::lock_guard lock(e.mutex);
    platform::journal_call("CefShutdown", {{"initialized", e.initialized}});
    if (!e.initialized) return;
    e.initialized = false;
    // Moved out so that the queue ends after the mutex is free. Ending it runs queued tasks, and
    // one that calls CefPostTask needs the mutex; it then gets false, as the engine is already
    // marked stopped.
    io = std::move(e.io);
    // The local reference keeps the application alive until browsers and contexts have ended.
    application = std::move(e.application);
  }
  io.reset();  // runs what is queued on the IO thread, then ends it
  platform::cef_double::end_browsers();
  platform::cef_double::end_contexts();
}

// A script {"schedule_delay_ms", "times"} has the pass ask for pump work
// from inside and then run a nested loop, as a modal alert would, for the
// first `times` passes.
void CefDoMessageLoopWork() {
  platform::journal_call("CefDoMessageLoopWork");
  const auto script = platform::scripted_outcome("CefDoMessageLoopWork");
  // Without a script, or off the main thread, the pass is only a journal entry.
  if (!script || !platform::is_main_thread()) return;
  const auto delay = qm::json_i64(*script, "schedule_delay_ms");
  const int times = static_cast<int>(qm::json_u64(*script, "times").value_or(1));
  CefRefPtr<CefApp> application = running_application();
  if (!delay || !application) return;
  {
    Engine& e = engine();
    std::lock_guard lock(e.mutex);
    // Counted before the handler runs, because the nested loop below may enter this function again
    // and would otherwise have no limit. With "times" of 2, two passes re-enter and the third
    // returns here.
    if (e.reentries >= times) return;
    ++e.reentries;
  }
  if (CefRefPtr<CefBrowserProcessHandler> handler = application->GetBrowserProcessHandler()) {
    handler->OnScheduleMessagePumpWork(*delay);
  }
  // Runs main-queue work from inside the pass, so what the handler has just queued there can run
  // before this call returns.
  platform::drain_main_queue();
}

// Serves only the UI and IO threads. A null task, a stopped engine or another thread identifier
// gives false, and that refusal is journaled as well.
bool CefPostTask(CefThreadId thread_id, CefRefPtr<CefTask> task) {
  Engine& e = engine();
  std::lock_guard lock(e.mutex);
  bool posted = false;
  if (task && e.initialized) {
    if (thread_id == TID_UI) {
      // The capture holds a reference, so the task lives until it has run even if the caller lets
      // go of it.
      platform::dispatch_async_main([task] { task->Execute(); });
      posted = true;
    } else if (thread_id == TID_IO && e.io) {
      e.io->async([task] { task->Execute(); });
      posted = true;
    }
  }
  platform::journal_call("CefPostTask", {{"threadId", thread_name(thread_id)}, {"result", posted}});
  return posted;
}

// The UI answer depends on the main thread alone, whether or not the engine runs; identifiers
// other than UI and IO give false.
bool CefCurrentlyOn(CefThreadId thread_id) {
  bool on = false;
  if (thread_id == TID_UI) on = platform::is_main_thread();
  if (thread_id == TID_IO) on = platform::current_queue_label() == kIoThreadLabel;
  platform::journal_call("CefCurrentlyOn", {{"threadId", thread_name(thread_id)}, {"result", on}});
  return on;
}

namespace {

// These schemes are split into authority and path; for others the text after the colon stays whole
// as the path.
bool is_standard_scheme(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::string lower(std::string text) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF, which bytes above 0x7F can be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Cuts the scheme off first, then fragment and query from the end, then splits the rest, and
// builds the normalized spec from the pieces. Empty for a rejected URL.
std::optional<CefURLParts> parse_url(std::string input) {
  // Leading and trailing spaces and controls go; tabs and line breaks inside go.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.erase(input.begin());
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.pop_back();
  // Done before the colon is sought, so a scheme broken by a line end is read as one word.
  std::erase_if(input, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  const auto colon = input.find(':');
  // Text without a scheme, such as "a/b", is refused. An empty input stops at the first test,
  // before input[0] is read.
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(input[0]))) return std::nullopt;
  for (size_t i = 1; i < colon; ++i) {
    const char c = input[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  CefURLParts parts;
  const std::string scheme = lower(input.substr(0, colon));
  std::string rest = input.substr(colon + 1);
  std::string fragment, query;
  // The flags tell an empty part from an absent one: a URL ending in "?" keeps that mark in the
  // spec although its query is empty.
  bool has_fragment = false, has_query = false;
  // The fragment goes first because a "?" after "#" belongs to it: "a#b?c" has the fragment "b?c"
  // and no query.
  if (const auto hash = rest.find('#'); hash != std::string::npos) {
    has_fragment = true;
    fragment = rest.substr(hash + 1);
    rest.erase(hash);
  }
  if (const auto question = rest.find('?'); question != std::string::npos) {
    has_query = true;
    query = rest.substr(question + 1);
    rest.erase(question);
  }
  std::string spec = scheme + ":";
  if (is_standard_scheme(scheme)) {
    if (scheme == "file") {
      // Removes exactly two slashes, so "///tmp/x" leaves "/tmp/x" and with it an empty host.
      if (rest.starts_with("//")) rest.erase(0, 2);  // the host ends at the next separator
    } else {
      while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.erase(rest.begin());
    }
    const auto slash = rest.find_first_of("/\\");
    std::string authority = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    std::replace(path.begin(), path.end(), '\\', '/');
    std::string username, password, port;
    // The last "@" ends the user information, so a password may contain one: "u:p@q@h" gives "u",
    // "p@q" and the host "h".
    if (const auto at = authority.rfind('@'); at != std::string::npos) {
      std::string userinfo = authority.substr(0, at);
      authority.erase(0, at + 1);
      const auto split = userinfo.find(':');
      username = userinfo.substr(0, split);
      if (split != std::string::npos) password = userinfo.substr(split + 1);
    }
    std::string host = authority;
    // A colon with a "]" after it lies inside a bracketed address: "[::1]" has no port, while
    // "[::1]:8080" has 8080.
    if (const auto port_colon = authority.rfind(':');
        port_colon != std::string::npos && authority.find(']', port_colon) == std::string::npos) {
      host = authority.substr(0, port_colon);
      port = authority.substr(port_colon + 1);
      // The length and digit tests come before std::stoi, which would throw on text without digits
      // or on a number too large for int.
      if (port.empty() || port.size() > 5 ||
          !std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
          std::stoi(port) > 65535) {
        return std::nullopt;
      }
      const int number = std::stoi(port);
      // Writing the number back drops leading zeros: "0443" becomes "443", which https then clears
      // as its default port.
      port = std::to_string(number);
      if ((scheme == "http" && number == 80) || (scheme == "https" && number == 443) ||
          (scheme == "ws" && number == 80) || (scheme == "wss" && number == 443) ||
          (scheme == "ftp" && number == 21)) {
        port.clear();
      }
    }
    // Only scheme and host lose their case; user name, password, path, query and fragment keep
    // theirs.
    host = lower(host);
    if (host.empty() && scheme != "file") return std::nullopt;
    for (char c : host) {
      if (static_cast<unsigned char>(c) <= 0x20 || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos) {
        // Brackets and colons pass only when the whole host is enclosed in brackets.
        if (!(host.front() == '[' && host.back() == ']' && (c == '[' || c == ']' || c == ':'))) return std::nullopt;
      }
    }
    std::string authority_out;
    if (!username.empty() || !password.empty()) authority_out = username + (password.empty() ? "" : ":" + password) + "@";
    authority_out += host + (port.empty() ? "" : ":" + port);
    spec += "//" + authority_out + path;
    parts.username = username;
    parts.password = password;
    parts.host = host;
    parts.port = port;
    parts.path = path;
    // The origin leaves out user information and path but ends in a slash; for "file" it stays
    // empty.
    if (scheme != "file") parts.origin = scheme + "://" + host + (port.empty() ? "" : ":" + port) + "/";
  } else {
    // Here "data:x" gets the path "x", while host, port and origin stay empty.
    spec += rest;
    parts.path = rest;
  }
  if (has_query) spec += "?" + query;
  if (has_fragment) spec += "#" + fragment;
  parts.spec = spec;
  parts.scheme = scheme;
  parts.query = query;
  parts.fragment = fragment;
  return parts;
}

}  // namespace

bool CefParseURL(const CefString& url, CefURLParts& parts) {
  const auto parsed = parse_url(url.ToString());
  platform::journal_call("CefParseURL", {{"url", url.ToString()}, {"result", parsed.has_value()}});
  // Returns before the assignment, so the caller's record is unchanged when the URL is rejected.
  if (!parsed) return false;
  parts = *parsed;
  return true;
}
