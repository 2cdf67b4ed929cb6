// The system dev script against its floor: one python3 process sending the
// same request line to the same stand-in app. Prints the median wall times
// and their ratio for each command.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "../bench/program_timing.h"
#include "remote_dev_cli/scripts.h"
#include "support/fake_daemon.h"
#include "support/test_client.h"

namespace {

using qm::test::ChildProcess;
using qm::test::TempDir;

// Takes the socket path, the method and the params as arguments 1 to 3. It reads until a newline
// arrives, since an answer may come in several pieces, and exits with 1 if the app closes the
// connection first.
const char* kFloor = R"(import json, os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(5)
s.connect(sys.argv[1])
line = json.dumps({"id": os.urandom(16).hex(), "method": sys.argv[2], "params": json.loads(sys.argv[3])}) + "\n"
s.sendall(line.encode())
buf = b""
while b"\n" not in buf:
    chunk = s.recv(65536)
    if not chunk:
        sys.exit(1)
    buf += chunk
print(json.dumps(json.loads(buf.split(b"\n")[0]), indent=2))
)";

// One request in two forms: words are the script's arguments, method and params are what the floor
// sends. Both must describe the same request, or the ratio compares different work.
struct Command {
  std::vector<std::string> words;
  std::string method;
  std::string params;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  TempDir home("qmsb");
  const std::string script = home.file("dev-system.bash");
  {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // bash reads the file.
    std::ofstream(script) << qm::dev::stamped_system_script(qm::embedded_dev_system_script());
  }
  const std::string sock = home.file("app.sock");
  ChildProcess app = ChildProcess::spawn(
      {"/usr/bin/python3", std::string(QM_SOURCE_DIR) + "/tests/fixtures/remote_dev_cli/fake_app.py", "--socket", sock},
      {"PATH=/usr/bin:/bin"}, true);
  char c;
  // Waits for the app's first line of output, so that no timed run starts before it has spoken.
  // End of file also ends the loop.
  while (::read(app.stdout_fd(), &c, 1) == 1 && c != '\n') {
  }
  const std::vector<std::string> env = {"HOME=" + home.path(), "PATH=/usr/local/bin:/usr/bin:/bin",
                                        "QUILLMORET_SOCKET_PATH=" + sock, "LANG=C.UTF-8", "PWD=" + home.path()};
  const std::vector<Command> commands = {
      {{"ping"}, "instance.info", "{}"},
      {{"mail", "send", "--to", "user", "build", "is", "green"}, "mail.send",
       R"({"to":"user","body":"build is green"})"},
      {{"manager", "post", "Shipped", "the", "fix"}, "manager.post", R"({"summary":"Shipped the fix"})"},
      {{"artifact", "list"}, "artifact.list", "{}"},
  };
  for (const auto& command : commands) {
    std::vector<std::string> dev{"/bin/bash", script};
    // Each word stays a separate argument: the script gets build, is and green as three, while the
    // floor's body is already "build is green".
    dev.insert(dev.end(), command.words.begin(), command.words.end());
    // All script runs finish before the floor runs begin, so a change in machine load between the
    // two blocks shows in the ratio.
    const double script_us = qm::bench::median_run_us(dev, env, runs);
    const double floor_us =
        qm::bench::median_run_us({"/usr/bin/python3", "-c", kFloor, sock, command.method, command.params}, env, runs);
    std::string line = "dev";
    for (const auto& w : command.words) line += " " + w;
    std::printf("%-24s script %8.0f us  floor %8.0f us  ratio %.2f\n", line.c_str(), script_us, floor_us,
                script_us / floor_us);
  }
  return 0;
}
