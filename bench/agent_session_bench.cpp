// The snapshot of a Codex binding (16 MiB rollout, 4 MiB session log, left
// unchanged), first and repeated, against `jq -c .` over the same rollout
// tail and log, and the discovery of the rollout a process group holds open
// on a host with about 500 more processes against `lsof -g <pgid>`, in one
// run; prints the ratios.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "agent_session/codex_discovery.h"
#include "agent_session/evidence_memo.h"
#include "agent_session/provider_evidence.h"
#include "agent_session/session_registration.h"
#include "file_timing.h"
#include "program_timing.h"
#include "support/test_client.h"

namespace {

using namespace qm;
using namespace qm::agent_session;

constexpr const char* kSession = "0199a8f2-1c3d-7e4f-8a9b-0c1d2e3f4a5b";

// Records of the rollout's usual kinds until `bytes` are written.
void write_rollout(const std::string& path, const std::string& cwd, size_t bytes, std::string* tail) {
  std::ofstream out(path, std::ios::binary);
  std::string text = Json{{"timestamp", "2026-01-02T10:00:00.000Z"},
                          {"type", "session_meta"},
                          {"payload", {{"id", kSession}, {"cwd", cwd}}}}
                         .dump() +
                     "\n";
  const std::string filler(300, 'x');
  for (int i = 0; text.size() < bytes; ++i) {
    Json r = i % 10 == 0 ? Json{{"timestamp", "2026-01-02T10:00:01.000Z"},
                                {"type", "event_msg"},
                                {"payload", {{"type", i % 20 == 0 ? "task_started" : "task_complete"}}}}
                         : Json{{"timestamp", "2026-01-02T10:00:01.000Z"},
                                {"type", "response_item"},
                                {"payload", {{"type", "message"}, {"text", filler}, {"n", i}}}};
    text += r.dump() + "\n";
  }
  out << text;
  // The window the reader keeps: whole lines of the last 4 MiB.
  std::string window = text.substr(text.size() - kEvidenceReadLimit);
  *tail = window.substr(window.find('\n') + 1);
}

void write_session_log(const std::string& path, size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::string text = Json{{"ts", "2026-01-02T10:00:00.000Z"}, {"dir", "meta"}, {"kind", "session_start"},
                          {"session_id", kSession}}
                         .dump() +
                     "\n";
  const std::string op = Json{{"ts", "2026-01-02T10:00:02.000Z"}, {"dir", "from_tui"}, {"kind", "op"},
                              {"payload", {{"UserTurn", {{"text", std::string(200, 'y')}}}}}}
                             .dump() +
                         "\n";
  while (text.size() + op.size() <= bytes) text += op;
  out << text;
}

}  // namespace

int main() {
  test::TempDir dir;
  char buffer[4096];
  const std::string cwd = ::realpath(dir.path().c_str(), buffer);
  const std::string root = cwd + "/sessions";
  ::mkdir(root.c_str(), 0700);

  // 1. Snapshot of a Codex binding against jq over the same bytes.
  SessionBinding binding;
  binding.provider = "codex";
  binding.provider_session_id = kSession;
  binding.cwd = cwd;
  binding.history_path = root + "/rollout.jsonl";
  binding.session_log_path = cwd + "/session-log.jsonl";
  std::string tail;
  write_rollout(binding.history_path, cwd, 16 * 1024 * 1024, &tail);
  write_session_log(*binding.session_log_path, 4 * 1024 * 1024 - 4096);
  std::ofstream(cwd + "/tail.jsonl", std::ios::binary) << tail;
  // A snapshot of files not seen before: each round first gives both files
  // a new change time (their times put back as they were), which no kept
  // result matches.
  auto touch = [](const std::string& path) {
    struct stat st{};
    ::stat(path.c_str(), &st);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  };
  std::string state;
  std::vector<double> misses;
  for (int i = 0; i < 5; ++i) {
    touch(binding.history_path);
    touch(*binding.session_log_path);
    misses.push_back(1000 * bench::median_ms(1, [&] { state = snapshot_session_binding(binding).lifecycle; }));
  }
  const double cold = misses.front();  // the process's first parse: its heap still growing
  std::sort(misses.begin(), misses.end());
  const double first = misses[misses.size() / 2];
  // The files of an agent between turns: unchanged for more than a second,
  // so that what one snapshot derives from them is kept for the next.
  for (const std::string& path : {binding.history_path, *binding.session_log_path}) {
    for (;;) {
      auto file = open_evidence(path, EvidenceWindow::kHead, nullptr);
      if (file && file->stamp && evidence_stamp_is_settled(*file->stamp)) break;
      ::usleep(100000);
    }
  }
  state = snapshot_session_binding(binding).lifecycle;
  const double repeated = 1000 * bench::median_ms(9, [&] { state = snapshot_session_binding(binding).lifecycle; });
  const double jq = bench::median_run_us(
      {"/bin/sh", "-c", "jq -c . \"$0\" \"$1\" > /dev/null", cwd + "/tail.jsonl", *binding.session_log_path}, {}, 5);
  std::printf("snapshot (lifecycle %s): first %.1f ms (files not seen before, median of 5; the process's very "
              "first %.1f ms), repeated %.3f ms (unchanged files, median of 9); jq -c . %.1f ms\n",
              state.c_str(), first / 1000, cold / 1000, repeated / 1000, jq / 1000);
  std::printf("ratio snapshot/jq: first %.3f (target <= 0.5), repeated %.4f (target <= 0.05)\n", first / jq,
              repeated / jq);

  // 2. Discovery among about 500 processes against lsof of the group.
  std::vector<pid_t> crowd;
  for (int i = 0; i < 500; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
    crowd.push_back(pid);
  }
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::setpgid(0, 0);
    const int fd = ::open((root + "/rollout.jsonl").c_str(), O_RDONLY);
    (void)fd;
    ::pause();
    ::_exit(0);
  }
  ::setpgid(holder, holder);
  ::usleep(200000);
  DiscoverAgentSessionRequest request{"", "", "codex", cwd, root, std::nullopt, std::nullopt};
  std::string found;
  const double discover = 1000 * bench::median_ms(9, [&] {
    auto r = discover_codex_session(request, holder, cwd, root, std::nullopt);
    if (auto* s = std::get_if<DiscoveredSession>(&r)) found = s->history_path;
  });
  const double lsof =
      bench::median_run_us({"/bin/sh", "-c", "lsof -g \"$0\" > /dev/null", std::to_string(holder)}, {}, 5,
                           /*any_status=*/true);
  std::printf("discover (%s): %.2f ms; lsof -g %.2f ms\n", found.empty() ? "nothing found" : "bound",
              discover / 1000, lsof / 1000);
  std::printf("ratio discover/lsof: %.3f (target <= 0.5)\n", discover / lsof);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  for (pid_t pid : crowd) ::kill(pid, SIGKILL);
  for (pid_t pid : crowd) ::waitpid(pid, nullptr, 0);
  return 0;
}
