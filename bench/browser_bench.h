// Small helpers the browser benchmarks share.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "browser_host/cdp.h"
#include "support/chromium_support.h"
#include "support/browser_host_support.h"
#include "support/fake_daemon.h"
#include "support/test_client.h"
#include "wire/frame.h"

namespace qm::bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The first of /usr/local/bin, /usr/bin and /bin that has the program.
inline std::string program_on_path(const std::string& name) {
  for (auto dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    const std::string candidate = std::string(dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

// The machine's 1-minute load, printed beside the figures.
inline double load_average() {
  double one = 0;
  std::sscanf(test::slurp("/proc/loadavg").c_str(), "%lf", &one);
  return one;
}

// The two sides take turns in rounds, so a change of the machine's load
// falls on both; gives both medians.
template <typename A, typename B>
inline std::pair<double, double> paired_medians_us(int n, A a, B b) {
  for (int i = 0; i < n / 10; ++i) {
    a();
    b();
  }
  std::vector<double> times_a, times_b;
  auto time = [](auto& f, std::vector<double>& out) {
    auto start = std::chrono::steady_clock::now();
    f();
    out.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  };
  const int rounds = 20;
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < n / rounds; ++i) time(a, times_a);
    for (int i = 0; i < n / rounds; ++i) time(b, times_b);
  }
  return {median(times_a), median(times_b)};
}

// The text of a string member of a reply, found without parsing.
inline std::string field(const std::string& text, const std::string& key) {
  size_t at = text.find("\"" + key + "\":\"");
  if (at == std::string::npos) return {};
  at += key.size() + 4;
  return text.substr(at, text.find('"', at) - at);
}

// Polls the page until its document is complete (at most 20 s).
inline bool wait_bench_page_loaded(test::TestClient& client, const std::string& id) {
  for (int i = 0; i < 200; ++i) {
    auto ready = client.call("browser.eval", {{"browser_id", id}, {"owner_id", "bench"}, {"script", "document.readyState"}});
    if (ready && (*ready)["result"]["result"] == "complete") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::fprintf(stderr, "page did not load\n");
  return false;
}

// A Chromium on raw pipes: commands written whole, replies found by the
// prefix of their id, nothing parsed.
class BarePipeChromium {
 public:
  explicit BarePipeChromium(const std::string& folder) {
    auto commands = std::get<std::pair<int, int>>(browser::open_chromium_pipe());
    auto events = std::get<std::pair<int, int>>(browser::open_chromium_pipe());
    SpawnSpec spec;
    spec.program = test::chromium_executable();
    spec.argv = browser::chromium_arguments(spec.program, folder + "/profile", false);
    spec.env = environment_with({});
    spec.fixed_fds = {{commands.first, 3}, {events.second, 4}};
    int error = 0;
    pid_ = spawn_process(spec, &error).value_or(-1);
    ::close(commands.first);
    ::close(events.second);
    write_fd_ = commands.second;
    read_fd_ = events.first;
  }
  ~BarePipeChromium() {
    ::close(write_fd_);
    ::close(read_fd_);
    if (pid_ > 0) {
      ::killpg(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The reply's text.
  std::string call(const std::string& method, const std::string& params, const std::string& session = "") {
    const uint64_t id = next_id_++;
    std::string command = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" + params;
    if (!session.empty()) command += ",\"sessionId\":\"" + session + "\"";
    command += "}";
    command.push_back('\0');
    if (!write_all(write_fd_, command)) return {};
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    for (;;) {
      size_t nul;
      while ((nul = buffer_.find('\0')) != std::string::npos) {
        std::string message = buffer_.substr(0, nul);
        buffer_.erase(0, nul + 1);
        if (message.starts_with(prefix)) return message;
      }
      char buf[8192];
      ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n <= 0) return {};
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  // Waits for the page target and attaches to it in flat mode: the session
  // id, or empty.
  std::string attach_page_session() {
    std::string target;
    for (int i = 0; i < 300 && target.empty(); ++i) {
      std::string targets = call("Target.getTargets", "{}");
      size_t page = targets.find("\"type\":\"page\"");
      if (page != std::string::npos) target = field(targets.substr(targets.rfind("\"targetId\":\"", page)), "targetId");
      if (target.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return field(call("Target.attachToTarget", "{\"flatten\":true,\"targetId\":\"" + target + "\"}"), "sessionId");
  }
  // Attaches to the page, gives it the host's viewport and starts loading
  // `url`: the session id.
  std::string open_page(const std::string& url) {
    const std::string session = attach_page_session();
    call("Emulation.setDeviceMetricsOverride", R"({"deviceScaleFactor":1,"height":800,"mobile":false,"width":1280})",
         session);
    call("Page.navigate", "{\"url\":\"" + url + "\"}", session);
    return session;
  }

 private:
  pid_t pid_ = -1;
  int write_fd_ = -1;
  int read_fd_ = -1;
  uint64_t next_id_ = 1;
  std::string buffer_;
};

// Opens a browser of the daemon's host on `url` for the owner "bench" and
// waits until its document is complete: the browser_id, or empty after
// saying why on stderr.
inline std::string open_bench_browser(test::TestClient& client, const std::string& url) {
  client.call("browser.policy.set", {{"unsandboxed_fallback", true}});
  auto opened = client.call("browser.open", {{"url", url}, {"owner_id", "bench"}}, std::chrono::seconds(120));
  if (!opened || !opened->contains("result")) {
    std::fprintf(stderr, "browser.open failed: %s\n", opened ? opened->dump().c_str() : "no reply");
    return {};
  }
  const std::string id = (*opened)["result"]["browser_id"];
  return wait_bench_page_loaded(client, id) ? id : std::string();
}

// Closes the browser and kills the daemon's host (by its pid).
inline void close_bench_browser(const test::TestDaemon& daemon, test::TestClient& client, const std::string& id) {
  auto status = test::browser_host_call(daemon.home() + "/.quillmoret/browser/browser-host.sock", "browser.hostStatus");
  if (status && (*status)["result"].contains("pid")) {
    client.call("browser.close", {{"browser_id", id}});
    ::kill((*status)["result"]["pid"].get<pid_t>(), SIGKILL);
  }
}

// Runs a Node script of bench/ with the pinned node_modules and gives the
// "median_us" it prints, or a negative number.
inline double node_script_median_us(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program_on_path("node"), std::string(QM_SOURCE_DIR) + "/bench/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = test::run_program_once(argv,
                                    {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/tmp",
                                     "NODE_PATH=" + test::test_node_modules()},
                                    "", std::chrono::seconds(600));
  auto parsed = parse_json_strict(run.out);
  if (run.status != 0 || !parsed || !parsed->contains("median_us")) {
    std::fprintf(stderr, "%s failed: %s\n", script.c_str(), run.err.c_str());
    return -1;
  }
  return (*parsed)["median_us"].get<double>();
}

}  // namespace qm::bench
