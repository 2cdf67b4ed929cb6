/*
 * Maps the words after `device` to daemon requests and prints what comes back. run_dev_device
 * picks the handler; open and close send two requests in turn, first `device.open` or
 * `device.close`, then `terminal.control` for the viewer, and open feeds the port and token of the
 * first answer into the second request. Requests about a session carry the string from
 * device_owner, which ties later commands to the device that open selected. Errors travel up as
 * message text. `mcp` stands apart: it runs a Node child on the caller's own streams.
 */
#include "remote_dev_cli/device.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/encoding.h"
#include "base/log.h"
#include "base/process.h"
#include "coordination/envelope.h"
#include "device/node_runtime.h"
#include "device/staging.h"
#include "remote_dev_cli/scripts.h"
#include "wire/daemon_client.h"
#include "wire/frame.h"

namespace qm::dev {

namespace {

using Words = std::vector<std::string>;

// Doubles as error text: a bad open argument or an unknown command gets it appended, and an empty
// `run` returns it alone. It has no final newline because print_to adds one.
constexpr std::string_view kHelpText = R"help(dev device - Simulators and emulators on the agent's execution host

Usage:
  dev device list
  dev device open platform=ios|android id=<device-id> [--focus]
  dev device apps
  dev device app-open <bundle-or-package-id> --foreground
  dev device snapshot -i
  dev device click <ref> | fill <ref> <text> | type <text>
  dev device swipe <x1> <y1> <x2> <y2>
  dev device screenshot <path>
  dev device close
  dev device run <agent-device command> [args...]
  dev device mcp

Start with list, then open a returned ID. Open selects the device and its viewer;
app-open launches an installed app. Use run help <command> for action flags.
Local and SSH sessions use these same commands. Devices and screenshot paths
belong to the execution host: macOS supports iOS and Android; Linux supports Android.
Node.js 22+, npm, and the platform SDK/emulator must be installed on that host.
The device tools install on first use. SSH viewers require the owning Mac app
to stay connected; cloud/container viewers and Linux-to-Mac device routing are
not supported. Each terminal or Chat owns its selection. Close removes the viewer
and ends the device session, shutting down a device that open booted once no
other agent holds it. A session unused for an hour ends the same way. Lifecycle
commands return JSON.)help";

// Goes out as `agent_device_quick_start` in the JSON of a successful open, next to the full
// `agent_device_command` that its last sentence refers to.
constexpr const char* kQuickStart =
    "Use dev device apps to find an app ID, then dev device app-open <app-id> --foreground. Inspect with dev device "
    "snapshot -i; interact with dev device click @eN, fill @eN <text>, type <text>, or swipe <x1> <y1> <x2> <y2>. "
    "Capture evidence with dev device screenshot <path>. The agent-device command above also works directly when "
    "given its pinned flags.";

// The words the automation program takes as they are typed.
constexpr std::string_view kAutomationWords[] = {
    "snapshot", "screenshot", "click",       "press",    "fill",   "type",      "swipe",
    "scroll",   "gesture",    "wait",        "back",     "home",   "apps",      "appstate",
    "settings", "install",    "orientation", "keyboard", "alert",  "longpress", "app-open",
};

// Decides whether run_dev_device forwards a word that has no `run` in front. `app-open` is on the
// list too, but is renamed before it is sent.
bool is_automation_word(std::string_view word) {
  for (std::string_view w : kAutomationWords) {
    if (w == word) return true;
  }
  return false;
}

void print_to(int fd, const std::string& text) { write_all(fd, text + "\n"); }
// Bytes that are not valid UTF-8 come out as U+FFFD, where the default handler would throw.
std::string pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

// Gives the folder as valid UTF-8, since it travels in JSON, or nullopt with the errno in
// `*error`. getcwd fails with ERANGE when the buffer is too small, and the loop then doubles it.
std::optional<std::string> current_folder(int* error) {
  std::string buf(PATH_MAX, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // A buffer of exactly 1 MiB may still double once, to 2 MiB. Above that, or on another errno
    // such as ENOENT for a deleted folder, the loop gives up.
    if (errno != ERANGE || buf.size() > (1u << 20)) {
      *error = errno;
      return std::nullopt;
    }
    buf.resize(buf.size() * 2);
  }
  // Cuts off the zero bytes behind the path, which would otherwise stay part of the string.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return to_valid_utf8(buf);
}

// The pointer leads into `object`, so the object must outlive it. A missing member, a value of
// another type and a non-object all give null; an empty string does not.
const std::string* string_member(const Json& object, std::string_view key) {
  const Json* v = object.is_object() ? json_member(object, key) : nullptr;
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

using Answer = std::variant<Json, std::string>;

// Folds the client's answer into a Result: the string alternative is the error message, the Json
// one the result.
Result<Json> request(const std::string& method, const Json& params) {
  Answer answer = send_daemon_request(method, params);
  if (auto* error = std::get_if<std::string>(&answer)) return Result<Json>::failure(*error);
  return std::get<Json>(std::move(answer));
}

// The optionals keep "not given" apart from "given but empty": `id=` counts as given, with an
// empty value.
struct OpenArguments {
  std::optional<std::string> platform;
  std::optional<std::string> id;
  bool focus = false;
};

// Takes the words in any order, and a repeated `platform=` or `id=` overwrites the earlier one.
// The first unknown word ends the parse.
Result<OpenArguments> read_open_arguments(const Words& args) {
  OpenArguments parsed;
  for (const std::string& word : args) {
    if (word == "--focus") {
      parsed.focus = true;
    } else if (word == "--json") {
      // Open always prints JSON.
    } else if (word.starts_with("platform=")) {
      // 9 is the length of `platform=`, as 3 is that of `id=` below; a changed prefix needs a
      // changed number.
      parsed.platform = word.substr(9);
    } else if (word.starts_with("id=")) {
      parsed.id = word.substr(3);
    } else {
      return Result<OpenArguments>::failure("Unknown device argument: " + word + ". " + std::string(kHelpText));
    }
  }
  if (!parsed.platform || !parsed.id) return Result<OpenArguments>::failure(std::string(kHelpText));
  return parsed;
}

// The fields of a device.open result that the viewer and the printed
// command need, each checked in the order its absence is reported.
struct OpenedDevice {
  uint64_t port = 0;
  std::string token;
  std::string id;
  std::string platform;
  std::string agent_cli;
  std::string node;
};

// Copies the values out, so the returned struct does not depend on `result`. Strings must be
// present but may be empty.
Result<OpenedDevice> read_opened_device(const Json& result) {
  OpenedDevice d;
  const Json* port = result.is_object() ? json_member(result, "port") : nullptr;
  // A negative, fractional or quoted port is no unsigned number and fails like a missing one.
  if (!port || !port->is_number_unsigned()) return Result<OpenedDevice>::failure("Device bridge returned no port");
  d.port = port->get<uint64_t>();
  const Json* device = result.is_object() ? json_member(result, "device") : nullptr;
  // Takes the place of a missing `device`, so the lookups below give null and the loop reports the
  // gap.
  const Json empty = Json::object();
  const Json& dev = device ? *device : empty;
  const std::pair<std::string*, const std::string*> fields[] = {
      {&d.token, string_member(result, "token")},
      {&d.id, string_member(dev, "id")},
      {&d.platform, string_member(dev, "platform")},
      {&d.agent_cli, string_member(result, "agent_cli")},
      {&d.node, string_member(result, "node")},
  };
  // Runs parallel to `fields`: entry i is the message for field i, so the two lists must keep the
  // same order and length.
  const char* missing[] = {"Device bridge returned no viewer session", "Device bridge returned no device id",
                           "Device bridge returned no platform", "Device bridge returned no CLI",
                           "Device bridge returned no Node runtime"};
  for (size_t i = 0; i < std::size(fields); ++i) {
    if (!fields[i].second) return Result<OpenedDevice>::failure(missing[i]);
    *fields[i].first = *fields[i].second;
  }
  return d;
}

// With node /n, CLI /c.mjs, platform ios, id A1 and session s the text is '/n' '/c.mjs' <command>
// --platform ios --udid 'A1' --session 's'. Another platform gets --serial in place of --udid.
// <command> stays in the text for the reader to fill in.
std::string agent_device_command(const OpenedDevice& d, const std::string& session) {
  return shell_quote_single(d.node) + " " + shell_quote_single(d.agent_cli) + " <command> --platform " + d.platform +
         " " + (d.platform == "ios" ? "--udid" : "--serial") + " " + shell_quote_single(d.id) + " --session " +
         shell_quote_single(session);
}

std::optional<std::string> run_open(const Words& args) {
  auto parsed = read_open_arguments(args);
  if (!parsed) return parsed.error().message;
  // Built before the daemon is asked for anything, so a caller outside a terminal or Chat is
  // refused before a device is opened.
  auto context = device_request_context("device_open");
  if (!context) return context.error().message;
  // Without a worktree, `scope` is sent as JSON null rather than left out.
  const auto scope = nonempty_env("QUILLMORET_WORKTREE_PATH");
  auto opened = request("device.open", {{"platform", *parsed->platform},
                                        {"id", *parsed->id},
                                        {"owner", device_owner()},
                                        {"scope", scope ? Json(*scope) : Json()}});
  if (!opened) return opened.error().message;
  auto device = read_opened_device(*opened);
  if (!device) return device.error().message;

  // The context already holds the action, the folder and the caller's identity. The values of the
  // opened device join it, and the whole becomes the viewer request.
  Json control = std::move(*context);
  control["port"] = device->port;
  control["token"] = device->token;
  control["device_id"] = device->id;
  // read_opened_device found an id inside `device`, so the member exists and is an object here.
  // The name is optional and is copied whatever its type.
  if (const Json* name = json_member((*opened)["device"], "name")) control["device_name"] = *name;
  control["focus"] = parsed->focus;
  auto viewer = request("terminal.control", control);
  if (!viewer) return viewer.error().message;

  const std::string* browser_id = string_member(*viewer, "browser_id");
  // An answer without a well-formed browser id counts as no viewer, even though the request itself
  // succeeded.
  if (!browser_id || !is_valid_uuid(*browser_id)) return "The owning Quillmoret app did not confirm a device viewer tab.";
  const std::string* session = string_member((*opened)["device"], "session");
  if (!session) return "Device bridge returned no automation session";

  print_to(STDOUT_FILENO, pretty({{"device_id", device->id},
                                  {"platform", device->platform},
                                  {"browser_id", *browser_id},
                                  {"agent_device_command", agent_device_command(*device, *session)},
                                  {"agent_device_quick_start", kQuickStart}}));
  return std::nullopt;
}

// Lets run_close print `closed` and `shutdown` as plain booleans even when the answer lacks them
// or holds another type.
bool bool_member_or_false(const Json& object, std::string_view key) {
  const Json* v = object.is_object() ? json_member(object, key) : nullptr;
  return v && v->is_boolean() && v->get<bool>();
}

// Takes the context first, so a caller without an identity closes nothing. The device goes before
// the viewer: when `device.close` fails, the viewer request is not sent.
std::optional<std::string> run_close() {
  auto context = device_request_context("device_close");
  if (!context) return context.error().message;
  auto closed = request("device.close", {{"owner", device_owner()}});
  if (!closed) return closed.error().message;
  auto viewer = request("terminal.control", *context);
  if (!viewer) return viewer.error().message;
  const Json* viewer_closed = viewer->is_object() ? json_member(*viewer, "viewer_closed") : nullptr;
  // A false is a valid answer and gets printed; a missing or non-boolean member is the error.
  if (!viewer_closed || !viewer_closed->is_boolean()) {
    return "The owning Quillmoret app did not confirm closing the device viewer.";
  }
  print_to(STDOUT_FILENO, dump_json(Json{{"closed", bool_member_or_false(*closed, "closed")},
                                         {"shutdown", bool_member_or_false(*closed, "shutdown")},
                                         {"viewer_closed", *viewer_closed}}));
  return std::nullopt;
}

// The request names no device, just the owner, the words and the folder. An empty argv comes from
// a bare `dev device run`.
std::optional<std::string> run_command(Words argv, bool json) {
  if (argv.empty()) return std::string(kHelpText);
  // An unreadable folder does not stop the command, unlike in device_request_context: it goes out
  // with an empty `cwd`.
  int ignored = 0;
  auto answer = request("device.command",
                        {{"owner", device_owner()}, {"argv", argv}, {"cwd", current_folder(&ignored).value_or("")}});
  if (!answer) return answer.error().message;
  const Json& result = *answer;
  // Takes a member whatever its type and gives null for a missing one, so the JSON below has the
  // same five keys each time.
  auto copied = [&](std::string_view key) {
    const Json* v = result.is_object() ? json_member(result, key) : nullptr;
    return v ? *v : Json();
  };
  // `exitCode` and `deviceId` of the answer are printed as `exit_code` and `device_id`.
  if (json) {
    print_to(STDOUT_FILENO, pretty({{"stdout", copied("stdout")},
                                    {"stderr", copied("stderr")},
                                    {"exit_code", copied("exitCode")},
                                    {"platform", copied("platform")},
                                    {"device_id", copied("deviceId")}}));
    return std::nullopt;
  }
  // Empty output is skipped, since print_to would turn it into a blank line.
  if (const std::string* out = string_member(result, "stdout"); out && !out->empty()) print_to(STDOUT_FILENO, *out);
  if (const std::string* err = string_member(result, "stderr"); err && !err->empty()) print_to(STDERR_FILENO, *err);
  return std::nullopt;
}

// Node on the staged device-mcp.mjs with our three streams and environment;
// the server's session is the caller's, so `dev` only waits for it.
std::optional<std::string> run_mcp() {
  auto node = device::find_node_runtime();
  if (!node) return node.error().message;
  auto dir = device::device_bridge_dir();
  if (!dir) return dir.error().message;
  // Has to come before the spawn, because the child is started on device-mcp.mjs in this folder.
  auto staged = device::stage_device_bridge_files(*dir);
  if (!staged) return staged.error().message;

  SpawnSpec spec;
  spec.program = *node;
  spec.argv = {*node, *dir + "/device-mcp.mjs"};
  spec.env = environment_with({});
  spec.stdin_fd = STDIN_FILENO;
  spec.stdout_fd = STDOUT_FILENO;
  spec.stderr_fd = STDERR_FILENO;
  spec.own_process_group = false;  // Ctrl-C in the terminal reaches the server
  spec.only_standard_fds = true;
  int e = 0;
  auto pid = spawn_process(spec, &e);
  if (!pid) return "Could not start device MCP: " + system_error_text(e);
  int status = 0;
  // This process ignores the terminal's interrupt and quit keys during the wait, so it stays until
  // the server ends and can report its status.
  if (int wait_error = wait_attached_child(*pid, &status)) {
    return "Could not start device MCP: " + system_error_text(wait_error);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  return "Device MCP exited with " + wait_status_text(status);
}

}  // namespace

std::string_view device_help_text() { return kHelpText; }

// Open, close and the automation commands send this value, so they meet on one session while the
// variables stay the same. With terminal t1 and chat c1 both set it is `t1`; with the chat alone
// it is `chat:c1`. Callers with neither can still run automation commands as `desktop`, but open
// and close refuse them in device_request_context.
std::string device_owner() {
  if (auto terminal = nonempty_env("QUILLMORET_TERMINAL_ID")) return *terminal;
  if (auto chat = nonempty_env("QUILLMORET_CHAT_RUN_ID")) return "chat:" + *chat;
  return "desktop";
}

Result<Json> device_request_context(std::string_view action) {
  int error = 0;
  auto cwd = current_folder(&error);
  if (!cwd) return Result<Json>::failure(system_error_text(error));
  Json context = {{"action", action}, {"cwd", *cwd}};
  const std::pair<const char*, const char*> identity[] = {
      {"terminal_id", "QUILLMORET_TERMINAL_ID"},
      {"chat_run_id", "QUILLMORET_CHAT_RUN_ID"},
      {"worktree_path", "QUILLMORET_WORKTREE_PATH"},
      {"workspace_id", "QUILLMORET_WORKSPACE_ID"},
  };
  // An unset or empty variable leaves its member out instead of sending it empty, and the check
  // below relies on that.
  for (const auto& [member, variable] : identity) {
    if (auto value = nonempty_env(variable)) context[member] = *value;
  }
  // A worktree or workspace alone is not enough: one of these two must name the caller.
  if (!context.contains("terminal_id") && !context.contains("chat_run_id")) {
    return Result<Json>::failure("Open device viewers from an Quillmoret remote terminal or Chat.");
  }
  return context;
}

// A single-quoted shell string cannot hold a single quote, so each one closes the string, adds the
// quote inside double quotes and opens the string again: it's becomes 'it'"'"'s'. Empty text gives
// ''.
std::string shell_quote_single(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\"'\"'";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// The fixed words are matched first, then the automation words. `json` changes the output of `run`
// and the automation words; list, open and close print JSON either way.
std::optional<std::string> run_dev_device(const Words& words, bool json) {
  const std::string first = words.empty() ? std::string() : words[0];
  if (words.empty() || first == "help" || first == "--help" || first == "-h") {
    print_to(STDOUT_FILENO, std::string(kHelpText));
    return std::nullopt;
  }
  const Words rest(words.begin() + 1, words.end());
  if (first == "mcp") return run_mcp();
  if (first == "list") {
    auto listed = request("device.list", Json::object());
    if (!listed) return listed.error().message;
    print_to(STDOUT_FILENO, pretty(*listed));
    return std::nullopt;
  }
  if (first == "open") return run_open(rest);
  if (first == "close") return run_close();
  if (first == "run") return run_command(rest, json);
  if (is_automation_word(first)) {
    Words argv = words;
    // Plain `open` is taken above for choosing a device, so launching an app has its own word
    // here: `app-open com.x --foreground` is sent as `open com.x --foreground`.
    if (argv[0] == "app-open") argv[0] = "open";
    return run_command(std::move(argv), json);
  }
  return "Unknown device command: " + first + ". " + std::string(kHelpText);
}

}  // namespace qm::dev
