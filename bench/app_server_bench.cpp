// Shared app server throughput and latency against the same stand-in read
// over a plain pipe:
//   1. 200,000 notifications of about 1 KiB from the stand-in, through the
//      multiplexer to one Chat's agentChat/event (target >= 50% of the pipe);
//   2. the median round trip of a Chat request through the daemon against a
//      request written straight to the stand-in (target < 1 ms added);
//   3. for the profile, the multiplexer's own work per line of the flood, in
//      this process: the compact-text rewriter alone, and a line routed,
//      recorded and handed to a sink that only counts the events.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_session/app_server/mux.h"
#include "agent_session/app_server/shared_app_server.h"
#include "agent_session/provider_threads.h"
#include "base/json.h"
#include "support/test_client.h"

using namespace qm;
using namespace qm::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kLines = 200000;
constexpr size_t kLineSize = 1024;
constexpr int kRoundTrips = 400;

std::string stand_in() { return std::string(QM_SOURCE_DIR) + "/tests/fixtures/agent_session/app_server_stand_in.py"; }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Splits what arrives on a descriptor into units (length-prefixed frames or
// lines) and hands each to `take` until it answers false. Reads straight into
// its buffer, so both sides pay the same one copy per byte (the kernel's).
class UnitReader {
 public:
  UnitReader(int fd, bool framed) : fd_(fd), framed_(framed), buffer_(new char[kCapacity]) {}
  bool read_until(const std::function<bool(std::string_view)>& take) {
    for (;;) {
      while (auto unit = next()) {
        if (!take(*unit)) return true;
      }
      // Room for a large read: what is left moves to the front, and a unit
      // longer than the buffer makes it grow.
      if (at_ > 0 && capacity_ - end_ < kRead) {
        std::memmove(buffer_.get(), buffer_.get() + at_, end_ - at_);
        end_ -= at_;
        at_ = 0;
      }
      if (capacity_ - end_ < kRead) {
        capacity_ = std::max(capacity_ * 2, end_ + kRead);
        std::unique_ptr<char[]> grown(new char[capacity_]);
        std::memcpy(grown.get(), buffer_.get(), end_);
        buffer_ = std::move(grown);
      }
      ssize_t n = ::read(fd_, buffer_.get() + end_, capacity_ - end_);
      if (n <= 0) return false;
      end_ += static_cast<size_t>(n);
    }
  }

 private:
  static constexpr size_t kCapacity = 1 << 20;
  static constexpr size_t kRead = 1 << 16;

  std::optional<std::string_view> next() {
    std::string_view rest(buffer_.get() + at_, end_ - at_);
    if (!framed_) {
      size_t nl = rest.find('\n');
      if (nl == std::string_view::npos) return std::nullopt;
      at_ += nl + 1;
      return rest.substr(0, nl);
    }
    if (rest.size() < 4) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(rest.data());
    const size_t len = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | size_t(p[3]);
    if (rest.size() - 4 < len) return std::nullopt;
    at_ += 4 + len;
    return rest.substr(4, len);
  }

  int fd_;
  bool framed_;
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = kCapacity;
  size_t at_ = 0;
  size_t end_ = 0;
};

std::string request_line(int id, const std::string& method, const Json& params = Json::object()) {
  return Json{{"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
}
std::string answer_marker(int id) { return "\"id\":" + std::to_string(id) + ","; }

void write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The stand-in on plain pipes.
struct PipeRun {
  double flood_seconds = 0;
  std::vector<double> round_trips_us;
};
bool run_over_pipe(PipeRun& out) {
  ChildProcess child = ChildProcess::spawn({"/usr/bin/python3", stand_in(), "app-server"},
                                           {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"}, true);
  UnitReader lines(child.stdout_fd(), false);
  const std::string flood = request_line(1, "fixture/flood", {{"count", kLines}, {"size", kLineSize}});
  auto start = Clock::now();
  write_all(child.stdin_fd(), flood);
  size_t seen = 0;
  if (!lines.read_until([&](std::string_view line) { return ++seen < kLines; })) return false;
  out.flood_seconds = seconds_since(start);
  if (!lines.read_until([&](std::string_view line) { return line.find(answer_marker(1)) == std::string_view::npos; })) {
    return false;
  }
  for (int i = 0; i < kRoundTrips; ++i) {
    const int id = 100 + i;
    auto t = Clock::now();
    write_all(child.stdin_fd(), request_line(id, "fixture/pid"));
    if (!lines.read_until([&](std::string_view line) { return line.find(answer_marker(id)) == std::string_view::npos; })) {
      return false;
    }
    out.round_trips_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }
  child.close_stdin();
  child.wait(std::chrono::seconds(10));
  return true;
}

// The stand-in's flood line number `i` (its fixture/flood).
std::string flood_line(size_t i) {
  return "{\"method\":\"bench/line\",\"params\":{\"seq\":" + std::to_string(i) + ",\"pad\":\"" +
         std::string(kLineSize - 60, 'x') + "\"}}";
}

// Nanoseconds per line over kLines lines, the best of three passes. The
// lines cycle through one read's worth (64 KiB), which is in the cache as
// the read left it, as in the daemon.
template <typename PerLine>
double best_ns_per_line(const std::vector<std::string>& lines, PerLine&& per_line) {
  double best = 0;
  for (int pass = 0; pass < 3; ++pass) {
    auto start = Clock::now();
    for (size_t i = 0; i < kLines; ++i) per_line(lines[i % lines.size()]);
    const double ns = 1e9 * seconds_since(start) / kLines;
    if (pass == 0 || ns < best) best = ns;
  }
  return best;
}

struct InProcess {
  double rewrite_ns = 0;
  double route_ns = 0;
  size_t events = 0;
};

InProcess run_in_process() {
  namespace as = qm::agent_session;
  std::vector<std::string> lines;
  for (size_t i = 0; i < 64; ++i) lines.push_back(flood_line(i));
  InProcess out;
  std::string text;
  out.rewrite_ns = best_ns_per_line(lines, [&](const std::string& line) {
    text.clear();
    as::compact_provider_record(line, text);
  });

  as::app_server::SharedAppServer server;
  const std::string run_id = "5b0c2c39-8f7e-4a43-9d0e-2f6f1f0d7a11";
  auto run = std::make_shared<as::ChatRun>();
  run->owner_client_id = "bench";
  server.mux.chats[run_id];
  server.attached[run_id].run = run;
  size_t events = 0;
  std::optional<as::ChatEventSink> sink = as::ChatEventSink(
      qm::NotificationSink([](const std::string&, const Json&) -> size_t { return 0; }),
      as::FramedChatEventSink([&events](const std::string&, const std::vector<const as::ChatEvent*>& batch) -> size_t {
        events += batch.size();
        return 1;
      }));
  // The events of about one read (64 KiB) are delivered together.
  as::ChatDeliveries deliveries;
  size_t in_read = 0;
  out.route_ns = best_ns_per_line(lines, [&](const std::string& line) {
    {
      std::lock_guard<std::mutex> guard(server.lock);
      as::app_server::route_app_server_line(server, line, deliveries);
    }
    if (++in_read == 60) {
      as::deliver_chat_events(std::move(deliveries), sink);
      deliveries.clear();
      in_read = 0;
    }
  });
  as::deliver_chat_events(std::move(deliveries), sink);
  out.events = events;
  return out;
}

void print_in_process() {
  const InProcess in_process = run_in_process();
  std::printf("the multiplexer's work per flood line, in process (best of 3)\n");
  std::printf("  compact-text rewriter              %.0f ns\n", in_process.rewrite_ns);
  std::printf("  routed, recorded, delivered        %.0f ns (%zu events)\n", in_process.route_ns, in_process.events);
}

}  // namespace

// With QM_BENCH_IN_PROCESS_ONLY set, only part 3 runs.
int main() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (std::getenv("QM_BENCH_IN_PROCESS_ONLY")) {
    print_in_process();
    return 0;
  }
  PipeRun pipe;
  if (!run_over_pipe(pipe)) {
    std::fprintf(stderr, "the stand-in over a pipe failed\n");
    return 1;
  }

  TestDaemon daemon;
  if (!daemon.ready()) {
    std::fprintf(stderr, "daemon did not start\n");
    return 1;
  }
  const std::string bin = daemon.home() + "/.quillmoret/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(stand_in(), bin + "/quillmoret");
  // A connection the daemon drops for falling behind is replaced by a new one.
  std::optional<TestClient> connection;
  std::optional<UnitReader> frames;
  auto connect = [&] {
    frames.reset();
    connection.reset();
    connection.emplace(daemon.client("bench"));
    frames.emplace(connection->fd(), true);
  };
  connect();
  const Json params = {{"terminalId", ""}, {"launchId", ""}, {"providerSessionId", ""},
                       {"command", {"quillmoret", "app-server"}}, {"cwd", daemon.home()},
                       {"environment", {{"PATH", "/usr/bin:/bin"}}}, {"stdin", ""},
                       {"keepStdinOpen", true}, {"sharedAppServer", true}};
  auto start_run = [&](bool shared) {
    Json p = params;
    p["sharedAppServer"] = shared;
    auto started = connection->call("agentChat/start", p, std::chrono::seconds(30));
    if (!started || !started->contains("result") || (*started)["result"].value("sharedAppServer", false) != shared) {
      std::fprintf(stderr, "start failed: %s\n", started ? started->dump().c_str() : "no answer");
      return std::string();
    }
    return (*started)["result"]["runId"].get<std::string>();
  };
  auto write = [&](const std::string& run_id, const std::string& data) {
    connection->send_request("agentChat/write", {{"runId", run_id}, {"data", data}});
  };
  // Every line of the flood is one agentChat/event; nothing when they stop.
  auto flood = [&](const std::string& run_id) -> std::optional<double> {
    auto start = Clock::now();
    write(run_id, request_line(1, "fixture/flood", {{"count", kLines}, {"size", kLineSize}}));
    size_t seen = 0;
    if (!frames->read_until([&](std::string_view frame) {
          if (frame.find("\"bench/line\"") != std::string_view::npos) ++seen;
          return seen < kLines;
        })) {
      // The daemon drops a client that falls too far behind (a loaded machine).
      std::fprintf(stderr, "the connection ended after %zu events\n", seen);
      return std::nullopt;
    }
    const double seconds = seconds_since(start);
    frames->read_until([&](std::string_view frame) { return frame.find(answer_marker(1)) == std::string_view::npos; });
    return seconds;
  };

  // 1. The flood through the multiplexer, on a new connection and run when
  //    the daemon dropped the last one.
  constexpr int kFloodAttempts = 3;
  std::string run_id;
  std::optional<double> shared_seconds;
  for (int attempt = 1; attempt <= kFloodAttempts && !shared_seconds; ++attempt) {
    if (attempt > 1) {
      std::fprintf(stderr, "again on a new connection (%d of %d)\n", attempt, kFloodAttempts);
      connect();
      connection->call("agentChat/release", {{"runId", run_id}});
    }
    run_id = start_run(true);
    if (run_id.empty()) {
      std::fprintf(stderr, "shared start failed\n");
      return 1;
    }
    shared_seconds = flood(run_id);
  }
  if (!shared_seconds) {
    std::fprintf(stderr, "events stopped arriving\n");
    return 1;
  }
  const double daemon_seconds = *shared_seconds;

  // 2. Round trips: the write goes out, the answer comes back as an event.
  std::vector<double> daemon_us;
  for (int i = 0; i < kRoundTrips; ++i) {
    const int id = 100 + i;
    auto t = Clock::now();
    write(run_id, request_line(id, "fixture/pid"));
    if (!frames->read_until([&](std::string_view frame) {
          return frame.find("agentChat/event") == std::string_view::npos ||
                 frame.find(answer_marker(id)) == std::string_view::npos;
        })) {
      return 1;
    }
    daemon_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }
  connection->call("agentChat/release", {{"runId", run_id}});

  // For scale: the same flood from the stand-in as a direct provider.
  const std::string direct_id = start_run(false);
  // A client that falls behind may be dropped as a slow consumer; that only
  // loses the comparison.
  std::optional<double> direct_seconds;
  if (!direct_id.empty()) direct_seconds = flood(direct_id);

  std::printf("flood: %zu notifications of about 1 KiB\n", kLines);
  std::printf("  stand-in -> mux -> agentChat/event  %.0f lines/s (%.2f s)\n", kLines / daemon_seconds, daemon_seconds);
  std::printf("  stand-in over a plain pipe          %.0f lines/s (%.2f s)\n", kLines / pipe.flood_seconds,
              pipe.flood_seconds);
  std::printf("  ratio daemon/pipe                   %.0f%% (target >= 50%%)\n",
              100.0 * pipe.flood_seconds / daemon_seconds);
  if (direct_seconds) {
    std::printf("  the same as a direct provider       %.0f lines/s (%.2f s)\n", kLines / *direct_seconds,
                *direct_seconds);
    std::printf("  ratio shared/direct                 %.0f%%\n", 100.0 * *direct_seconds / daemon_seconds);
  }
  const double daemon_median = median(daemon_us), pipe_median = median(pipe.round_trips_us);
  std::printf("round trip of a Chat request, median of %d\n", kRoundTrips);
  std::printf("  through the daemon   %.0f us\n", daemon_median);
  std::printf("  straight to the pipe %.0f us\n", pipe_median);
  std::printf("  added                %.0f us (target < 1000 us)\n", daemon_median - pipe_median);
  print_in_process();
  return 0;
}
