// agentSession/history over a 64 MiB transcript in 4 MiB windows against
// coreutils `base64 -w 0` over the same file, in one run; prints the ratios.
// Measured three ways: the handler alone; its answer as the client gets it,
// framed (the router, the response frame, the outbound queue and the sink
// writer's write, here to /dev/null as base64's output is); and the same
// through a socket to a client that reads each frame before it asks for the
// next window. Then how
// long agentSession/stopTerminalFrontend and startTerminalFrontend hold the
// chat lock (each holds it for its whole call) for the stand-in agent on a
// real terminal.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "dispatch/method_families.h"
#include "dispatch/router.h"
#include "dispatch/server_state.h"
#include "main/outbound_queue.h"
#include "wire/frame.h"
#include "file_timing.h"
#include "program_timing.h"
#include "support/test_client.h"

namespace {

using namespace qm;

constexpr const char* kTerminal = "0d6b0b52-3333-4c6d-8e7f-901a2b3c4d5e";
constexpr const char* kLaunch = "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e";
constexpr const char* kSession = "0199a8f2-1c3d-7e4f-8a9b-0c1d2e3f4a5b";
// A sweep of the 64 MiB transcript takes 64 / 4 = 16 requests of this size.
constexpr uint64_t kWindow = 4 * 1024 * 1024;

// Runs a method's handler on the calling thread with no frame, queue or socket, which gives the
// bare handler cost and also drives the terminal methods further down. The state is borrowed and
// must outlive the object.
class Caller {
 public:
  explicit Caller(ServerState& state) : state_(state) {}
  // The row found for the method is used without a check, so the name must be one in the method
  // table. The client id is the one history_against_base64 writes into its binding as the owner.
  RpcResult call(const std::string& method, const Json& params) {
    RpcRequest request{"2.0", 1, method, params};
    ClientContext context{"client-a", std::chrono::system_clock::now(), ChannelRole::kControl};
    RequestContext ctx{request, state_, tokens_, context, 1};
    return run_method_handler(find_method_row(method)->handler, ctx);
  }

 private:
  ServerState& state_;
  SessionTokenRegistry tokens_;
};

// Transcript-like lines: JSON records with text of mixed letters.
void write_transcript(const std::string& path, size_t bytes) {
  // A fixed seed makes the same text in each run, so results of different runs compare the same
  // bytes.
  std::mt19937 random(7);
  const std::string letters = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,";
  std::string text;
  text.reserve(bytes + 1024);
  while (text.size() < bytes) {
    std::string words(400, ' ');
    for (char& c : words) c = letters[random() % letters.size()];
    text += Json{{"type", "assistant"}, {"sessionId", kSession}, {"message", {{"content", words}}}}.dump() + "\n";
  }
  // The loop stops at or past the wanted size, and this cuts the text back to it, mostly in the
  // middle of the last record. The file is then exactly `bytes` long and divides into whole
  // windows.
  text.resize(bytes);
  std::ofstream(path, std::ios::binary) << text;
}

// The three ids must match the binding in the state, which history_against_base64 stores under
// kTerminal.
Json window_params(uint64_t offset) {
  return {{"terminalId", kTerminal}, {"launchId", kLaunch}, {"providerSessionId", kSession}, {"offset", offset},
          {"maxBytes", kWindow}};
}

// Being noreturn, it lets callers use a result right after the check that calls it, with no
// further branch.
[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::exit(1);
}

// Bytes read per second by the handler alone, sweeping the file window by window.
double handler_throughput(Caller& caller, uint64_t size, int rounds) {
  // The median keeps one slow sweep from moving the result. Milliseconds become seconds in the
  // division below: 64 MiB in 32 ms is 64 / 0.032 = 2000 MiB/s.
  const double ms = bench::median_ms(rounds, [&] {
    for (uint64_t offset = 0; offset < size; offset += kWindow) {
      auto r = caller.call("agentSession/history", window_params(offset));
      if (!r.ok()) fail("history failed: " + r.error().data.value_or(""));
    }
  });
  return static_cast<double>(size) / (ms / 1000);
}

// The connection's road: requests dispatched as the connection thread does,
// answers queued and written by a sink writer thread to a socket, read by
// the client side here into one buffer it keeps.
class AnsweredRoad {
 public:
  // The queue is shared because the writer thread and this object both use it. The thread is
  // started last, when the queue and both socket ends exist.
  explicit AnsweredRoad(ServerState& state) : state_(state), queue_(std::make_shared<OutboundQueue>()) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair failed");
    client_fd_ = fds[0];
    writer_ = std::thread(run_sink_writer, "client-a", queue_, 1, fds[1]);
  }
  // Closing the queue lets the writer finish, so the join can return; the client's end is closed
  // only after that. Destroying a thread that is still joinable would end the process.
  ~AnsweredRoad() {
    queue_->close();
    writer_.join();
    ::close(client_fd_);
  }

  // One window's frame payload as the client read it.
  std::string_view call(uint64_t offset) {
    RpcRequest request{"2.0", ++id_, "agentSession/history", window_params(offset)};
    ClientContext client{"client-a", std::chrono::system_clock::now(), ChannelRole::kControl};
    auto response = handle_rpc_request(request, state_, tokens_, client, 1);
    // The response is moved into the queue, and the writer thread takes it from there. The reads
    // below block until its bytes come through the socket, so one request is under way at a time.
    if (!response || !enqueue_rpc_response(*queue_, std::move(*response), request.method)) fail("enqueue failed");
    unsigned char header[4];
    read_full(reinterpret_cast<char*>(header), 4);
    // The frame starts with its payload length in four bytes, highest first: 00 40 00 10 is 4 *
    // 1024 * 1024 + 16 = 4194320.
    const size_t length = (size_t(header[0]) << 24) | (size_t(header[1]) << 16) | (size_t(header[2]) << 8) | header[3];
    // The buffer grows but never shrinks, so later windows need no new memory. It can be longer
    // than the current answer, which is why the view below is built with `length` and not the
    // buffer's size.
    if (payload_.size() < length) payload_.resize(length);
    read_full(payload_.data(), length);
    // The view points into payload_ and holds until the next call, which overwrites or moves the
    // buffer.
    return std::string_view(payload_.data(), length);
  }

 private:
  // A stream socket may hand over fewer bytes than asked for, so this reads on until `count` have
  // come. End of stream and a read error both end the program.
  void read_full(char* at, size_t count) {
    while (count > 0) {
      const ssize_t n = ::read(client_fd_, at, count);
      if (n <= 0) fail("the answer stopped");
      at += n;
      count -= static_cast<size_t>(n);
    }
  }

  ServerState& state_;
  SessionTokenRegistry tokens_;
  std::shared_ptr<OutboundQueue> queue_;
  std::thread writer_;
  int client_fd_ = -1;
  uint64_t id_ = 0;
  std::string payload_;
};

// The framed road without the socket: dispatched, queued and written with
// the sink writer's own step to /dev/null.
class FramedRoad {
 public:
  explicit FramedRoad(ServerState& state) : state_(state), null_fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~FramedRoad() { ::close(null_fd_); }

  // Everything happens on the calling thread: the answer is queued, taken out again and written
  // before the call returns, so the time has no thread switch or socket copy in it. Returns the
  // payload size for the caller to check.
  size_t call(uint64_t offset) {
    RpcRequest request{"2.0", ++id_, "agentSession/history", window_params(offset)};
    ClientContext client{"client-a", std::chrono::system_clock::now(), ChannelRole::kControl};
    auto response = handle_rpc_request(request, state_, tokens_, client, 1);
    if (!response || !enqueue_rpc_response(queue_, std::move(*response), request.method)) fail("enqueue failed");
    // The queue was just given an answer and no other thread uses it, so finding no frame here is
    // an error and not a reason to wait.
    auto frame = queue_.try_next_frame();
    if (!frame) fail("no frame");
    const size_t size = frame->payload_size();
    IoError error;
    if (!write_outbound_frame(null_fd_, *frame, &error)) fail("write failed: " + error.text);
    return size;
  }

 private:
  ServerState& state_;
  SessionTokenRegistry tokens_;
  OutboundQueue queue_;
  int null_fd_;
  uint64_t id_ = 0;
};

double framed_throughput(FramedRoad& road, uint64_t size, int rounds) {
  const double ms = bench::median_ms(rounds, [&] {
    for (uint64_t offset = 0; offset < size; offset += kWindow) {
      // The frame carries the window as base64, so its payload cannot be shorter than that text: 4
      // MiB become 4 * 1398102 = 5592408 characters. A short error answer fails this test without
      // any parsing in the timed loop. The min covers a last window that is cut off by the end of
      // the file.
      if (road.call(offset) < base64_encoded_size(std::min(kWindow, size - offset))) fail("history failed");
    }
  });
  return static_cast<double>(size) / (ms / 1000);
}

// The answers of one sweep carry the file, window by window.
void check_answers(AnsweredRoad& road, const std::string& path, uint64_t size) {
  // The whole file is held in memory as the reference, outside any timed section.
  std::ifstream in(path, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (uint64_t offset = 0; offset < size; offset += kWindow) {
    auto answer = parse_json_strict(road.call(offset));
    if (!answer || !answer->contains("result")) fail("the answer is not a result");
    const Json& result = (*answer)["result"];
    auto bytes = decode_base64(result["data"].get<std::string>());
    // substr stops at the end of the file as the handler's window must. The expected next offset
    // is capped in the same way: from 60 MiB the next is 64 MiB, which is the size and ends the
    // sweep.
    if (!bytes || *bytes != file.substr(offset, kWindow) || result["nextOffset"] != std::min(size, offset + kWindow)) {
      fail("the answer does not carry the window");
    }
  }
}

// Bytes per second that reach the client, window by window.
double answered_throughput(AnsweredRoad& road, uint64_t size, int rounds) {
  // Only the presence of a result is tested here, so the client's cost is mainly that of reading.
  // The contents are compared once by check_answers, before this is timed.
  const double ms = bench::median_ms(rounds, [&] {
    for (uint64_t offset = 0; offset < size; offset += kWindow) {
      if (road.call(offset).find("\"result\"") == std::string_view::npos) fail("history failed");
    }
  });
  return static_cast<double>(size) / (ms / 1000);
}

void history_against_base64(const std::string& folder) {
  const std::string root = folder + "/projects";
  ::mkdir(root.c_str(), 0700);
  const std::string path = root + "/transcript.jsonl";
  const uint64_t size = 64ull * 1024 * 1024;
  write_transcript(path, size);

  // The binding is put into the state directly, so this part needs no terminal and no agent
  // process. Its path and root name the transcript written above.
  auto state = new_server_state();
  agent_session::SessionBinding b;
  b.owner_client_id = "client-a";
  b.terminal_id = kTerminal;
  b.launch_id = kLaunch;
  b.provider = "claude";
  b.provider_session_id = kSession;
  b.history_path = path;
  b.history_root_path = root;
  state->agents->bindings.emplace(kTerminal, b);
  Caller caller(*state);
  handler_throughput(caller, size, 1);  // page cache warm
  const double handler = handler_throughput(caller, size, 7);
  double framed = 0, answered = 0;
  {
    // The block ends the writer thread and closes the socket before the framed measurement starts,
    // so the two do not run side by side. The check also serves as the untimed first sweep over
    // this road.
    AnsweredRoad road(*state);
    check_answers(road, path, size);
    answered = answered_throughput(road, size, 7);
  }
  {
    FramedRoad road(*state);
    // One sweep whose result is dropped, so that the seven measured ones do not include first use
    // of this road's queue and memory.
    framed_throughput(road, size, 1);
    framed = framed_throughput(road, size, 7);
  }
  // The path is passed as the shell's $0 and not pasted into the script, so its characters need no
  // quoting. The time includes starting sh and base64, and it is in microseconds, hence the
  // division by 1e6.
  const double base64_us =
      bench::median_run_us({"/bin/sh", "-c", "base64 -w 0 \"$0\" > /dev/null", path}, {}, 7);
  const double base64 = static_cast<double>(size) / (base64_us / 1e6);
  const double mib = 1024.0 * 1024.0;
  std::printf("history 64 MiB in 4 MiB windows: handler %.0f MiB/s; framed answers %.0f MiB/s; the same read by a "
              "client through a socket %.0f MiB/s; base64 -w 0: %.0f MiB/s\n",
              handler / mib, framed / mib, answered / mib, base64 / mib);
  std::printf("ratio history/base64: handler %.2f, framed answers %.2f (target >= 1), through a socket %.2f\n",
              handler / base64, framed / base64, answered / base64);
}

std::string stand_in() { return std::string(QM_SOURCE_DIR) + "/tests/fixtures/agent_session_stand_ins/codex"; }

void frontend_hold_times(const std::string& folder) {
  const std::string work = folder + "/work";
  const std::string sessions = folder + "/.codex/sessions";
  ::mkdir(work.c_str(), 0700);
  ::mkdir((folder + "/.codex").c_str(), 0700);
  ::mkdir(sessions.c_str(), 0700);
  const std::string rollout = sessions + "/rollout.jsonl";
  // The session id and folder in this first record are the same ones the registration below gives.
  std::ofstream(rollout) << Json{{"type", "session_meta"}, {"payload", {{"id", kSession}, {"cwd", work}}}}.dump()
                         << "\n";
  auto state = new_server_state();
  Caller caller(*state);
  auto created = caller.call("terminal/create", {{"cwd", work}});
  if (!created.ok()) return (void)std::printf("terminal/create failed\n");
  const std::string terminal = created.value()["terminalId"];
  // The newline at the end makes the terminal's shell run the command. terminal/write takes its
  // data as base64, so the line is encoded before it is sent.
  const std::string line = stand_in() + " --hold " + rollout + "\n";
  caller.call("terminal/write", {{"terminalId", terminal}, {"data", encode_base64(line)}});
  const Json registration = {{"terminalId", terminal}, {"launchId", kLaunch}, {"provider", "codex"},
                             {"providerSessionId", kSession}, {"cwd", work}, {"historyPath", rollout},
                             {"historyRootPath", sessions}};
  // The shell needs time to start the program, so the registration is repeated until the
  // terminal's process is named codex. An accepted answer with another name still counts as too
  // early, and the wait ends after 30 seconds.
  const bool registered = test::eventually(
      [&] {
        auto r = caller.call("agentSession/register", registration);
        return r.ok() && r.value()["terminalProcessName"] == "codex";
      },
      std::chrono::seconds(30));
  if (!registered) return (void)std::printf("the stand-in agent did not start\n");
  const Json ids = {{"terminalId", terminal}, {"launchId", kLaunch}, {"providerSessionId", kSession}};
  // The stop takes the same ids as the start, plus the command line with which the session is to
  // be resumed.
  Json stop = ids;
  stop["resumeCommand"] = {stand_in(), "--hold", rollout, "resume", kSession};
  std::vector<double> stops, starts;
  int confirmed = 0;
  for (int round = 0; round < 5; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    auto stopped = caller.call("agentSession/stopTerminalFrontend", stop);
    // This moment ends the stop and begins the start, so whatever the start waits for counts as
    // the start's time.
    auto t1 = std::chrono::steady_clock::now();
    if (!stopped.ok()) return (void)std::printf("stop failed: %s\n", stopped.error().data.value_or("").c_str());
    // The shell takes its foreground back on its own; the start waits for it.
    auto started = caller.call("agentSession/startTerminalFrontend", ids);
    auto t2 = std::chrono::steady_clock::now();
    if (!started.ok()) return (void)std::printf("start failed: %s\n", started.error().data.value_or("").c_str());
    // A start that does not yet report the terminal frontend is followed by a discover call before
    // the next stop. t2 is already taken, so that call is not part of either time.
    if (started.value()["frontend"] == "terminal") ++confirmed;
    else caller.call("agentSession/discover", {{"terminalId", terminal}, {"launchId", kLaunch}, {"provider", "codex"},
                                               {"cwd", work}, {"historyRootPath", sessions}});
    stops.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    starts.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  // A failure returns early, so both lists hold exactly five values here. Once sorted, index 2 is
  // the median and index 4 the maximum.
  std::sort(stops.begin(), stops.end());
  std::sort(starts.begin(), starts.end());
  std::printf("chat lock held by stopTerminalFrontend: median %.0f ms (max %.0f); by startTerminalFrontend: "
              "median %.0f ms (max %.0f), %d of 5 confirmed in the call\n",
              stops[2], stops[4], starts[2], starts[4], confirmed);
  caller.call("terminal/close", {{"terminalId", terminal}});
}

}  // namespace

int main() {
  test::TempDir dir;
  // realpath needs room for the longest path the system allows, which is 4096 bytes on Linux.
  char buffer[4096];
  // Symbolic links are resolved once here, so HOME and the paths built from this folder have one
  // spelling when they are compared.
  const std::string folder = ::realpath(dir.path().c_str(), buffer);
  ::setenv("HOME", folder.c_str(), 1);
  ::unsetenv("QUILLMORET_DAEMON_SOCKET_PATH");
  history_against_base64(folder);
  frontend_hold_times(folder);
  return 0;
}
