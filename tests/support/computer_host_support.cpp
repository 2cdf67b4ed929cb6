#include "support/computer_host_support.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "base/scoped_fd.h"
#include "wire/frame.h"
#include "wire/unix_socket.h"

namespace qm::test {

std::optional<Json> computer_host_call(const std::string& socket, const std::string& method, const Json& params) {
  int e = 0;
  ScopedFd fd(connect_unix_socket(socket, &e));
  if (!fd.ok()) return std::nullopt;
  Json request = Json::object();
  request["method"] = method;
  request["params"] = params;
  if (!write_frame(fd.get(), dump_json(request))) return std::nullopt;
  auto frame = read_frame(fd.get());
  auto* payload = std::get_if<std::string>(&frame);
  if (!payload) return std::nullopt;
  return parse_json_strict(*payload);
}

std::optional<Json> computer_command(const std::string& socket, const std::vector<std::string>& argv,
                                     const std::string& worktree, Json extra) {
  // The extra members form the base, so argv and a non-empty worktree replace members of the same
  // name in it. An empty worktree adds no worktree_path.
  Json params = std::move(extra);
  params["argv"] = argv;
  if (!worktree.empty()) params["worktree_path"] = worktree;
  return computer_host_call(socket, "computer.command", params);
}

// A result wins over an error when both are present. A missing reply and a reply with neither
// member still give a "failed" object, so a test can print or compare the value without checking
// first.
Json outcome(const std::optional<Json>& reply) {
  if (!reply) return Json{{"failed", "no reply"}};
  if (const Json* r = json_member(*reply, "result")) return *r;
  const Json* error = json_member(*reply, "error");
  return Json{{"failed", error && error->is_object() ? json_string_or(*error, "message") : "no result"}};
}

// The exit status is dropped, so a failing command shows only in its output; a pipe that cannot be
// opened gives an empty string.
std::string run_capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

ChildProcess start_fake_computer_host(const std::string& program, const std::string& home,
                                      const std::string& version, const std::string& protocol, bool binary_changed,
                                      bool ignore_shutdown) {
  const std::string folder = home + "/.quillmoret/computer";
  const std::string socket = folder + "/computer-host.sock";
  // Creating the folders leaves their modes to the umask, hence the explicit 0700 on both levels
  // before the host starts.
  std::filesystem::create_directories(folder);
  ::chmod((home + "/.quillmoret").c_str(), 0700);
  ::chmod(folder.c_str(), 0700);
  std::vector<std::string> argv = {"/usr/bin/env", "python3", program, socket, version, protocol,
                                   binary_changed ? "1" : "0", "--log", folder + "/fake.log"};
  if (ignore_shutdown) argv.push_back("--ignore-shutdown");
  auto child = ChildProcess::spawn(argv, test_environment(home));
  eventually([&] {
    TestClient c;
    return c.connect(socket);
  });
  return child;
}

void stop_computer_host(const std::string& socket) {
  (void)computer_host_call(socket, "computer.shutdown");
  // The reply above is ignored because the host may go away before answering; a refused connection
  // is the sign that it stopped.
  eventually([&] {
    TestClient c;
    return !c.connect(socket);
  });
}

TestComputerHost::TestComputerHost(const std::vector<std::string>& extra_env, const std::string& program)
    : home_("qch"), extra_env_(extra_env) {
  ::mkdir(computer_home().c_str(), 0700);
  const std::string exe = program.empty() ? binary_path() : program;
  process_ = ChildProcess::spawn({exe, "computer-host", "--socket", socket()}, env(), false,
                                 home_.path() + "/host.log");
  ready_ = eventually([&] {
    TestClient c;
    return c.connect(socket());
  });
}

TestComputerHost::~TestComputerHost() {
  // The orderly shutdown comes first; the kill then ends a host that did not comply, and the wait
  // collects it.
  stop_computer_host(socket());
  process_.kill(SIGKILL);
  process_.wait(std::chrono::seconds(5));
}

std::vector<std::string> TestComputerHost::env() const {
  std::vector<std::string> extra = extra_env_;
  extra.push_back("QUILLMORET_COMPUTER_HOME=" + computer_home());
  // An extra entry replaces a default of the same name (PATH, say).
  std::vector<std::string> env;
  for (const auto& entry : test_environment(home_.path())) {
    // The name keeps its "=", so an extra "PATH=/x" drops the default "PATH=/usr/bin" but leaves
    // "PATHEXT=y" alone.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& e : extra) replaced = replaced || e.starts_with(name);
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::optional<std::pair<int, int>> settled_window_corner(const std::string& x_env, const std::string& name) {
  // Both corner values must be unsigned digits, so a window partly off the left or top edge does
  // not match, nor does one that is not viewable.
  static const std::regex corner(
      R"(Absolute upper-left X:\s+(\d+)[\s\S]*Absolute upper-left Y:\s+(\d+)[\s\S]*Map State:\s+IsViewable)");
  const auto look = [&]() -> std::optional<std::pair<int, int>> {
    std::smatch m;
    const std::string info = run_capture(x_env + "xwininfo -name '" + name + "' 2>/dev/null");
    if (!std::regex_search(info, m, corner)) return std::nullopt;
    return std::pair<int, int>{std::stoi(m[1]), std::stoi(m[2])};
  };
  const auto first = look();
  if (!first) return std::nullopt;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A first look at (100, 80) and a second at (104, 108) gives nullopt, as does a window that
  // vanished in between. The caller has to ask again.
  if (look() != first) return std::nullopt;
  return first;
}

}  // namespace qm::test
