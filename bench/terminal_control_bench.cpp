// The whole `dev ls` round trip (process start, connect, terminal.control,
// the app's answer, print) against `tmux display-message -p` on a running
// tmux server, in one run. Prints the medians and their ratio.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "program_timing.h"
#include "support/test_client.h"

using qm::bench::median_run_us;

int main() {
  using namespace qm::test;
  using qm::Json;
  TestDaemon daemon;
  if (!daemon.ready()) return 1;
  TestClient app = daemon.client("bench-app");
  auto created = app.call("terminal/create", {{"shell", "/bin/sh"}});
  if (!created || !created->contains("result")) return 1;
  const std::string terminal_id = (*created)["result"]["terminalId"];
  // Tells the answering thread to end. It looks at this between waits of at most 200 ms, so the
  // join below returns soon after it is set.
  std::atomic<bool> stop{false};
  std::thread answering([&] {
    while (!stop) {
      auto note = app.wait_notification("terminal/control", std::chrono::milliseconds(200));
      if (!note) continue;
      app.take_notifications("terminal/control");
      // The id is copied from the notification, so that the answer is matched to the `dev ls` that
      // asked.
      app.send_request("terminal/controlResult", {{"request_id", (*note)["params"]["request_id"]},
                                                  {"ok", true},
                                                  {"result", {{"terminals", {"a", "b"}}}}});
    }
  });

  TempDir links("qmbt");
  // The binary is run through a link named `dev`, with the socket and terminal id that lead it to
  // this daemon.
  const std::string dev = links.file("dev");
  if (::symlink(binary_path().c_str(), dev.c_str()) != 0) return 1;
  auto env = test_environment(daemon.home(), {"QUILLMORET_SOCKET_PATH=" + daemon.socket_path(),
                                              "QUILLMORET_TERMINAL_ID=" + terminal_id});
  constexpr int kRuns = 100;
  const double dev_ls = median_run_us({dev, "ls"}, env, kRuns);
  // Set only after the last `dev ls`, since each run needs an answer. The join must come before
  // `app` goes, as the thread uses it by reference.
  stop = true;
  answering.join();

  const std::string tmux_socket = links.file("tmux.sock");
  // Starts the server in one run whose time is dropped, so the timed runs below only query it. Its
  // socket in the temporary folder keeps it apart from the user's own tmux.
  median_run_us({"tmux", "-S", tmux_socket, "new-session", "-d", "-s", "bench"}, env, 1);
  const double tmux = median_run_us({"tmux", "-S", tmux_socket, "display-message", "-p", "#S"}, env, kRuns);
  median_run_us({"tmux", "-S", tmux_socket, "kill-server"}, env, 1);

  std::printf("dev ls %8.0f us   tmux display-message -p %8.0f us   ratio %.2f (target < 1)\n", dev_ls, tmux,
              dev_ls / tmux);
  // A negative median counts as a failed side and gives exit status 1.
  return dev_ls < 0 || tmux < 0 ? 1 : 0;
}
