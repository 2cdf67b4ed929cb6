/*
 * Turns the words of a `dev` command into one daemon request and prints the outcome. The
 * coordination path matches the leading words to a method, collects options and positional words
 * into params, wraps them in an envelope and sends "terminal.control". The rename path checks its
 * options, adds details of the calling terminal and sends "agent.rename". Parsing finishes before
 * anything is sent, so a bad command line never reaches the daemon. Errors travel back as text,
 * and nullopt means success.
 */
#include "remote_dev_cli/coordination.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "coordination/command_input.h"
#include "coordination/envelope.h"
#include "wire/daemon_client.h"
#include "wire/frame.h"

namespace qm::dev {

namespace {

using Words = std::vector<std::string>;

constexpr const char* kUnsupported = "unsupported remote dev command; run `dev --help`";

// How one command is read: `from` is the index of the first word after the command's own words,
// and `fields` names the params that positional words fill, in order.
struct Form {
  std::string method;
  size_t from;
  Words fields;
};

// Missing words become empty strings, so a short command line simply matches nothing. `notify` is
// a single word, hence its 1 where the others have 2.
std::optional<Form> command_form(const Words& words) {
  const std::string w0 = words.empty() ? std::string() : words[0];
  const std::string w1 = words.size() > 1 ? words[1] : std::string();
  if (w0 == "mail" && w1 == "send") return Form{"mail.send", 2, {"body"}};
  if (w0 == "manager" && w1 == "progress") return Form{"manager.progress", 2, {"progress"}};
  if (w0 == "manager" && w1 == "post") return Form{"manager.post", 2, {"summary"}};
  if (w0 == "manager" && w1 == "artifact") return Form{"manager.artifact", 2, {"url", "title"}};
  if (w0 == "notify") return Form{"terminal.notify", 1, {"title", "body"}};
  return std::nullopt;
}

// Turns an option as typed into its params key: leading dashes and anything from '=' on are cut,
// aliases are mapped, and inner dashes become underscores. "--html-file=a.html" gives "html_file",
// and "--run=7" gives "wake".
std::string option_key(const std::string& word) {
  size_t start = word.find_first_not_of('-');
  std::string name = start == std::string::npos ? std::string() : word.substr(start);
  if (size_t eq = name.find('='); eq != std::string::npos) name.resize(eq);
  if (name == "m") return "manager";
  if (name == "run") return "wake";
  if (name == "terminal") return "terminal_id";
  if (name == "session") return "session_id";
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// Takes keys as option_key gives them, so aliases are covered. Without this check a bare
// `--manager` would be stored as true instead of being refused.
bool needs_value(const std::string& key) {
  return key == "manager" || key == "wake" || key == "terminal_id" || key == "session_id";
}


// Adds a word after a space when the field already has text. A field that is absent, empty or not
// a string is overwritten.
void append_field(Json& params, const char* key, const std::string& word) {
  const Json* existing = json_member(params, key);
  if (existing && existing->is_string() && !existing->get_ref<const std::string&>().empty()) {
    params[key] = existing->get<std::string>() + " " + word;
  } else {
    params[key] = word;
  }
}

bool has_text(const Json& params, const char* key) {
  const Json* v = json_member(params, key);
  return v && v->is_string() && !v->get_ref<const std::string&>().empty();
}

std::optional<std::string> current_dir() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return std::nullopt;
  return std::string(buf);
}

}  // namespace

// Gives the command, or the error text as the second alternative. The order matters: options are
// stored first, positional words next and standard input last, so a later source replaces an
// earlier one where they share a key, except in notify, which appends.
std::variant<CoordinationCommand, std::string> parse_coordination_command(const Words& words, int stdin_fd) {
  auto form = command_form(words);
  if (!form) return std::string(kUnsupported);
  const bool notify = form->method == "terminal.notify";
  CoordinationCommand command{form->method};
  Json& params = command.params;
  Words positionals;
  bool read_stdin = false;
  auto add_positional = [&](const std::string& word) { positionals.push_back(word); };
  // Handles one word. A returned text stops the parse as its error; `*at` is moved on when the
  // following word is used up as a value.
  auto on_word = [&](const std::string& word, size_t* at) -> std::optional<std::string> {
    // Accepted without effect, as the answer is printed as JSON anyway.
    if (word == "--json") return std::nullopt;
    if (word == "--stdin" && !notify) {
      read_stdin = true;
      return std::nullopt;
    }
    if (word == "--clear" && notify) {
      params["clear"] = true;
      return std::nullopt;
    }
    // `-m` is the one option with a single dash; other such words are refused rather than taken as
    // text.
    if (!word.starts_with("--") && word != "-m") {
      if (word.starts_with("-")) return "unknown option: " + word;
      positionals.push_back(word);
      return std::nullopt;
    }
    const std::string key = option_key(word);
    const size_t eq = word.find('=');
    std::optional<std::string> value;
    if (eq != std::string::npos) {
      value = word.substr(eq + 1);
    } else if (*at + 1 < words.size() && !words[*at + 1].starts_with("--")) {
      value = words[++*at];
    }
    // The option without its value, for messages; with no '=' `eq` is npos and substr keeps the
    // whole word.
    const std::string as_typed = word.substr(0, eq);
    if (notify) {
      // Notify knows just these three keys. The other commands pass unknown option names on as
      // params.
      if (key != "title" && key != "subtitle" && key != "body") return "unknown dev notify option: " + word;
      if (!value) return as_typed + " requires a value";
      params[key] = *value;
      return std::nullopt;
    }
    if (!value && needs_value(key)) return as_typed + " requires a value";
    if (key == "html_file" && form->method == "manager.post") {
      if (!value) return as_typed + " requires a path";
      std::string html;
      const std::string path = resolve_relative_path(current_dir().value_or("."), *value);
      // Asks for one byte more than the limit, which tells a file of exactly the limit, accepted,
      // from a longer one, refused below as too big.
      if (int e = read_file_prefix(path, kCommandInputLimit + 1, html); e != 0) {
        return "cannot read " + *value + ": " + system_error_text(e);
      }
      if (html.size() > kCommandInputLimit) return "cannot read " + *value + ": " + system_error_text(EFBIG);
      params["html"] = std::move(html);
      return std::nullopt;
    }
    if (value) {
      // An option without a value becomes a true flag.
      params[key] = *value;
    } else {
      params[key] = true;
    }
    return std::nullopt;
  };
  if (auto stop = walk_command_words(words, form->from, on_word, add_positional)) return *stop;

  if (notify) {
    // The first word becomes the title unless one was given, and the rest go to the body: `notify
    // Done all tests pass` gives title "Done" and body "all tests pass". With `--title Done` every
    // word goes to the body, after any `--body` text.
    for (const std::string& word : positionals) append_field(params, has_text(params, "title") ? "body" : "title", word);
  } else {
    const Words& fields = form->fields;
    for (size_t k = 0; k < fields.size() && k < positionals.size(); ++k) {
      // The last field takes all remaining words: `manager artifact u My new page` gives url "u"
      // and title "My new page". With a single field, as in `mail send`, it gets the whole text.
      params[fields[k]] = k + 1 == fields.size() ? join_words(positionals, k) : positionals[k];
    }
  }

  if (read_stdin) {
    // Standard input replaces the body of a mail, but fills a separate "detail" beside the summary
    // of a post. It is read only after the method is known to accept it.
    const char* key = form->method == "mail.send" ? "body" : form->method == "manager.post" ? "detail" : nullptr;
    if (!key) return "--stdin is not accepted by " + form->method;
    std::string input;
    if (auto failed = read_command_input(stdin_fd, input)) return *failed;
    params[key] = std::move(input);
  }
  if (notify) {
    const Json* clear = json_member(params, "clear");
    // Checked last, since the title may come from an option or a positional word. An empty title
    // counts as none.
    if (!(clear && clear->is_boolean() && clear->get<bool>()) && !has_text(params, "title")) {
      return std::string("dev notify requires --title <title> or --clear");
    }
  }
  return command;
}

std::optional<std::string> run_dev_coordination(const Words& args) {
  auto parsed = parse_coordination_command(args, STDIN_FILENO);
  if (auto* message = std::get_if<std::string>(&parsed)) return *message;
  auto& command = std::get<CoordinationCommand>(parsed);
  auto answer = send_daemon_request("terminal.control",
                                    build_coordination_envelope(command.method, std::move(command.params)));
  if (auto* error = std::get_if<std::string>(&answer)) return *error;
  write_all(STDOUT_FILENO, dump_json(std::get<Json>(answer)) + "\n");
  return std::nullopt;
}

// Both alternatives are strings, so they are told apart by index: 0 is the value, 1 the error. An
// inline value is used as it is; otherwise the next word is taken and `*pos` moves onto it, so
// that the walk does not see it again.
std::variant<std::string, std::string> take_rename_option_value(const std::string& name,
                                                                const std::optional<std::string>& inline_value,
                                                                const Words& words, size_t* pos) {
  using Out = std::variant<std::string, std::string>;
  if (inline_value) {
    if (inline_value->empty()) return Out(std::in_place_index<1>, name + " requires a non-empty value");
    return Out(std::in_place_index<0>, *inline_value);
  }
  if (*pos + 1 >= words.size() || words[*pos + 1].empty()) {
    return Out(std::in_place_index<1>, name + " requires a value");
  }
  *pos += 1;
  return Out(std::in_place_index<0>, words[*pos]);
}

// Gives the params of "agent.rename", or an error as the second alternative. Words that are not
// options are joined into the display name. Conflicts are checked after the walk, so the order of
// options does not matter.
std::variant<Json, std::string> parse_agent_rename_args(const Words& options) {
  std::optional<std::string> worktree, terminal, workspace;
  bool clear = false;
  Words name_words;
  auto add_name_word = [&](const std::string& word) { name_words.push_back(word); };
  auto on_word = [&](const std::string& word, size_t* at) -> std::optional<std::string> {
    const size_t eq = word.find('=');
    const std::string name = word.substr(0, eq);
    const std::optional<std::string> inline_value =
        eq == std::string::npos ? std::nullopt : std::optional<std::string>(word.substr(eq + 1));
    std::optional<std::string>* slot = nullptr;
    std::string reported = name;
    if (name == "--worktree") {
      slot = &worktree;
    } else if (name == "--terminal") {
      slot = &terminal;
    } else if (name == "--workspace" || name == "--workspace-id") {
      slot = &workspace;
      // Both spellings share one slot and are reported under this name.
      reported = "--workspace";
    } else if (word == "--clear") {
      clear = true;
      return std::nullopt;
    } else if (word.starts_with("-")) {
      return "unknown dev agent rename option: " + word;
    } else {
      name_words.push_back(word);
      return std::nullopt;
    }
    auto value = take_rename_option_value(reported, inline_value, options, at);
    if (value.index() == 1) return std::get<1>(value);
    std::string text = std::get<0>(std::move(value));
    // Only the worktree is a path: "/a/b/../c/" becomes "/a/c". The size check keeps the root "/"
    // from being cut to nothing.
    if (slot == &worktree) {
      std::string error;
      auto resolved = resolve_absolute_path(text, &error);
      if (!resolved) return error;
      text = std::filesystem::path(*resolved).lexically_normal().string();
      if (text.size() > 1 && text.back() == '/') text.pop_back();
    }
    *slot = std::move(text);
    return std::nullopt;
  };
  if (auto stop = walk_command_words(options, 0, on_word, add_name_word)) return *stop;
  if (workspace && !worktree && !terminal) return std::string("--workspace requires --worktree or --terminal");
  if (worktree && terminal) return std::string("--worktree and --terminal are mutually exclusive");
  std::string joined = to_valid_utf8(join_words(name_words, 0));
  // Trimmed before the checks below, so a name of white space alone counts as missing.
  const std::string display_name(trim_unicode_white_space(joined));
  if (clear && !display_name.empty()) return std::string("a display name cannot be combined with --clear");
  if (!clear && display_name.empty()) return std::string("a display name is required (or pass --clear)");

  Json params = Json::object();
  params["clear"] = clear;
  if (!clear) params["display_name"] = display_name;
  if (worktree) params["target_worktree_path"] = *worktree;
  if (terminal) params["target_terminal_id"] = *terminal;
  if (workspace) params["target_workspace_id"] = *workspace;
  // "terminal_id" is the caller's own terminal where the environment names one, and falls back to
  // the target. "target_terminal_id" above comes from the option alone.
  if (auto own = nonempty_env("QUILLMORET_TERMINAL_ID")) {
    params["terminal_id"] = *own;
  } else if (terminal) {
    params["terminal_id"] = *terminal;
  }
  if (auto tree = nonempty_env("QUILLMORET_WORKTREE_PATH")) params["worktree_path"] = *tree;
  // Left out when the current directory cannot be read.
  if (auto cwd = current_dir()) params["cwd"] = to_valid_utf8(*cwd);
  return params;
}

// Looks at "clear" before the name. An answer that is no object, or lacks a usable member, gets
// the neutral last line instead of a claim about the name.
std::string rename_outcome_line(const Json& result) {
  const Json* clear = result.is_object() ? json_member(result, "clear") : nullptr;
  if (clear && clear->is_boolean() && clear->get<bool>()) return "Agent display name cleared.";
  const Json* name = result.is_object() ? json_member(result, "display_name") : nullptr;
  if (name && name->is_string()) return "Agent display name set to \"" + name->get<std::string>() + "\".";
  return "Agent display name update requested.";
}

std::optional<std::string> run_dev_rename(const Words& options) {
  auto parsed = parse_agent_rename_args(options);
  if (auto* message = std::get_if<std::string>(&parsed)) return *message;
  auto answer = send_daemon_request("agent.rename", std::get<Json>(parsed));
  if (auto* error = std::get_if<std::string>(&answer)) return *error;
  write_all(STDOUT_FILENO, rename_outcome_line(std::get<Json>(answer)) + "\n");
  return std::nullopt;
}

}  // namespace qm::dev
