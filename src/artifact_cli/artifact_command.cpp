/*
 * Turns the words of a `dev artifact` command into one daemon request and its answer into printed
 * JSON. look_up picks the method, positional keys and preset members; parse_artifact_command lays
 * options, positionals and standard input over them and, for a publish, has the files gathered
 * into the params. run_dev_artifact wraps the result in an envelope, sends it and hands the answer
 * to finish_artifact_answer, which for render and pull writes files on this host before anything
 * is printed. Failures travel back as strings, and the steps after a failure do not run.
 */
#include "artifact_cli/artifact_command.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>

#include "artifact_cli/publish_payload.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/scoped_fd.h"
#include "coordination/command_input.h"
#include "coordination/envelope.h"
#include "wire/daemon_client.h"
#include "wire/frame.h"

namespace qm::artifact_cli {

namespace {

using Words = std::vector<std::string>;

// How one subcommand is parsed and sent. Each entry built in look_up has at least one key, and
// parse_artifact_command relies on that when it takes the last one. For `artifact comments reply
// hello`, from is 3, so reading starts at `hello`.
struct SubCommand {
  SubCommand(std::string m, std::vector<std::string> k, size_t f = 2, std::string s = {}, Json p = Json::object())
      : method(std::move(m)), keys(std::move(k)), from(f), stdin_key(std::move(s)), preset(std::move(p)) {}
  std::string method;
  std::vector<std::string> keys;  // positional keys
  size_t from = 2;                // first word read as options and positionals
  std::string stdin_key;          // empty: --stdin refused
  Json preset = Json::object();   // members set before the options
};

const char* kDataOperations[] = {"collections", "list", "get", "create", "put", "patch", "delete"};

// Yields a SubCommand to parse further, or a text that ends the command. Help comes back through
// the same string arm as the errors, so a caller that wants it printed as a success has to catch
// the help words first, as run_dev_artifact does.
std::variant<SubCommand, std::string> look_up(const Words& words) {
  const std::string sub = words.size() > 1 ? words[1] : std::string();
  const std::string third = words.size() > 2 ? words[2] : std::string();
  auto simple = [](const char* method) { return SubCommand{method, {"id"}}; };
  if (sub == "publish") return SubCommand{"artifact.publish", {"path"}};
  if (sub == "list" || sub == "ls") return SubCommand{"artifact.list", {"search"}};
  if (sub == "get" || sub == "show") return simple("artifact.get");
  if (sub == "versions") return simple("artifact.versions");
  if (sub == "open") return simple("artifact.open");
  if (sub == "render") return simple("artifact.render");
  if (sub == "pull") return simple("artifact.pull");
  if (sub == "share") return simple("artifact.share");
  if (sub == "unshare") return simple("artifact.unshare");
  if (sub == "comments" || sub == "comment") {
    if (third == "reply") return SubCommand{"artifact.comments.reply", {"body"}, 3, "body"};
    if (third == "resolve") return SubCommand{"artifact.comments.resolve", {"thread"}, 3};
    // `comments a1` has its id at word 2 and `comments list a1` at word 3, so the optional `list`
    // moves the start by one instead of being read as the id.
    return SubCommand{"artifact.comments.list", {"id"}, third == "list" ? size_t{3} : size_t{2}};
  }
  if (sub == "feedback") return simple("artifact.feedback.send");
  if (sub == "data") {
    for (const char* op : kDataOperations) {
      if (third == op) {
        // The operation travels as the preset member `op`, since all seven share one method.
        // Standard input fills `patch` for the patch operation and `value` for the others.
        return SubCommand{"artifact.data", {"id"}, 3, third == "patch" ? "patch" : "value", Json{{"op", third}}};
      }
    }
    return std::string("dev artifact data needs an operation: collections, list, get, create, put, patch or delete");
  }
  if (sub == "archive") return simple("artifact.archive");
  if (sub == "unarchive") return SubCommand{"artifact.archive", {"id"}, 2, "", Json{{"undo", true}}};
  if (sub == "record") return SubCommand{"artifact.record", {"url", "title"}};
  if (sub == "delete" || sub == "rm") {
    return std::string("Delete artifacts from the Quillmoret app on your Mac; a remote host cannot delete them.");
  }
  if (sub.empty() || sub == "help") return artifact_help_text();
  return "unknown artifact command: " + sub + "; run `dev artifact --help`";
}

// Options that stand without a value. A name missing here would swallow the next word: `--all
// notes` must leave `notes` a positional. Names are compared as typed, with hyphens, because the
// test runs before hyphens become underscores.
bool is_boolean_option(const std::string& name) {
  for (const char* b : {"all", "archived", "indexable", "tunnel", "public", "undo", "reopen", "open", "focus",
                        "worktree-only", "no-open"}) {
    if (name == b) return true;
  }
  return false;
}

// Keys whose values are sent as JSON integers and not as strings. They are spelled with
// underscores because the caller has already rewritten `expires-days` to `expires_days`.
bool is_number_key(const std::string& key) {
  for (const char* n : {"version", "width", "height", "expires_days", "limit", "expected_revision"}) {
    if (key == n) return true;
  }
  return false;
}

// std::from_chars takes a minus sign but no plus, so one leading plus is dropped here: `+5` gives
// 5 and `++5` gives nothing. Trailing characters, as in `5px`, and values outside 64 bits give
// nothing too.
std::optional<int64_t> parse_i64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text[0] == '+') return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}


}  // namespace

bool is_artifact_command_word(std::string_view word) { return word == "artifact" || word == "artifacts"; }

// Builds the params in layers, each overwriting the one before: the subcommand's preset, then
// options in word order, then positionals, then standard input. So `list --search a b` searches
// for `b`, and `--stdin` replaces a reply body given as words.
std::variant<ArtifactRequest, std::string> parse_artifact_command(const Words& words, const ArtifactContext& context) {
  auto found = look_up(words);
  if (auto* message = std::get_if<std::string>(&found)) return *message;
  const SubCommand& sub = std::get<SubCommand>(found);
  const std::string sub_word = words.size() > 1 ? words[1] : std::string();

  ArtifactRequest request;
  request.method = sub.method;
  request.params = sub.preset;
  request.working_dir = context.working_dir;
  const bool writes_files = sub.method == "artifact.render" || sub.method == "artifact.pull";
  std::optional<std::string> out_value;
  bool read_stdin = false;
  Words positionals;

  auto add_positional = [&](const std::string& word) { positionals.push_back(word); };
  // Returns nothing to go on, or a message that ends the parse. When an option takes its value
  // from the next word, `at` is moved onto that word so that it is not read a second time as a
  // word of its own.
  auto on_word = [&](const std::string& word, size_t* at) -> std::optional<std::string> {
    if (!word.starts_with("--")) {
      if (word.size() >= 2 && word[0] == '-') return "unknown option: " + word;
      positionals.push_back(word);
      return std::nullopt;
    }
    // The split is at the first equals sign, so `--title=a=b` sets the title to `a=b`.
    const size_t eq = word.find('=');
    const std::string name = word.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const std::optional<std::string> inline_value =
        eq == std::string::npos ? std::nullopt : std::optional<std::string>(word.substr(eq + 1));
    if (name == "stdin") {
      read_stdin = true;
      return std::nullopt;
    }
    if (name == "json") return std::nullopt;
    if (is_boolean_option(name)) {
      bool value = true;
      if (inline_value) {
        if (*inline_value != "true" && *inline_value != "false") {
          return "--" + name + " is true or false, not " + *inline_value;
        }
        value = *inline_value == "true";
      }
      if (name == "no-open") {
        request.params["open"] = !value;
      } else if (name == "worktree-only") {
        request.params["worktree_only"] = value;
      } else {
        request.params[name] = value;
      }
      return std::nullopt;
    }
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else if (*at + 1 < words.size()) {
      value = words[++*at];
    } else {
      return "--" + name + " needs a value";
    }
    std::string key = name;
    std::replace(key.begin(), key.end(), '-', '_');
    if (key == "cwd") {
      // Resolved against the starting folder and not the request's current value, so a second
      // `--cwd` replaces the first instead of building on it.
      request.working_dir = resolve_relative_path(context.working_dir, value);
    } else if (key == "out" && writes_files) {
      // Kept aside until the walk is over, because a later `--cwd` still changes the folder it is
      // relative to.
      out_value = value;
    } else if (is_number_key(key)) {
      auto number = parse_i64(value);
      if (!number) return "--" + name + " takes a number, not " + value;
      request.params[key] = *number;
    } else {
      request.params[key] = value;
    }
    return std::nullopt;
  };
  if (auto stop = walk_command_words(words, sub.from, on_word, add_positional)) return *stop;

  const auto& keys = sub.keys;
  if (positionals.size() > keys.size()) {
    const std::string& last = keys.back();
    // Surplus words are accepted just for keys that hold free text, where they are joined into the
    // last value; with an id or a path, `get a b` stops here.
    if (last != "body" && last != "search" && last != "title") {
      return "dev artifact " + sub_word + " takes " + std::to_string(keys.size()) +
             " argument(s); quote paths and titles with spaces";
    }
  }
  for (size_t k = 0; k < keys.size() && k < positionals.size(); ++k) {
    // The last key takes the positionals from its place to the end: `record u My page` fills `url`
    // with `u` and `title` with both `My` and `page`.
    request.params[keys[k]] = k + 1 == keys.size() ? join_words(positionals, k) : positionals[k];
  }

  if (read_stdin) {
    if (sub.stdin_key.empty()) return "--stdin is not accepted by dev artifact " + sub_word;
    std::string input;
    if (auto failed = read_command_input(context.stdin_fd, input)) return *failed;
    request.params[sub.stdin_key] = std::move(input);
  }
  if (sub.method == "artifact.publish") {
    if (auto failed = complete_publish_params(request.params, request.working_dir, context.worktree_path)) {
      return *failed;
    }
  }
  // finish_pull dereferences output_path without a test and depends on this check. Render has no
  // such need, as it falls back to a temporary file.
  if (sub.method == "artifact.pull" && !out_value) return std::string("Pass --out <folder> to write the files.");
  if (out_value) request.output_path = resolve_relative_path(request.working_dir, *out_value);
  return request;
}

std::string artifact_help_text() {
  return "dev artifact - pages, documents and diagrams shown beside you in Quillmoret\n"
         "\n"
         "  dev artifact publish <path> [--title <t>] [--summary <s>] [--label <what changed>]\n"
         "                       [--entry <file>] [--id <artifact>] [--no-open]\n"
         "  dev artifact render <artifact> [--out <file.png>] [--width <px>] [--scheme light|dark]\n"
         "  dev artifact list [--all] [--archived] [--search <text>]\n"
         "  dev artifact get|versions|open <artifact> [--version <n>]\n"
         "  dev artifact pull <artifact> --out <folder> [--version <n>]\n"
         "  dev artifact comments <artifact> [--status open|resolved|all]\n"
         "  dev artifact comments reply --thread <id> <text...> | resolve --thread <id> [--reopen]\n"
         "  dev artifact feedback <artifact>\n"
         "  dev artifact data collections|list|get|create|put|patch|delete <artifact> [--collection <c>]\n"
         "                    [--record <id>] [--value <json>] [--patch <json>] [--expected-revision <n>]\n"
         "  dev artifact share <artifact> [--mode link|tunnel|team|public] [--label <who>]\n"
         "                     [--permission view|respond|edit] [--expires-days <n>] [--team <name>]\n"
         "  dev artifact unshare <artifact> --tunnel | --link <id> | --public | --all\n"
         "  dev artifact archive|unarchive <artifact>\n"
         "  dev artifact record <url> [<title>]\n"
         "\n"
         "Files are read and written on this host; the app on your Mac shows them.\n"
         "Every share asks the user first. Delete artifacts from the app on the Mac.";
}

namespace {

std::optional<std::string> make_parent(const std::string& file) {
  const std::string dir = parent_path(file);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return "cannot create " + dir + ": " + ec.message();
  return std::nullopt;
}

// Gives 0 when the bytes were written and an errno value otherwise. EIO stands in where write_all
// fails without an error number, so a failure can't be mistaken for the 0 of success.
int write_whole(int fd, const std::string& bytes) {
  IoError io;
  if (!write_all(fd, bytes, &io)) return io.errnum != 0 ? io.errnum : EIO;
  return 0;
}

std::optional<std::string> write_output_file(const std::string& path, const std::string& bytes) {
  if (auto failed = make_parent(path)) return failed;
  ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return "cannot write " + path + ": " + system_error_text(errno);
  if (int e = write_whole(fd.get(), bytes); e != 0) return "cannot write " + path + ": " + system_error_text(e);
  return std::nullopt;
}

// A new private file in the temporary folder: never one that exists, so two
// renders in the same millisecond keep both images.
std::optional<std::string> write_temporary_image(const std::string& bytes, std::string* written) {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  const int64_t ms = std::max<int64_t>(0, duration_cast<milliseconds>(since).count());
  const std::string stem = join_path(temp_dir(), "quillmoret-artifact-" + std::to_string(ms));
  if (auto failed = make_parent(stem)) return failed;
  // Tries `stem.png`, then `stem-2.png` and so on to `stem-9999.png`, moving on just when the name
  // is taken. Other errors, such as a folder that can't be written, would repeat for each name and
  // so end the loop at once.
  for (int n = 1; n < 10000; ++n) {
    const std::string path = n == 1 ? stem + ".png" : stem + "-" + std::to_string(n) + ".png";
    // O_EXCL makes the check for an existing name and the creation a single step, so two processes
    // cannot both get the same file.
    ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      return "cannot write " + path + ": " + system_error_text(errno);
    }
    if (int e = write_whole(fd.get(), bytes); e != 0) return "cannot write " + path + ": " + system_error_text(e);
    *written = path;
    return std::nullopt;
  }
  return "cannot write " + stem + ".png: " + system_error_text(EEXIST);
}

// Decodes before opening a file, so an answer with bad base64 leaves nothing on disk. The image
// text is then swapped for the path of the written file, which keeps the printed JSON short.
std::variant<Json, std::string> finish_render(const ArtifactRequest& request, Json answer) {
  const Json* png = answer.is_object() ? json_member(answer, "png_base64") : nullptr;
  if (!png || !png->is_string()) return std::string("The Mac sent no image; update Quillmoret on the Mac.");
  auto bytes = decode_base64(png->get_ref<const std::string&>());
  if (!bytes) return std::string(kInvalidBase64Message);
  std::string path;
  if (request.output_path) {
    if (auto failed = write_output_file(*request.output_path, *bytes)) return *failed;
    path = *request.output_path;
  } else {
    if (auto failed = write_temporary_image(*bytes, &path)) return *failed;
  }
  answer.erase("png_base64");
  answer["image"] = to_valid_utf8(path);
  return answer;
}

std::variant<Json, std::string> finish_pull(const ArtifactRequest& request, const Json& answer) {
  const Json* files = answer.is_object() ? json_member(answer, "files") : nullptr;
  if (!files || !files->is_array()) return std::string("The Mac sent no files; update Quillmoret on the Mac.");
  const std::string& out = *request.output_path;
  for (const Json& file : *files) {
    const Json* path_member = file.is_object() ? json_member(file, "path") : nullptr;
    if (!path_member || !path_member->is_string()) return std::string("A pulled file has no path.");
    const std::string& rel = path_member->get_ref<const std::string&>();
    if (rel.empty() || rel[0] == '/' || rel.find('\\') != std::string::npos) return rel + " is not a relative path.";
    std::string target = out;
    size_t at = 0;
    // Builds the target piece by piece: `img/a.png` adds `img` and then `a.png` to the output
    // folder. An empty piece catches `a//b` and a trailing slash, and `..` is refused wherever it
    // stands, before this entry's content is decoded or written.
    for (;;) {
      const size_t slash = rel.find('/', at);
      const std::string piece = rel.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
      if (piece.empty() || piece == "." || piece == "..") return rel + " leaves the folder it is pulled into.";
      target = join_path(target, piece);
      if (slash == std::string::npos) break;
      at = slash + 1;
    }
    const Json* content = json_member(file, "content_base64");
    if (!content || !content->is_string()) return rel + " has no content.";
    auto bytes = decode_base64(content->get_ref<const std::string&>());
    if (!bytes) return std::string(kInvalidBase64Message);
    if (auto failed = write_output_file(target, *bytes)) return *failed;
  }
  Json printed = Json::object();
  printed["ok"] = true;
  const Json* version = json_member(answer, "version");
  // A member the answer lacks is printed as null, so the output has the same members each time.
  printed["version"] = version ? *version : Json();
  const Json* entry = json_member(answer, "entry");
  printed["entry"] = entry ? *entry : Json();
  printed["out"] = to_valid_utf8(out);
  printed["files"] = files->size();
  return printed;
}

std::optional<std::string> current_dir(std::string& out) {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return system_error_text(errno);
  out = buf;
  return std::nullopt;
}

}  // namespace

std::variant<Json, std::string> finish_artifact_answer(const ArtifactRequest& request, Json answer) {
  if (request.method == "artifact.render") return finish_render(request, std::move(answer));
  if (request.method == "artifact.pull") return finish_pull(request, answer);
  return answer;
}

std::optional<std::string> run_dev_artifact(const Words& words) {
  if (words.size() < 2 || words[1] == "help" || words[1] == "--help" || words[1] == "-h") {
    write_all(STDOUT_FILENO, artifact_help_text() + "\n");
    return std::nullopt;
  }
  ArtifactContext context;
  if (auto failed = current_dir(context.working_dir)) return failed;
  context.worktree_path = nonempty_env("QUILLMORET_WORKTREE_PATH");
  auto parsed = parse_artifact_command(words, context);
  if (auto* message = std::get_if<std::string>(&parsed)) return *message;
  ArtifactRequest& request = std::get<ArtifactRequest>(parsed);

  if (context.worktree_path) {
    // Must come before the envelope is built, as that moves the params away.
    // complete_publish_params sets this member when the source lies inside the worktree.
    if (const Json* rel = json_member(request.params, "relative_path"); rel && rel->is_string()) {
      exclude_artifact_folder(*context.worktree_path, rel->get<std::string>());
    }
  }
  Json envelope = build_artifact_coordination_request(request.method, std::move(request.params));
  // A publish carries the base64 of its files, so params and envelope are let go as soon as they
  // have been used. The finishing step reads just the method and the output path of the request.
  request.params = Json::object();
  auto answer = send_daemon_request("terminal.control", envelope);
  envelope = Json();
  if (auto* error = std::get_if<std::string>(&answer)) return *error;
  auto printed = finish_artifact_answer(request, std::get<Json>(std::move(answer)));
  if (auto* error = std::get_if<std::string>(&printed)) return *error;
  // The replace handler turns bytes that are not UTF-8 into U+FFFD; the library's default would
  // throw instead.
  write_all(STDOUT_FILENO,
            std::get<Json>(printed).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  return std::nullopt;
}

}  // namespace qm::artifact_cli
