// A screenshot of a 1440×900 desktop as an MCP tool call: `tools/call` on
// one running `dev computer mcp` (through the daemon, the router and the
// host, then the file read back and Base64 in the answer) against the same
// screenshot as one frame on the host socket (the floor). Prints the medians
// and their ratio.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../bench/vnc_desktop.h"
#include "support/computer_host_support.h"
#include "support/test_client.h"

using namespace qm;
using namespace qm::test;

namespace {

// Reads one line (without its line feed) from `fd`, keeping what follows.
bool read_line(int fd, std::string& pending, std::string& line) {
  for (;;) {
    if (size_t nl = pending.find('\n'); nl != std::string::npos) {
      line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return true;
    }
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

int main() {
  TestDaemon daemon;
  if (!daemon.ready()) return 1;
  TempDir worktree("qbmw");
  const std::string dev = worktree.file("dev");
  if (::symlink(binary_path().c_str(), dev.c_str()) != 0) return 1;
  auto client = daemon.client();
  auto opened = client.call("computer.command", Json{{"argv", {"open"}}, {"worktree_path", worktree.path()}},
                            std::chrono::seconds(240));
  if (!opened || !opened->contains("result")) {
    std::fprintf(stderr, "open failed: %s\n", opened ? opened->dump().c_str() : "no reply");
    return 1;
  }
  const std::string id = (*opened)["result"]["computer_id"];
  const std::string socket = daemon.home() + "/.quillmoret/computer/computer-host.sock";

  ChildProcess mcp = ChildProcess::spawn(
      {"/bin/sh", "-c", "cd " + worktree.path() + " && exec " + dev + " computer mcp"},
      test_environment(daemon.home(), {"QUILLMORET_SOCKET_PATH=" + daemon.socket_path()}), true);
  std::string pending, line;
  auto ask = [&](const Json& request) {
    const std::string text = dump_json(request) + "\n";
    return ::write(mcp.stdin_fd(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
           read_line(mcp.stdout_fd(), pending, line);
  };
  if (!ask(Json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", Json::object()}})) return 1;

  const Json call = {{"jsonrpc", "2.0"},
                     {"id", 1},
                     {"method", "tools/call"},
                     {"params", {{"name", "computer"}, {"arguments", {{"argv", {"screenshot", "--id", id}}}}}}};
  const Json frame = {{"argv", {"screenshot", "--id", id}}, {"worktree_path", worktree.path()}};
  const int runs = 60;
  std::vector<double> tool_calls, floors;
  size_t answer_bytes = 0;
  // Alternated, so that load on the machine falls on both sides alike.
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (!ask(call) || line.find("\"image/png\"") == std::string::npos) {
      std::fprintf(stderr, "tools/call failed: %s\n", line.substr(0, 500).c_str());
      return 1;
    }
    tool_calls.push_back(bench::ms_since(start));
    answer_bytes = line.size();
    start = std::chrono::steady_clock::now();
    auto reply = computer_host_call(socket, "computer.command", frame);
    if (!reply || !reply->contains("result")) return 1;
    floors.push_back(bench::ms_since(start));
  }
  mcp.close_stdin();
  mcp.wait(std::chrono::seconds(10));
  client.call("computer.command", Json{{"argv", {"stop", "--id", id}}, {"worktree_path", worktree.path()}});
  stop_computer_host(socket);

  const double ours = bench::median(tool_calls), floor = bench::median(floors);
  std::printf("screenshot of a 1440x900 desktop, median of %d each\n", runs);
  std::printf("  tools/call through dev computer mcp and the daemon: %8.2f ms (answer %zu bytes)\n", ours,
              answer_bytes);
  std::printf("  one computer.command frame on the host socket:      %8.2f ms (floor)\n", floor);
  std::printf("  ratio: %.2fx (target at most 1.3x)\n", ours / floor);
  return 0;
}
