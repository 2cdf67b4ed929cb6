/*
 * Chooses what the process becomes and gives its exit status. run_program first repairs the
 * standard descriptors, then tests roles in a fixed order: the provider launcher by environment
 * variable, the stdin forwarders by first argument, the dev command line by program name, the
 * version and help flags, and last the mode words, with stdio RPC as the fallback. The order
 * matters because an earlier role takes arguments that a later one would read differently. A mode
 * reports failure as an error string, which becomes a message on standard error and status 1.
 */
#include "computer_host/host_service.h"
#include "computer_host/state_files.h"
#include "main/entry.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <map>
#include <variant>

#include "agent_session/provider_command.h"
#include "browser_host/host_service.h"
#include "browser_remote/paths.h"
#include "main/daemon.h"
#include "terminal/terminal_create.h"
#include "main/forwarders.h"
#include "wire/frame.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "main/probe.h"
#include "main/proxy.h"
#include "wire/rpc.h"
#include "main/stdio_server.h"
#include "remote_dev_cli/dev_cli.h"
#include "base/text.h"

namespace qm {

namespace {

void write_err(const std::string& text) { write_all(STDERR_FILENO, text); }

// A closed standard descriptor would otherwise be handed to the next file we
// open, and our output would land in it.
void prepare_process() {
  // Going upwards matters: open takes the lowest free number, so with 0 open and 1 closed it
  // returns 1 itself and no dup2 is needed.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int opened = ::open("/dev/null", O_RDWR);
      if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
  // With SIGPIPE ignored, a write to a closed pipe or socket fails with EPIPE instead of killing
  // the process.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGPIPE, &ign, nullptr);
}

bool is_text(const char* s) { return to_valid_utf8(s) == s; }

void print_usage() {
  std::string text = std::string("quillmoret-dev-server ") + kServerVersion + "\n";
  text +=
      "Usage:\n"
      "  quillmoret-dev-server                   # legacy stdio RPC mode\n"
      "  quillmoret-dev-server daemon [--socket <path>]\n"
      "  quillmoret-dev-server proxy [--socket <path>]\n"
      "  quillmoret-dev-server probe [--socket <path>]\n"
      "  quillmoret-dev-server browser-host [--socket <path>]\n"
      "  quillmoret-dev-server --version\n";
  write_err(text);
}

int launcher_failure(const std::string& message) {
  write_err("structured provider launcher: " + message + "\n");
  return 127;
}

// The program stands in for a provider command inside a structured chat: it
// checks that it was started under that name, resolves the real provider the
// way a chat start does and becomes it.
int run_structured_provider_launcher(const std::vector<std::string>& args, const std::string& launcher) {
  if (args.empty()) return launcher_failure("launcher argv is empty");
  // A name that is not valid UTF-8 becomes empty and cannot match, since run_program passes a
  // non-blank launcher. Only the last path component counts: /opt/bin/tool matches tool.
  const std::string alias = is_text(args[0].c_str()) ? file_name(args[0]) : std::string();
  if (alias != launcher) {
    return launcher_failure("launcher alias '" + alias + "' does not match requested executable '" + launcher + "'");
  }
  std::string requested = launcher;
  if (const char* target = std::getenv("QUILLMORET_STRUCTURED_PROVIDER_TARGET"); target && !trim_ascii(target).empty()) {
    requested = target;
  }
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) {
    return launcher_failure("failed to read the working directory: " + os_error_text(errno));
  }
  // The requested name replaces argv[0] and the other arguments pass unchanged: {/opt/bin/tool,
  // -p} with target tool2 becomes {tool2, -p}.
  std::vector<std::string> command{requested};
  command.insert(command.end(), args.begin() + 1, args.end());
  std::optional<std::string> shell;
  if (const char* s = std::getenv("QUILLMORET_STRUCTURED_PROVIDER_SHELL"); s && is_text(s)) shell = s;
  auto outcome = agent_session::resolve_provider_command(command, {}, cwd, shell);
  if (auto* error = std::get_if<std::string>(&outcome)) return launcher_failure(*error);
  const auto& resolved = std::get<agent_session::ResolvedProviderCommand>(outcome);
  const std::string& program = resolved.command[0];

  // Device and inode are compared rather than paths, so a symlink or hard link to this binary is
  // caught too; executing it would start this program again in place of the provider.
  struct stat self{}, target{};
  if (::stat("/proc/self/exe", &self) == 0 && ::stat(program.c_str(), &target) == 0 && self.st_dev == target.st_dev &&
      self.st_ino == target.st_ino) {
    return launcher_failure(requested + " resolved back to the Quillmoret compatibility launcher");
  }

  std::map<std::string, std::string> env = terminal::daemon_environment();
  // These must go, or a copy of this program started by the provider would take the launcher
  // branch again.
  for (const char* name : {"QUILLMORET_STRUCTURED_PROVIDER_LAUNCHER", "QUILLMORET_STRUCTURED_PROVIDER_TARGET",
                           "QUILLMORET_STRUCTURED_PROVIDER_SHELL"}) {
    env.erase(name);
  }
  if (resolved.path) {
    std::string path = *resolved.path;
    auto socket = env.find("QUILLMORET_SOCKET_PATH");
    auto home = env.find("HOME");
    if (socket != env.end() && home != env.end()) {
      const std::string bin = home->second + "/.quillmoret/bin";
      bool listed = false;
      for (const auto& entry : terminal::split_path_list(path)) listed = listed || entry == bin;
      // An entry already listed keeps its place. A folder containing a colon would read as two
      // entries, so it is left out. With HOME=/home/u, /usr/bin becomes
      // /home/u/.quillmoret/bin:/usr/bin.
      if (!listed && bin.find(':') == std::string::npos) path = bin + ":" + path;
    }
    env["PATH"] = path;
  }
  std::vector<std::string> env_list;
  for (const auto& [name, value] : env) env_list.push_back(name + "=" + value);
  // The pointers are taken only once env_list is complete, because growing the vector could move
  // its strings. Both arrays end in a null pointer, as execve requires.
  std::vector<char*> argv_c, envp_c;
  for (const auto& a : resolved.command) argv_c.push_back(const_cast<char*>(a.c_str()));
  argv_c.push_back(nullptr);
  for (const auto& e : env_list) envp_c.push_back(const_cast<char*>(e.c_str()));
  envp_c.push_back(nullptr);
  // This process ignores SIGPIPE for itself; the provider starts with the default.
  ::signal(SIGPIPE, SIG_DFL);
  ::execve(program.c_str(), argv_c.data(), envp_c.data());
  return launcher_failure("failed to execute " + program + ": " + os_error_text(errno));
}

int mode_failure(const std::string& message) {
  write_err("quillmoret-dev-server error: " + message + "\n");
  return 1;
}

int argument_error(const std::string& message) {
  write_err("Error: " + message + "\n");
  print_usage();
  return 1;
}

// Modes that leave detached threads behind (workers still busy, the other
// proxy pump) end the process here, so no static object is destroyed under
// a thread that still uses it.
[[noreturn]] void end_process(int status) {
  // _Exit does not flush stdio buffers, so that is done first.
  std::fflush(nullptr);
  std::_Exit(status);
}

int run_stdio_mode() {
  if (auto failed = run_stdio_server()) end_process(mode_failure(*failed));
  end_process(0);
}

int run_mode(const std::string& mode, const std::vector<std::string>& args) {
  std::optional<std::string> socket;
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] != "--socket") return argument_error("Unknown argument: " + args[i]);
    if (i + 1 >= args.size()) return argument_error("Missing value for --socket");
    socket = expand_home_path(args[++i]);
  }
  std::optional<std::string> failed;
  if (mode == "daemon") {
    // A return without an error means a healthy daemon already answers, so such a start exits with
    // 0.
    failed = run_daemon(socket.value_or(default_socket_path()));
  } else if (mode == "proxy") {
    failed = run_proxy(socket.value_or(default_socket_path()));
    end_process(failed ? mode_failure(*failed) : 0);
  } else if (mode == "probe") {
    failed = run_probe(socket.value_or(default_socket_path()));
  } else if (mode == "browser-host") {
    failed = browser::run_browser_host(socket.value_or(browser::browser_host_socket_path()));
  } else {
    failed = computer::run_computer_host(socket.value_or(computer::computer_host_socket_path()));
  }
  if (failed) return mode_failure(*failed);
  return 0;
}

// A word added here needs its own branch in run_mode, whose final else would otherwise start the
// computer host for it.
bool is_mode_word(const std::string& word) {
  return word == "daemon" || word == "proxy" || word == "probe" || word == "browser-host" ||
         word == "computer-host";
}

}  // namespace

int run_program(int argc, char** argv) {
  prepare_process();
  std::vector<std::string> args(argv, argv + argc);

  // Tested before any argument is interpreted, so that flags such as --version reach the provider.
  if (const char* launcher = std::getenv("QUILLMORET_STRUCTURED_PROVIDER_LAUNCHER");
      launcher && is_text(launcher) && !trim_ascii(launcher).empty()) {
    return run_structured_provider_launcher(args, std::string(trim_ascii(launcher)));
  }

  const std::string first = args.size() > 1 ? args[1] : std::string();
  if (first == "browser-rpc-stdio") return run_browser_rpc_stdio();
  if (first == "dev-rpc-stdio") return run_dev_rpc_stdio();
  if (first == "computer-rpc-stdio") return run_computer_rpc_stdio();

  const std::string name = args.empty() ? std::string() : file_name(args[0]);
  // Under these names the arguments belong to the dev command line, even --version; of the mode
  // words only the two hosts still reach run_mode.
  if ((name == "dev" || name == "da2") && first != "browser-host" && first != "computer-host") {
    if (auto failed = dev::run_dev_cli(std::vector<std::string>(args.begin() + 1, args.end()))) {
      write_err("dev: " + *failed + "\n");
      return 1;
    }
    return 0;
  }

  // The whole argument list is searched, so daemon --version prints the version and starts
  // nothing. This flag also wins over --help.
  for (const auto& a : args) {
    if (a == "--version" || a == "-V") {
      write_all(STDOUT_FILENO, std::string(kServerVersion) + "\n");
      return 0;
    }
  }
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      print_usage();
      return 0;
    }
  }
  // An unknown first word is not refused: it selects the stdio mode, which ends the process
  // itself.
  if (args.size() < 2 || !is_mode_word(first)) return run_stdio_mode();
  return run_mode(first, args);
}

}  // namespace qm
