// What the Linux doubles of the platform and of the engine share: the
// journal of calls, the scripted outcomes of later calls, and the control
// operations behind qm_platform_control (platform/control.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace qm::platform {

using qm::Json;

// Appends {"call": call, ...arguments} to the journal, unless it is paused.
void journal_call(std::string_view call, Json arguments = Json::object());
// Benchmarks pause the journal so that it does not grow without end.
void set_journal_paused(bool paused);

// The outcome fixed for later calls of `call` by the control's `script`
// operation (the whole request object), if any.
std::optional<Json> scripted_outcome(std::string_view call);
// The same for one call: a script with "times" counts down and is dropped
// once it has served that many calls.
std::optional<Json> consume_scripted_outcome(std::string_view call);

// Lines written to the system log since the process started.
std::vector<std::string> system_log_lines();
void record_system_log_line(std::string_view message);

// The engine's side of the `event` operation: has the engine call a handler
// and answers {"result": ..., "callback": ...} or {"error": ...}. Set once by
// the engine double.
using EventHandler = Json (*)(const Json& request);
void set_event_handler(EventHandler handler);

// The engine's own control operations (host_window), set once by the
// engine double: the answer, or nullopt for an operation it does not know.
using ControlExtension = std::optional<Json> (*)(const std::string& op, const Json& request);
void set_control_extension(ControlExtension extension);

// The window, screen and alert operations (platform/ns_window.h,
// platform/ns_alert.h); main thread.
Json windows_control(const Json& request);
Json screens_control(const Json& request);
// `close` {window}: a click on the window's close button.
Json close_control(const Json& request);
Json alerts_control(const Json& request);
Json respond_control(const Json& request);

// Runs one control request (the parsed object); the answer object.
Json run_control(const Json& request);

}  // namespace qm::platform
