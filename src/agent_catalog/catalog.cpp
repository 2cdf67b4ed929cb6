/*
 * Builds the answer that describes this host's agent program: platform, C library, program path,
 * version, model catalog and credential summary. describe_agent_catalog lays the request's
 * variables over the host's, finds the program, then runs it for its version and again for its
 * catalog with that same environment. A run that goes wrong leaves nulls or an error text in the
 * answer, and the credential part is filled in either way. The limits tested in
 * check_catalog_request are not tested again later, so a caller has to run that check first.
 */
#include "agent_catalog/catalog.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <string.h>

#include <variant>

#include "agent_catalog/credentials.h"
#include "agent_catalog/request_limits.h"
#include "base/login_shell.h"
#include "base/paths.h"
#include "base/text.h"

extern char** environ;

namespace qm::agent_catalog {

namespace {

constexpr uint64_t kVersionLimitSeconds = 5;
constexpr uint64_t kCatalogLimitSeconds = 12;
constexpr int kOfflineUnsupportedStatus = 2;

// Returns nullptr for a number without a case, such as the real-time signals, and exit_status_text
// then writes the number alone, as in "signal: 40". Linux gives some signals a second name, such
// as SIGPOLL for SIGIO; adding such an alias would repeat a case value and not compile.
const char* signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGSTKFLT: return "SIGSTKFLT";
    case SIGCHLD: return "SIGCHLD";
    case SIGCONT: return "SIGCONT";
    case SIGSTOP: return "SIGSTOP";
    case SIGTSTP: return "SIGTSTP";
    case SIGTTIN: return "SIGTTIN";
    case SIGTTOU: return "SIGTTOU";
    case SIGURG: return "SIGURG";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGWINCH: return "SIGWINCH";
    case SIGIO: return "SIGIO";
    case SIGPWR: return "SIGPWR";
    case SIGSYS: return "SIGSYS";
    default: return nullptr;
  }
}

struct CatalogOutcome {
  Json catalog;        // null unless read
  Json catalog_error;  // null or text
};

// At most one field of the outcome is filled: the parsed catalog, or a text saying why there is
// none. With the offline retry the program may run twice, each run with its own 12 seconds, so a
// caller can wait for about 24.
CatalogOutcome read_catalog(const std::string& program, const std::string& working_dir, const EnvironmentMap& env,
                            bool offline) {
  ProgramResult run = offline ? run_program_with_timeout(program, {"debug", "models", "--offline"}, working_dir,
                                                         env, kCatalogLimitSeconds)
                              : run_program_with_timeout(program, {"debug", "models"}, working_dir, env,
                                                         kCatalogLimitSeconds);
  if (offline) {
    // A program without an offline catalog says so with status 2.
    const auto* output = std::get_if<ProgramOutput>(&run);
    // exit_code() is empty for a run ended by a signal, and an empty optional never equals 2, so
    // such a run is not retried.
    if (output && output->exit_code() == kOfflineUnsupportedStatus) {
      // The assignment replaces the value `output` points into, so `output` must not be read after
      // this line. The code below fetches it anew from `run`.
      run = run_program_with_timeout(program, {"debug", "models"}, working_dir, env, kCatalogLimitSeconds);
    }
  }
  CatalogOutcome outcome;
  // A string in the result means the run gave no ProgramOutput to look at; its text becomes the
  // error unchanged. This has to be ruled out before the std::get below, which would throw on it.
  if (const auto* failure = std::get_if<std::string>(&run)) {
    outcome.catalog_error = *failure;
    return outcome;
  }
  const auto& output = std::get<ProgramOutput>(run);
  if (!output.success()) {
    outcome.catalog_error = "quillmoret debug models failed (" + exit_status_text(output) + ")";
    return outcome;
  }
  std::string reason;
  if (auto parsed = parse_json_strict(output.stdout_bytes, &reason)) {
    outcome.catalog = std::move(*parsed);
  } else {
    outcome.catalog_error = "quillmoret debug models printed invalid JSON: " + reason;
  }
  return outcome;
}

Json string_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

std::optional<std::string> check_catalog_request(const AgentCatalogRequest& request) {
  // The limits are inclusive: 256 environment entries pass and 257 are refused. Sizes are tested
  // before the loops, so the loops run over at most 256 entries each.
  if (request.cwd.size() > kMaxRequestPathBytes || !is_acceptable_shell(request.shell) ||
      request.environment.size() > kMaxRequestEntries || request.credential_keys.size() > kMaxRequestEntries) {
    return std::string(kCatalogLimitsMessage);
  }
  for (const auto& [name, value] : request.environment) {
    // An environment entry is a C string, so a NUL inside a value would cut it short for the
    // child.
    if (!is_valid_env_name(name) || value.find('\0') != std::string::npos) return std::string(kCatalogEnvironmentMessage);
  }
  for (const auto& key : request.credential_keys) {
    if (!is_valid_env_name(key)) return std::string(kCatalogEnvironmentMessage);
  }
  return std::nullopt;
}

std::string detect_libc(const std::string& lib_dir) {
  DIR* dir = ::opendir(lib_dir.c_str());
  // A folder that cannot be opened gives the same answer as one without a musl loader.
  if (dir == nullptr) return "gnu";
  bool musl = false;
  while (dirent* entry = ::readdir(dir)) {
    // The 8 is the length of "ld-musl-", so only the start of the name counts:
    // "ld-musl-x86_64.so.1" matches whatever follows the prefix.
    if (::strncmp(entry->d_name, "ld-musl-", 8) == 0) {
      musl = true;
      break;
    }
  }
  ::closedir(dir);
  return musl ? "musl" : "gnu";
}

std::string exit_status_text(const ProgramOutput& output) {
  if (auto code = output.exit_code()) return "exit status: " + std::to_string(*code);
  const int sig = output.term_signal();
  std::string text = "signal: " + std::to_string(sig);
  if (const char* name = signal_name(sig)) text += std::string(" (") + name + ")";
  // The core flag has a meaning only for a run ended by a signal, hence the first test. A wait
  // status of 139 is 128 + 11: the core flag and signal 11, written "signal: 11 (SIGSEGV) (core
  // dumped)".
  if (WIFSIGNALED(output.wait_status) && WCOREDUMP(output.wait_status)) text += " (core dumped)";
  return text;
}

EnvironmentMap own_environment() {
  EnvironmentMap env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view item(*entry);
    size_t eq = item.find('=');
    // Entries without "=" or with an empty name cannot be stored as a name and value, so they are
    // skipped. Splitting at the first "=" keeps later ones in the value: "A=b=c" gives A the value
    // "b=c".
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
  }
  return env;
}

Json describe_agent_catalog(const AgentCatalogRequest& request, const CatalogHost& host) {
  const std::string working_dir = expand_home_path(trim_ascii(request.cwd));
  EnvironmentMap child_env = host.environment;
  // Assignment through [] lets the request win: a name present in both maps ends up with the
  // request's value.
  for (const auto& [name, value] : request.environment) child_env[name] = value;

  Json answer = Json::object();
  answer["platform"] = "linux";
  answer["architecture"] = "x86_64";
  answer["libc"] = detect_libc(host.lib_dir);
  // The fields start as null so that each one is present in the answer even when no program is
  // found or a run fails.
  answer["executable"] = nullptr;
  answer["version"] = nullptr;
  answer["catalog"] = nullptr;
  answer["catalogError"] = nullptr;

  std::optional<std::string> request_path;
  // Only a PATH sent with the request is handed on here; one that exists just in the host's
  // environment leaves request_path empty.
  if (auto it = request.environment.find("PATH"); it != request.environment.end()) request_path = it->second;
  auto program = prepend_managed_bin_to_path(working_dir, request.shell, request_path, host.home);
  if (program) {
    // This comes after the overlay, so the PATH worked out with the program replaces one from the
    // host or the request. Both runs below depend on it.
    set_path_env(child_env, program->path_env);
    answer["executable"] = program->path;
    ProgramResult version_run =
        run_program_with_timeout(program->path, {"--version"}, working_dir, child_env, kVersionLimitSeconds);
    // A version run that fails, times out or prints something unreadable leaves the version null
    // and does not stop the catalog from being read.
    if (const auto* output = std::get_if<ProgramOutput>(&version_run); output && output->success()) {
      answer["version"] = string_or_null(parse_version_output(output->stdout_bytes));
    }
    CatalogOutcome catalog = read_catalog(program->path, working_dir, child_env, request.offline);
    answer["catalog"] = std::move(catalog.catalog);
    answer["catalogError"] = std::move(catalog.catalog_error);
  }

  // A request QUILLMORET_HOME or HOME moves the product home, so the file is
  // read from the child's environment.
  CredentialFileMap file = read_credential_env_file(child_env);
  // The file's flags are applied to a copy of child_env first, so a key that the file names with
  // an empty value is missing from the summary even if the environment sets it.
  answer["environment"] =
      summarize_agent_environment(credential_file_environment(file, child_env), request.credential_keys);
  answer["environmentFile"] = list_credential_file_keys(file);
  return answer;
}

}  // namespace qm::agent_catalog
