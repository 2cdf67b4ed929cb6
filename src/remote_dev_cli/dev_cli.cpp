/*
 * Sorts a command line onto one of two roads: the embedded system script, or a native handler.
 * run_dev_cli enters run_routed with no moved options; run_routed asks routes_to_system_script and
 * hands the rest to run_native, which tries its handlers from top to bottom. When a leading
 * --focus, --json or --cwd stands in the way, run_native moves it to the end and goes back through
 * run_routed, counting the moved words so that terminal commands can split them off again. A
 * returned string is an error message and nullopt means success.
 */
#include "remote_dev_cli/dev_cli.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "artifact_cli/artifact_command.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "browser_remote/paths.h"
#include "computer_host/command.h"
#include "computer_remote/dev_computer.h"
#include "computer_remote/mcp_server.h"
#include "remote_dev_cli/coordination.h"
#include "remote_dev_cli/scripts.h"
#include "remote_dev_cli/shims.h"
#include "remote_dev_cli/device.h"
#include "terminal_control/control_command.h"
#include "wire/frame.h"
#include "wire/rpc.h"

namespace qm::dev {

namespace {

using Args = std::vector<std::string>;

// Index of the command word: the first word that is no leading option.
std::optional<size_t> command_word_index(const Args& args) {
  // `--cwd /r split` skips two words and gives 2, while `--cwd=/r split` skips one and gives 1. A
  // `--cwd` at the very end pushes i past the size, so the loop ends and the line counts as having
  // no command word.
  size_t i = 0;
  while (i < args.size()) {
    const std::string& w = args[i];
    if (w == "--json" || w == "--focus" || w == "-q" || w == "--quiet" || w.rfind("--cwd=", 0) == 0 ||
        w.rfind("--instance=", 0) == 0) {
      i += 1;
    } else if (w == "--cwd" || w == "--instance") {
      i += 2;
    } else {
      return i;
    }
  }
  return std::nullopt;
}

bool is_terminal_control_word(std::string_view w) {
  return w == "newtab" || w == "tab" || w == "split" || w == "vsplit" || w == "hsplit" || w == "session" ||
         w == "resume" || w == "ls";
}

// Words that stay native whatever follows them. `agent`, `mail`, `manager` and `help` are absent
// because routes_to_system_script decides those by their second word.
bool is_native_word(std::string_view w) {
  return w == "computer" || w == "browser" || w == "device" || w == "slack" || w == "notify" || w == "rename" ||
         w == "--version" || w == "-V" || w == "artifact" || w == "artifacts" || is_terminal_control_word(w);
}

bool contains(const Args& args, std::string_view a, std::string_view b) {
  for (const auto& w : args) {
    if (w == a || w == b) return true;
  }
  return false;
}

// A start past the end gives an empty list, so callers can ask for tail(a, 1) without checking the
// size first.
Args tail(const Args& args, size_t from) {
  return from >= args.size() ? Args{} : Args(args.begin() + static_cast<std::ptrdiff_t>(from), args.end());
}

void print_out(const std::string& text) { write_all(STDOUT_FILENO, text); }

std::optional<std::string> run_computer(const Args& rest) {
  if (rest.empty() || rest[0] == "help" || rest[0] == "--help" || rest[0] == "-h") {
    print_out(computer_reference_text() + "\n");
    return std::nullopt;
  }
  if (rest[0] == "mcp") return computer::serve_computer_mcp(STDIN_FILENO, STDOUT_FILENO);
  auto outcome = computer::run_dev_computer(rest);
  if (auto* error = std::get_if<std::string>(&outcome)) return *error;
  Json result = std::get<Json>(std::move(outcome));
  computer::present_computer_viewer(rest, result, true);
  // The replace handler puts U+FFFD where the result holds invalid UTF-8; the default handler
  // would throw.
  print_out(result.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
  return std::nullopt;
}

// Becomes the plugin program on success, so the lines after replace_process are reached just when
// the start failed.
std::optional<std::string> run_slack(const Args& words) {
  auto program = env_nonempty("QUILLMORET_SLACK_CLI");
  if (!program) {
    return "Attach the Slack plugin and start a new agent run. QUILLMORET_SLACK_CLI is not configured.";
  }
  Args argv{*program};
  argv.insert(argv.end(), words.begin(), words.end());
  const char* path = std::getenv("PATH");
  int e = replace_process(*program, argv, environment_with({}), path ? path : "");
  return "Could not start the target-local Slack plugin: " + system_error_text(e);
}

std::optional<std::string> run_routed(const Args& args, size_t moved);

// `moved`: how many words at the end of `a` are options that a rewrite took
// from before the command word.
std::optional<std::string> run_native(const Args& a, size_t moved) {
  // Runs before a word is looked at, and again on each pass after a rewrite. A value here is an
  // error message; without one this process handles the command itself.
  if (auto failed = exec_matching_daemon_cli(a)) return failed;
  const std::string a0 = a.empty() ? std::string() : a[0];
  const std::string a1 = a.size() > 1 ? a[1] : std::string();

  // The handlers from here to `artifact` stand before the --version and --help checks, so `dev
  // browser --help` reaches the browser script instead of printing the general usage.
  if (a0 == "computer") return run_computer(tail(a, 1));
  if (a0 == "browser") return run_browser_script(browser::browser_home_dir(), tail(a, 1), embedded_dev_browser_script());
  if (a0 == "device") return run_dev_device(tail(a, 1), false);
  // Caught before the general --json rewrite below, because run_dev_device takes the option as a
  // flag and not as a word.
  if (a0 == "--json" && a1 == "device") return run_dev_device(tail(a, 2), true);
  if (a.size() == 2 && a0 == "help" && a1 == "device") return run_dev_device({}, false);
  if (a0 == "slack") return run_slack(tail(a, 1));
  if (a0 == "--json" && a1 == "slack") return run_slack(tail(a, 2));
  if (a0 == "artifact" || a0 == "artifacts") return artifact_cli::run_dev_artifact(a);
  if (contains(a, "--version", "-V")) {
    print_out(std::string(kServerVersion) + "\n");
    return std::nullopt;
  }
  if (contains(a, "--help", "-h")) {
    write_all(STDERR_FILENO, native_usage_text());
    return std::nullopt;
  }
  if (a0 == "--focus" || a0 == "--json") {
    // `--json notify --clear` becomes `notify --clear --json` with moved at 1, and the new line is
    // routed from the start.
    Args rewritten = tail(a, 1);
    rewritten.push_back(a0);
    return run_routed(rewritten, moved + 1);
  }
  if (a0 == "--cwd" && a.size() > 1) {
    // Two words leave the front but one joined word goes to the end, so moved grows by 1: `--cwd
    // /r split` becomes `split --cwd=/r`.
    Args rewritten = tail(a, 2);
    rewritten.push_back("--cwd=" + a1);
    return run_routed(rewritten, moved + 1);
  }
  if (is_terminal_control_word(a0)) {
    // The moved options stay options there, never part of a command text.
    const auto split = a.end() - static_cast<std::ptrdiff_t>(std::min(moved, a.size()));
    // After `--focus --cwd /r split run ls`, a is `split run ls --focus --cwd=/r` and moved is 2,
    // so the first list is `split run ls` and the second holds the two options.
    return terminal_control::run_terminal_control_command(Args(a.begin(), split), Args(split, a.end()));
  }
  if (a0 == "mail" || a0 == "manager" || a0 == "notify") return run_dev_coordination(a);
  if (a0 == "rename") return run_dev_rename(tail(a, 1));
  if (a0 == "agent" && a1 == "rename") return run_dev_rename(tail(a, 2));
  return "unsupported remote dev command; run `dev --help`";
}

}  // namespace

// `dev --help` goes to the script, but `dev split --help` has `split` as its command word, stays
// native and prints native_usage_text. A line with no command word goes to the script too, which
// keeps a bare `--json` from being rewritten without end.
bool routes_to_system_script(const Args& args) {
  auto at = command_word_index(args);
  if (!at) return true;
  const std::string& w = args[*at];
  const std::string w2 = *at + 1 < args.size() ? args[*at + 1] : std::string();
  const bool has_w2 = *at + 1 < args.size();
  if (w == "--help" || w == "-h") return true;
  // For `agent`, `help`, `mail` and `manager` the second word decides: `mail send` is native,
  // while a bare `mail` goes to the script.
  if (w == "agent") return !(has_w2 && w2 == "rename");
  if (w == "help") return !(has_w2 && w2 == "device");
  if (w == "mail") return !(has_w2 && w2 == "send");
  if (w == "manager") return !(has_w2 && (w2 == "progress" || w2 == "post" || w2 == "artifact"));
  return !is_native_word(w);
}

namespace {

// run_native calls back into this after a rewrite. The recursion ends because each rewrite takes
// one option from in front of the command word and puts it behind.
std::optional<std::string> run_routed(const Args& args, size_t moved) {
  if (routes_to_system_script(args)) return run_system_script(args, embedded_dev_system_script());
  return run_native(args, moved);
}

}  // namespace

std::optional<std::string> run_dev_cli(const Args& args) { return run_routed(args, 0); }

std::string native_usage_text() {
  return std::string("quillmoret remote dev CLI v") + kServerVersion +
         "\n"
         "Usage:\n"
         "  dev agent rename [--worktree <path> | --terminal <id>] <display-name>\n"
         "  dev agent rename [--worktree <path> | --terminal <id>] --clear\n"
         "  dev rename <display-name>                 # compatibility alias\n"
         "  dev rename --clear                        # compatibility alias\n"
         "  dev slack <command>                     # attached target-local Slack plugin\n"
         "  dev newtab|split|hsplit|vsplit [--worktree <id>] [--command <text>] [--focus]\n"
         "  dev session split output|run|close|focus [--session <id>]\n"
         "  dev device <command>                     # simulators/emulators on this host\n"
         "  dev device --help                        # device setup and command reference\n"
         "  dev computer <command>                   # native apps, Linux desktops, VM viewers and evidence\n"
         "  dev browser <command>                    # persistent browser on this host\n"
         "  dev browser --help                       # complete browser command reference\n"
         "  dev mail send [--to <address>] <body>\n"
         "  dev manager progress|post|artifact [--manager <name>] <text-or-url>\n"
         "  dev artifact publish <path> [--title <t>] [--label <what changed>] [--no-open]\n"
         "  dev artifact render|list|get|open|pull|comments|data|share|unshare ...\n"
         "  dev artifact --help                      # complete artifact command reference\n"
         "  dev notify --title <title> [--subtitle <text>] [--body <text>] | --clear\n"
         "  dev --version\n"
         "\n"
         "Agents and worktrees (dev agents, agent create|task|send|wait|status|tail, create, list,\n"
         "label, mail, manager) use the same dev CLI as the Mac, relayed to the Mac that owns\n"
         "this session. Run `dev --help` or `dev help agent` for those commands.\n"
         "Terminal commands preserve UI focus unless --focus is supplied (including session focus).\n"
         "\n"
         "The rename is display-only; it does not rename the Git branch or worktree.\n";
}

std::string computer_reference_text() { return computer::kComputerUsage; }

}  // namespace qm::dev
