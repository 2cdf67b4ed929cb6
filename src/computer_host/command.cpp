/*
 * Turns an argv array from an agent or a viewer into one verb call on a computer and returns that
 * verb's outcome. The words are parsed first, then the verb is looked up in three tables, each
 * tried once more of the call is known: host verbs, verbs that need a worktree, and verbs of a
 * selected computer. The shared VerbCall is filled in along the way, so a handler from an early
 * table sees empty later fields. Handlers in the last table run with the computer's lock held,
 * while wait-control is called without it because it locks for itself.
 */
#include "computer_host/command.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>

#include "base/log.h"
#include "base/paths.h"
#include "computer_host/setup_verbs.h"
#include "computer_host/verbs.h"

namespace qm::computer {

// Adjacent literals join with nothing between them, so a row ends where \n is written and a
// sentence split over two literals carries its own blank. Nothing checks this text against the
// verb tables or kOptionNames; a new verb or option has to be added here by hand.
const char* const kComputerUsage =
    "dev computer open [--app NAME] [--mode background|foreground]   # this host's desktop: the Mac itself (Cua) "
    "or a new Linux desktop\n"
    "  open --backend vnc --port 5900 [--password-file path] [--name name]   # an existing VM/VNC desktop\n"
    "  doctor | install native|desktop | list\n"
    "  view|status|snapshot|artifacts|proof|pause|release|stop --id ID\n"
    "  windows [--app NAME] --id ID | window --app NAME|--window WINDOW_ID|desktop --id ID\n"
    "  launch --app NAME [-- FILE_OR_URL...] --id ID --generation N   # Mac: starts the app without bringing it "
    "forward\n"
    "  mode background|foreground --id ID\n"
    "  screenshot [NEW_OUTPUT_PATH] --id ID | zoom X Y WIDTH HEIGHT --id ID\n"
    "  click X Y [--button left|right|middle] [--count 1|2|3] [--delivery background|foreground]\n"
    "  type TEXT | key ctrl a | scroll down X Y [AMOUNT] | drag X1 Y1 X2 Y2\n"
    "  act '[{\"type\":\"click\",\"x\":10,\"y\":20}]' --id ID --generation N [--intent TEXT]\n"
    "  launch --id ID --generation N -- PROGRAM ARG...   # Linux desktops\n"
    "  task TEXT | done | handoff REASON | wait-control [--timeout 30] --id ID\n"
    "  record start|stop|gif --id ID\n"
    "  unlock   # remote Mac: asks Quillmoret to unlock the lock screen with the password the user saved there\n"
    "  mcp\n"
    "Input on a Mac is background by default: choose a window (window/launch) and input goes to it without moving "
    "the person's pointer or bringing it forward. When background cannot do a step, add --delivery foreground to "
    "that action (the window comes forward, then the person's app comes back), or switch with mode foreground to "
    "act like a person at the screen. input.sandbox true means nobody is at this screen (a VM or a private Linux "
    "display), so foreground disturbs no one.\n"
    "A computer in state \"setup\" is installing tools or waiting for macOS permissions; poll status.\n"
    "When a remote Mac's screen is locked, commands ask Quillmoret once to unlock it and run again; without a saved "
    "password, `unlock.message` says what the user can do. Never ask for the password.\n"
    "Input requires --id ID and the generation from the latest screenshot.\n"
    "Closing a tab detaches; stop ends the computer and retains evidence.";

namespace {

// Counts the verb too, so 255 words may follow it.
constexpr size_t kMaxWords = 256;
// Limits the sum over all words, not a single word: two words of 600000 bytes are refused
// together.
constexpr size_t kMaxWordBytes = 1048576;

// Names are in the underscore form that the parser produces before its lookup. The array size must
// equal the number of entries, since a missing entry would be a null pointer that is_one_of then
// compares.
constexpr std::array<const char*, 17> kOptionNames = {
    "id",     "backend", "name", "port",   "password_file", "width",  "height",   "app", "pid",
    "window", "generation", "intent", "timeout", "button", "count", "delivery", "mode"};
// A subset of kOptionNames. These values are stored as JSON numbers, the others as text, so a
// handler has to read each with the matching type.
constexpr std::array<const char*, 8> kIntegerOptions = {"port",   "width",      "height",  "pid",
                                                        "window", "generation", "timeout", "count"};

// The string_view on the left makes this compare characters, not pointer addresses. The `auto`
// parameter lets arrays of different sizes be passed.
bool is_one_of(std::string_view name, const auto& names) {
  for (const char* n : names) {
    if (name == n) return true;
  }
  return false;
}

// Which callers may use a verb: agent requests, which come without a viewer context, viewer
// requests, or both.
enum class Side { kAgent, kViewer, kBoth };

struct VerbRow {
  const char* verb;
  Side side;
  JsonOutcome (*handler)(VerbCall&);  // null: not served by this host yet
};

// Verbs that need no computer, checked before the worktree (agent side).
constexpr VerbRow kHostVerbs[] = {
    {"help", Side::kAgent, verb_help},
    {"--help", Side::kAgent, verb_help},
    {"-h", Side::kAgent, verb_help},
    {"doctor", Side::kAgent, verb_doctor},
    {"unlock", Side::kAgent, verb_unlock},
    {"install", Side::kAgent, verb_install},
};

// Verbs that need the worktree but no selected computer.
constexpr VerbRow kWorktreeVerbs[] = {
    {"list", Side::kAgent, verb_list},
    {"open", Side::kAgent, verb_open},
};

// Verbs of a selected, locked computer, in matching order.
constexpr VerbRow kComputerVerbs[] = {
    {"task", Side::kAgent, verb_task},
    {"handoff", Side::kAgent, verb_handoff},
    {"done", Side::kAgent, verb_done},
    {"status", Side::kBoth, verb_status},
    {"screen-sharing", Side::kViewer, verb_screen_sharing},
    {"permissions", Side::kViewer, verb_permissions},
    {"zoom", Side::kAgent, verb_zoom},
    {"view", Side::kAgent, verb_view},
    {"screenshot", Side::kBoth, verb_screenshot},
    {"snapshot", Side::kBoth, verb_snapshot},
    {"frame", Side::kViewer, verb_frame},
    {"take", Side::kViewer, verb_take},
    {"release", Side::kBoth, verb_release},
    {"pause", Side::kBoth, verb_pause},
    {"resume", Side::kViewer, verb_resume},
    {"stop", Side::kBoth, verb_stop},
    {"record", Side::kBoth, verb_record},
    {"artifacts", Side::kBoth, verb_artifacts},
    {"proof", Side::kBoth, verb_proof},
    {"mode", Side::kBoth, verb_mode},
    {"windows", Side::kAgent, verb_windows},
    {"window", Side::kAgent, verb_window},
    {"launch", Side::kAgent, verb_launch},
    {"act", Side::kBoth, verb_act},
    {"click", Side::kBoth, verb_click},
    {"type", Side::kBoth, verb_type},
    {"key", Side::kBoth, verb_key},
    {"scroll", Side::kBoth, verb_scroll},
    {"drag", Side::kBoth, verb_drag},
};

// The verb's row when it exists, is served, and may come from this side.
template <size_t N>
const VerbRow* find_verb(const VerbRow (&rows)[N], const std::string& verb, bool viewer) {
  // The first row with a matching name decides. A row without a handler or for the other side
  // gives null just as a missing verb does, so a viewer that sends "zoom" is told the command is
  // unknown or unavailable.
  for (const auto& row : rows) {
    if (verb != row.verb) continue;
    if (!row.handler) return nullptr;
    if (row.side == Side::kAgent && viewer) return nullptr;
    if (row.side == Side::kViewer && !viewer) return nullptr;
    return &row;
  }
  return nullptr;
}

// The wait-control verb takes the computer's lock itself, between looks.
constexpr const char* kUnlockedVerb = "wait-control";

std::string unknown_verb(const std::string& verb) { return "Unknown or unavailable computer command: " + verb; }

bool is_directory(const std::string& path) {
  // stat follows links, unlike the lstat in holds_git_entry.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool holds_git_entry(const std::string& dir) {
  // The entry's type is not looked at: a linked Git worktree has a ".git" file where a main
  // checkout has a folder, and both mark a root.
  struct stat st {};
  return ::lstat(join_path(dir, ".git").c_str(), &st) == 0;
}

}  // namespace

std::optional<uint64_t> parse_unsigned_word(std::string_view text) {
  // One plus sign is dropped and a digit must follow, so "+5" gives 5 while "++5", "+-5" and "+"
  // give nullopt.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is not a digit, so "12a" is caught by the end
  // check; 18446744073709551616 is one past the maximum and is caught by the error code.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::variant<ComputerCommand, std::string> parse_computer_command(const Json& params) {
  const Json* argv = params.is_object() ? json_member(params, "argv") : nullptr;
  if (!argv || !argv->is_array()) return std::string("computer.command requires argv array");
  std::vector<std::string> words;
  words.reserve(argv->size());
  for (const auto& w : *argv) {
    if (!w.is_string()) return std::string("computer.command requires argv array");
    words.push_back(w.get<std::string>());
  }
  size_t total = 0;
  for (const auto& w : words) total += w.size();
  if (words.size() > kMaxWords || total > kMaxWordBytes) return std::string("Computer command exceeds limits");

  ComputerCommand command;
  // An empty argv acts as "list". The first word is taken as it stands, which is why "--help" can
  // be a verb in the host table.
  command.verb = words.empty() ? "list" : words[0];
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") {
      // Everything after the first free-standing "--" is kept verbatim, so `launch --id A -- ls
      // --json` passes "ls" and "--json" on as positional words.
      command.positional.insert(command.positional.end(), words.begin() + static_cast<long>(i) + 1, words.end());
      break;
    }
    if (word == "--json") continue;
    // A single dash does not start an option, so "-5" is a positional word.
    if (!word.starts_with("--")) {
      command.positional.push_back(word);
      continue;
    }
    std::string name = word.substr(2);
    std::string value;
    // The first "=" splits the word: "--intent=a=b" gives the value "a=b", and "--name=" gives an
    // empty value.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else {
      if (i + 1 >= words.size()) return word + " needs a value";
      // The next word is the value whatever it looks like, even "--json" or "--"; the extra step
      // of `i` keeps it from being read again.
      value = words[++i];
    }
    // Done after the split, so "--password-file" becomes "password_file" while dashes in the value
    // stay.
    for (char& c : name) {
      if (c == '-') c = '_';
    }
    if (!is_one_of(name, kOptionNames)) return "Unknown option --" + name;
    if (is_one_of(name, kIntegerOptions)) {
      auto number = parse_unsigned_word(value);
      if (!number) return name + " needs an integer";
      // A repeated option overwrites the earlier value, here and in the text branch.
      command.options[name] = *number;
    } else {
      command.options[name] = value;
    }
  }
  return command;
}

std::variant<std::string, std::string> resolve_computer_worktree(const Json& params) {
  // Both alternatives are std::string, so a value must be placed by index and callers must test
  // index(): 0 is the path, 1 the error.
  auto as_error = [](std::string text) { return std::variant<std::string, std::string>(std::in_place_index<1>, std::move(text)); };
  std::string chosen = json_string_or(params, "worktree_path");
  if (chosen.empty()) chosen = json_string_or(params, "cwd");
  if (chosen.empty()) return as_error("Computer commands require a worktree or cwd");
  if (chosen.find("://") != std::string::npos) return as_error("Worktree must be a path on the execution host");
  // c_str() would end at an embedded NUL and realpath would resolve a shorter path than the one
  // given, so such a path is refused first.
  if (chosen.find('\0') != std::string::npos) {
    return as_error("Cannot resolve computer worktree: " + os_error_text(EINVAL));
  }
  // With a null buffer realpath allocates the result, which is freed after the copy. The result is
  // absolute and free of links, so the climb below goes through the real parent folders.
  char* real = ::realpath(chosen.c_str(), nullptr);
  if (!real) return as_error("Cannot resolve computer worktree: " + os_error_text(errno));
  std::string canonical(real);
  std::free(real);
  // realpath also succeeds for an ordinary file.
  if (!is_directory(canonical)) return as_error("Computer worktree must be a directory");
  std::string dir = canonical;
  // From /src/app/lib with a .git in /src/app the result is /src/app. "/" is itself tested before
  // the loop ends, and without any .git the starting folder is returned.
  while (true) {
    if (holds_git_entry(dir)) return std::variant<std::string, std::string>(std::in_place_index<0>, dir);
    if (dir == "/") break;
    dir = parent_path(dir);
  }
  return std::variant<std::string, std::string>(std::in_place_index<0>, canonical);
}

std::string agent_actor(const Json& params) {
  std::string id;
  if (const Json* run = json_member(params, "chat_run_id"); run && run->is_string()) {
    id = run->get<std::string>();
  } else if (const Json* term = json_member(params, "terminal_id"); term && term->is_string()) {
    id = term->get<std::string>();
  }
  // The result is compared whole with a computer's owner and controller, so requests in which
  // neither id is present share the identity "agent:worktree".
  return "agent:" + (id.empty() ? std::string("worktree") : id);
}

JsonOutcome run_computer_command(ComputerHostState& state, const Json& params, const ComputerViewerContext* viewer) {
  auto parsed = parse_computer_command(params);
  if (auto* error = std::get_if<std::string>(&parsed)) return *error;
  ComputerCommand command = std::get<ComputerCommand>(std::move(parsed));
  // Replaces an "id" the viewer may have sent, which ties the request to the computer in its
  // context.
  if (viewer) command.options["id"] = viewer->computer_id;
  // VerbCall keeps references to this and to `command`, so both must outlive the call. Params that
  // are not an object become an empty one.
  const Json& p = params.is_object() ? params : Json::object();
  VerbCall call{state, p, command, viewer, {}, {}, nullptr, state.now()};

  // Tried before the worktree is resolved, so help or doctor also answer where the caller's folder
  // is unusable.
  if (!viewer) {
    if (const VerbRow* row = find_verb(kHostVerbs, command.verb, false)) return row->handler(call);
  }

  if (viewer) {
    call.actor = viewer->actor;
    call.worktree_root = viewer->worktree_path;
  } else {
    auto root = resolve_computer_worktree(p);
    if (root.index() == 1) return std::get<1>(root);
    call.worktree_root = std::get<0>(root);
    call.actor = agent_actor(p);
    if (const VerbRow* row = find_verb(kWorktreeVerbs, command.verb, false)) return row->handler(call);
  }

  // Selection: the map lock only while looking; each candidate's lock briefly.
  if (const Json* id = json_member(command.options, "id"); id && id->is_string()) {
    call.handle = state.find(id->get<std::string>());
  } else {
    ComputerHandle only;
    size_t matches = 0;
    // Computer locks are taken while this one is held. Code that holds a computer's lock must
    // therefore not take computers_lock, or the two threads could wait for each other.
    std::lock_guard<std::mutex> guard(state.computers_lock);
    for (const auto& [cid, c] : state.computers) {
      std::lock_guard<std::mutex> lock(c->lock);
      if (c->worktree_path == call.worktree_root && c->owner == call.actor && c->is_live()) {
        only = c;
        ++matches;
      }
    }
    // With two live computers of this caller in the worktree no choice is made, and the request
    // fails until --id names one.
    if (matches == 1) call.handle = only;
  }
  if (!call.handle) return std::string("Select a computer with --id; use dev computer list");

  // Must come before the lock below: verb_wait_control locks the same non-recursive mutex and lets
  // go of it while it sleeps.
  if (command.verb == kUnlockedVerb) {
    if (viewer) return unknown_verb(command.verb);
    return verb_wait_control(call);
  }

  std::lock_guard<std::mutex> lock(call.handle->lock);
  Computer& computer = *call.handle;
  // An id is looked up across all worktrees, so ownership by this worktree is checked here, once
  // the lock is held.
  if (computer.worktree_path != call.worktree_root) return std::string("Computer belongs to another worktree");
  // Read again because waiting for the lock may have taken long; leases are measured against this
  // time.
  call.now = state.now();
  // Restarts the idle period that housekeeping measures, before the verb is known to exist.
  computer.last_activity = call.now;
  if (const VerbRow* row = find_verb(kComputerVerbs, command.verb, viewer != nullptr)) return row->handler(call);
  return unknown_verb(command.verb);
}

}  // namespace qm::computer
