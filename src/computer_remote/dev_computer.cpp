/*
 * Sends a computer command to the daemon and returns its answer, stepping in when a lock screen is
 * in the way. A locked answer leads to one unlock request to the host app; if that succeeds, the
 * status is polled for a limited time and merged with the first answer, otherwise the app's
 * message is added to it. The command "unlock" goes straight to the app. Showing the viewer is a
 * separate step on the finished result, so it has to follow run_dev_computer.
 */
#include "computer_remote/dev_computer.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include "wire/daemon_client.h"

namespace qm::computer {

namespace {

using namespace std::chrono_literals;

// Checked before each sleep, so the total can exceed 12 seconds by one pause and one request.
constexpr auto kUnlockWait = 12s;
constexpr auto kUnlockPoll = 1s;

constexpr const char* kNotUnlocked = "Quillmoret did not unlock the screen";

std::optional<std::string> current_folder() {
  std::string buf(PATH_MAX, '\0');
  // ERANGE means the path did not fit, so the buffer doubles and the call is repeated. From 4096
  // bytes the last attempt uses 2 MiB; any other error gives up at once.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE || buf.size() > (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
  // Cuts the buffer at the terminating zero that getcwd wrote.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return to_valid_utf8(buf);
}

// The variable's value when it is set, not empty and valid UTF-8.
std::optional<std::string> caller_variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  std::string text(value);
  // Relies on valid text coming back unchanged; a value that had to be altered is dropped rather
  // than sent in another form.
  if (to_valid_utf8(text) != text) return std::nullopt;
  return text;
}

// The request for the host app: the command's params plus `action`.
Json app_request(const CommandWords& words, const char* action) {
  Json params = computer_request_params(words);
  params["action"] = action;
  return params;
}

// A missing key, a non-boolean such as the string "true", or a non-object all count as false.
bool is_true(const Json& object, const char* key) {
  const Json* v = object.is_object() ? json_member(object, key) : nullptr;
  return v && v->is_boolean() && v->get<bool>();
}

// After the app unlocked the screen: the status until it is no longer
// locked or the wait is over, merged over the first answer.
CommandOutcome finish_after_unlock(const Json& params, const CommandOutcome& first, const Json& unlock) {
  const auto started = std::chrono::steady_clock::now();
  // Stays empty when the first answer was an error. Each request below then repeats the original
  // command instead of asking for a status.
  std::optional<std::string> id;
  if (const Json* result = std::get_if<Json>(&first)) {
    if (const Json& cid = json_member_or_null(*result, "computer_id"); cid.is_string()) id = cid.get<std::string>();
  }
  CommandOutcome current = request_computer_status(params, id);
  // An error that does not say "locked" also ends the loop. Running out of time is no failure in
  // itself: the last answer is used even if it is still locked.
  while (is_computer_setup_locked(current) && std::chrono::steady_clock::now() - started < kUnlockWait) {
    std::this_thread::sleep_for(kUnlockPoll);
    current = request_computer_status(params, id);
  }
  Json info = Json::object();
  info["unlocked"] = true;
  info["message"] = json_member_or_null(unlock, "message");

  // A final error replaces the first answer, and the unlock details are not attached.
  if (std::holds_alternative<std::string>(current)) return current;
  Json now = std::get<Json>(std::move(current));
  // There is no earlier result to merge with, so the repeated command's own result is the answer.
  if (std::holds_alternative<std::string>(first)) {
    if (now.is_object()) now["unlock"] = std::move(info);
    return now;
  }
  // The newer status wins for members both have: {"state":"setup","viewer":V} and {"state":"S"}
  // give {"state":"S","viewer":V}.
  Json merged = std::get<Json>(first);
  if (merged.is_object() && now.is_object()) {
    // Members the status lacks, such as `viewer`, stay from the first answer.
    for (auto& [key, value] : now.items()) merged[key] = value;
  }
  if (merged.is_object()) merged["unlock"] = std::move(info);
  return merged;
}

// The app did not unlock: its message joins the first answer.
CommandOutcome finish_still_locked(CommandOutcome first, const Json& unlock) {
  const Json& message = json_member_or_null(unlock, "message");
  const std::string msg = message.is_string() ? message.get<std::string>() : std::string();
  // The outcome stays an error, with the app's message on a second line.
  if (auto* error = std::get_if<std::string>(&first)) return *error + "\n" + msg;
  Json result = std::get<Json>(std::move(first));
  if (!result.is_object()) return result;
  result["unlock"] = unlock;
  // The message is also appended to the setup text, so "A" and "B" become "A B" there. Without a
  // setup message it appears just under "unlock".
  if (Json* setup = result.contains("setup") ? &result["setup"] : nullptr; setup && setup->is_object()) {
    if (auto it = setup->find("message"); it != setup->end() && it->is_string()) {
      *it = it->get<std::string>() + " " + msg;
    }
  }
  return result;
}

}  // namespace

Json computer_request_params(const CommandWords& words) {
  Json params = Json::object();
  params["argv"] = words;
  auto cwd = current_folder();
  params["cwd"] = cwd ? Json(*cwd) : Json(nullptr);
  const std::pair<const char*, const char*> callers[] = {
      {"worktree_path", "QUILLMORET_WORKTREE_PATH"},
      {"terminal_id", "QUILLMORET_TERMINAL_ID"},
      {"workspace_id", "QUILLMORET_WORKSPACE_ID"},
      {"chat_run_id", "QUILLMORET_CHAT_RUN_ID"},
  };
  for (const auto& [key, variable] : callers) {
    // A variable that is unusable leaves its key out, unlike cwd, which is then present as null.
    if (auto value = caller_variable(variable)) params[key] = *value;
  }
  return params;
}

bool is_computer_setup_locked(const CommandOutcome& outcome) {
  // An error carries no structured state, so it is recognised by fixed phrases. Changing those
  // phrases on the sending side would stop the unlock exchange from starting.
  if (const auto* error = std::get_if<std::string>(&outcome)) {
    return error->find("setup is pending (locked)") != std::string::npos ||
           error->find("screen_locked") != std::string::npos;
  }
  const Json& result = std::get<Json>(outcome);
  const Json& state = json_member_or_null(result, "state");
  const Json& stage = json_member_or_null(json_member_or_null(result, "setup"), "stage");
  // Both must match: setup at another stage is not a wait for the lock screen.
  return state.is_string() && state.get<std::string>() == "setup" && stage.is_string() &&
         stage.get<std::string>() == "locked";
}

CommandOutcome request_screen_unlock(const CommandWords& words) {
  return send_daemon_request("terminal.control", app_request(words, "computer_unlock"));
}

CommandOutcome request_computer_status(const Json& params, const std::optional<std::string>& computer_id) {
  if (!computer_id) return send_daemon_request("computer.command", params);
  // Only argv is replaced in the copy, so the folder and the caller's identifiers still go with
  // the status request.
  Json again = params;
  again["argv"] = Json::array({"status", "--id", *computer_id});
  return send_daemon_request("computer.command", again);
}

CommandOutcome run_dev_computer(const CommandWords& words) {
  if (!words.empty() && words.front() == "unlock") {
    CommandOutcome reply = request_screen_unlock(words);
    if (std::holds_alternative<std::string>(reply)) return reply;
    const Json& answer = std::get<Json>(reply);
    // A reply that does not confirm the unlock is turned into an error, even though the request
    // itself went through.
    if (is_true(answer, "unlocked")) return reply;
    const Json& message = json_member_or_null(answer, "message");
    return message.is_string() ? message.get<std::string>() : std::string(kNotUnlocked);
  }

  // Kept for the status requests after an unlock, so they carry the same folder and caller.
  const Json params = computer_request_params(words);
  CommandOutcome first = send_daemon_request("computer.command", params);
  if (!is_computer_setup_locked(first)) return first;

  // The app is asked once, whatever it answers.
  CommandOutcome asked = request_screen_unlock(words);
  Json unlock;
  // A failed request is given the shape of an app reply, so both endings below can read "unlocked"
  // and "message" the same way.
  if (auto* error = std::get_if<std::string>(&asked)) {
    unlock = Json::object();
    unlock["unlocked"] = false;
    unlock["message"] = error->find("Unknown terminal action") != std::string::npos
                            ? std::string("This version of Quillmoret cannot unlock the screen. Ask the user to "
                                          "unlock it, or to update Quillmoret.")
                            : std::string(kNotUnlocked) + ": " + *error;
  } else {
    unlock = std::get<Json>(std::move(asked));
  }
  if (is_true(unlock, "unlocked")) return finish_after_unlock(params, first, unlock);
  return finish_still_locked(std::move(first), unlock);
}

void present_computer_viewer(const CommandWords& words, Json& result, bool keep_reply) {
  if (!result.is_object() || !result.contains("viewer")) return;
  // Taken out before the app is asked, so the token is gone from the result even if that request
  // fails.
  const Json viewer = std::move(result["viewer"]);
  result.erase("viewer");
  Json params = app_request(words, "computer_open");
  // Just these three members are passed on, and one the viewer lacks is sent as null.
  for (const char* key : {"port", "token", "computer_id"}) params[key] = json_member_or_null(viewer, key);
  params["name"] = json_member_or_null(result, "name");
  CommandOutcome shown = send_daemon_request("terminal.control", params);
  // A failure to show the viewer is recorded beside the command's result, which otherwise stands.
  if (auto* error = std::get_if<std::string>(&shown)) {
    result["presentation_error"] = *error;
  } else if (keep_reply) {
    result["presentation"] = std::get<Json>(std::move(shown));
  }
}

}  // namespace qm::computer
