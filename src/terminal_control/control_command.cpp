/*
 * Turns command words into one JSON request, sends it to the daemon and prints the answer.
 * terminal_control_params maps the command word to an action, then reads the options into the same
 * object, and lastly adds a new terminal id and values from the environment.
 * terminal_control_output reads the action and the `_json` flag back from those parameters to
 * choose between plain text and JSON. Errors travel as strings to run_terminal_control_command,
 * which returns them without printing.
 */
#include "terminal_control/control_command.h"

#include <limits.h>
#include <unistd.h>

#include <deque>

#include "base/encoding.h"
#include "base/paths.h"
#include "wire/daemon_client.h"
#include "wire/frame.h"

namespace qm::terminal_control {

namespace {

using Words = std::vector<std::string>;

std::string join(const std::deque<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

// Gives the parameter an option's value is stored under, or null when the option takes no value.
// The options mapped to `_ignored` still use up their value, which would otherwise be read as the
// start of the command.
const char* value_key(const std::string& option) {
  if (option == "--worktree" || option == "--worktree-id") return "target_worktree_id";
  if (option == "--worktree-path") return "target_worktree_path";
  if (option == "--cwd") return "cwd";
  if (option == "--workspace" || option == "--workspace-id") return "target_workspace_id";
  if (option == "-s" || option == "--session") return "target_terminal_id";
  if (option == "-c" || option == "--command") return "command";
  if (option == "-p" || option == "--profile" || option == "-w" || option == "--window") return "_ignored";
  return nullptr;
}

// Reads options from the front of `queue` into `params`. With `options_only`
// (the moved options) a free word is an error instead of the command.
std::optional<std::string> read_words(std::deque<std::string>& queue, Json& params, bool options_only) {
  while (!queue.empty()) {
    std::string word = queue.front();
    queue.pop_front();
    if (word == "--") {
      params["command"] = join(queue);
      queue.clear();
      return std::nullopt;
    }
    // Splits at the first '=' and puts the value back at the front: `--cwd=/tmp` becomes `--cwd`
    // followed by `/tmp`, so both spellings share the code below. `--cwd=` leaves an empty value,
    // which is refused.
    if (word.rfind("--", 0) == 0) {
      if (auto eq = word.find('='); eq != std::string::npos) {
        queue.push_front(word.substr(eq + 1));
        word.resize(eq);
      }
    }
    if (const char* key = value_key(word)) {
      if (queue.empty() || queue.front().empty()) return word + " requires a value";
      std::string value = queue.front();
      queue.pop_front();
      // A value containing "://" is passed on as written; other paths must resolve to an absolute
      // one here, or parsing ends with the error.
      if (std::string(key) == "target_worktree_path" && value.find("://") == std::string::npos) {
        std::string error;
        auto absolute = resolve_absolute_path(value, &error);
        if (!absolute) return error;
        value = *absolute;
      }
      params[key] = value;
    } else if (word == "--focus") {
      params["focus"] = true;
    } else if (word == "--json") {
      params["_json"] = true;
    } else if (word == "-v" || word == "--vertical") {
      params["direction"] = "vertical";
    } else if (word == "--horizontal") {
      params["direction"] = "horizontal";
    } else if (!word.empty() && word.front() == '-') {
      return "Unknown terminal option: " + word;
    } else if (options_only) {
      // For the focus action the first free word names the target unless `-s` already did; reading
      // then goes on, so options may follow it.
      return "Unknown terminal option: " + word;
    } else if (params["action"] == "focus" && !params.contains("target_terminal_id")) {
      params["target_terminal_id"] = word;
    } else {
      // The first free word ends option reading, and all that follows belongs to the command:
      // `vsplit --focus npm run --json` sets focus and gives the command "npm run --json", without
      // setting `_json`.
      queue.push_front(word);
      params["command"] = join(queue);
      queue.clear();
    }
  }
  return std::nullopt;
}

// A value that is not valid UTF-8 is dropped, because its converted text would differ from the
// variable and name something else.
void set_from_env(Json& params, const char* key, const char* variable) {
  if (auto value = env_nonempty(variable); value && to_valid_utf8(*value) == *value) params[key] = *value;
}

bool is_session_split(const Words& words) { return words.size() > 1 && words[0] == "session" && words[1] == "split"; }

}  // namespace

std::variant<Json, std::string> terminal_control_params(const Words& words, const Words& moved) {
  std::deque<std::string> queue(words.begin(), words.end());
  if (queue.empty()) return std::string("Missing terminal command");
  const std::string first = queue.front();
  queue.pop_front();
  // Words without a mapping pass through as the action. Note that a leading `ls` means "list"
  // while a leading `list` means "worktree_list"; after `session`, both mean "list".
  std::string action = first;
  if (first == "newtab") action = "new_tab";
  else if (first == "vsplit" || first == "hsplit") action = "split";
  else if (first == "ls") action = "list";
  else if (first == "list") action = "worktree_list";

  if (first == "tab") {
    if (queue.empty() || queue.front() != "new") return std::string("Expected dev tab new");
    queue.pop_front();
    action = "new_tab";
  } else if (first == "session") {
    action = "list";
    // A bare `session` lists, and `session split output` drops the word `output`, which would
    // otherwise start the command.
    if (!queue.empty()) {
      action = queue.front() == "ls" ? std::string("list") : queue.front();
      queue.pop_front();
    }
    if (action == "split" && !queue.empty() && queue.front() == "output") queue.pop_front();
  }

  Json params = Json::object();
  // Must be set before read_words, which looks at the action to interpret free words.
  params["action"] = action;
  params["direction"] = first == "vsplit" ? "vertical" : "horizontal";
  params["focus"] = false;
  std::deque<std::string> moved_queue(moved.begin(), moved.end());
  // The moved options are read first, so a repeated option among the words wins: `dev --cwd=/a
  // newtab --cwd=/b` uses /b.
  if (auto failed = read_words(moved_queue, params, true)) return *failed;
  if (auto failed = read_words(queue, params, false)) return *failed;

  // Checked after both reads, so that one selector before the command word and the other after it
  // are also caught.
  if (params.contains("target_worktree_id") && params.contains("target_worktree_path")) {
    return std::string("Pass one worktree selector");
  }
  if (action == "new_tab" || action == "split") params["new_terminal_id"] = new_uuid_v4();
  set_from_env(params, "terminal_id", "QUILLMORET_TERMINAL_ID");
  set_from_env(params, "worktree_path", "QUILLMORET_WORKTREE_PATH");
  // The current directory is only a fallback for `--cwd`; if getcwd fails, the member stays
  // absent.
  if (!params.contains("cwd")) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd)) params["cwd"] = to_valid_utf8(cwd);
  }
  return params;
}

// Both alternatives are strings, so the index tells them apart: 0 is text to print, 1 is an error.
// Callers must test index(), not the type.
std::variant<std::string, std::string> terminal_control_output(const Words& words, const Json& params,
                                                               const Json& result) {
  using Out = std::variant<std::string, std::string>;
  const bool json = params.value("_json", false);
  auto string_member = [&](const char* key) -> std::optional<std::string> {
    const Json* v = result.is_object() ? json_member(result, key) : nullptr;
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  };
  // Decided by the words rather than the action, because `vsplit` and `hsplit` also give "split"
  // but print the JSON result.
  if (is_session_split(words) && !json) {
    auto id = string_member("terminal_id");
    if (!id) return Out(std::in_place_index<1>, "Creation response omitted terminal_id");
    return Out(std::in_place_index<0>, "Created new pane: " + *id + "\n");
  }
  if (params.value("action", "") == "list" && !json) {
    // A single terminal_id takes precedence over the `terminals` array. Array items that are not
    // strings are skipped, and a result with neither prints nothing.
    if (auto id = string_member("terminal_id")) return Out(std::in_place_index<0>, *id + "\n");
    std::string lines;
    if (const Json* list = result.is_object() ? json_member(result, "terminals") : nullptr; list && list->is_array()) {
      for (const auto& item : *list) {
        if (item.is_string()) lines += item.get<std::string>() + "\n";
      }
    }
    return Out(std::in_place_index<0>, lines);
  }
  return Out(std::in_place_index<0>, dump_json(result) + "\n");
}

std::optional<std::string> run_terminal_control_command(const Words& words, const Words& moved) {
  auto built = terminal_control_params(words, moved);
  if (auto* error = std::get_if<std::string>(&built)) return *error;
  const Json& params = std::get<Json>(built);
  auto answer = send_daemon_request("terminal.control", params);
  if (auto* error = std::get_if<std::string>(&answer)) return *error;
  auto output = terminal_control_output(words, params, std::get<Json>(answer));
  if (output.index() == 1) return std::get<1>(output);
  write_all(STDOUT_FILENO, std::get<0>(output));
  return std::nullopt;
}

}  // namespace qm::terminal_control
