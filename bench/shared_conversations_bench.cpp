// Shared conversations through a real daemon, each against its floor in the
// same run:
// - cloud.bridge.presentation.put of a 4 MiB checkpoint against writing,
//   syncing and renaming the same bytes beside it (target <= 1.3x);
// - cloud.bridge.sharedState with `cached` over 100 sessions against
//   session/ping on the same connection (target <= 3x and under 1 ms).
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/cloud_api_stand_in.h"
#include "support/test_client.h"
#include "wire/frame.h"
#include "file_timing.h"

using namespace qm;
using bench::median_ms;
using bench::write_fsync_rename;

namespace {

const std::string kWorkspace = "0c1f4a52-7a43-4a8e-9a4b-2f7f1b9d0a01";

std::string session_id(unsigned n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-000000000000", n);
  return buf;
}

// One request written and its response frame read without parsing it, on
// the client's socket: the daemon's cost, not the test client's.
void round_trip(int fd, const std::string& request) {
  std::string frame(4, '\0');
  const uint32_t len = static_cast<uint32_t>(request.size());
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((len >> (24 - 8 * i)) & 0xff);
  frame += request;
  for (size_t off = 0; off < frame.size();) {
    const ssize_t n = ::write(fd, frame.data() + off, frame.size() - off);
    if (n <= 0) std::exit(1);
    off += static_cast<size_t>(n);
  }
  auto read_exactly = [&](char* into, size_t want) {
    for (size_t got = 0; got < want;) {
      const ssize_t n = ::read(fd, into + got, want - got);
      if (n <= 0) std::exit(1);
      got += static_cast<size_t>(n);
    }
  };
  unsigned char header[4];
  read_exactly(reinterpret_cast<char*>(header), 4);
  std::string payload((size_t(header[0]) << 24) | (size_t(header[1]) << 16) | (size_t(header[2]) << 8) | header[3], '\0');
  read_exactly(payload.data(), payload.size());
  if (payload.find("\"error\"") != std::string::npos) {
    std::fprintf(stderr, "request failed: %.200s\n", payload.c_str());
    std::exit(1);
  }
}

// A bare socket pair to a reader that only reads each frame into a buffer it
// keeps and answers with one byte: what moving the bytes costs before the
// daemon does anything with them.
class BareReceiver {
 public:
  explicit BareReceiver(size_t payload_size) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) std::exit(1);
    reader_ = std::thread([fd = fds_[1], payload_size] {
      std::string into(payload_size, '\0');
      for (;;) {
        unsigned char header[4];
        for (size_t got = 0; got < 4;) {
          const ssize_t n = ::read(fd, header + got, 4 - got);
          if (n <= 0) return;
          got += static_cast<size_t>(n);
        }
        for (size_t got = 0; got < payload_size;) {
          const ssize_t n = ::read(fd, into.data() + got, payload_size - got);
          if (n <= 0) return;
          got += static_cast<size_t>(n);
        }
        if (::write(fd, "k", 1) != 1) return;
      }
    });
  }
  ~BareReceiver() {
    ::shutdown(fds_[0], SHUT_RDWR);
    reader_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void send(const std::string& payload) {
    char answer;
    if (!write_frame(fds_[0], payload) || ::read(fds_[0], &answer, 1) != 1) std::exit(1);
  }

 private:
  int fds_[2];
  std::thread reader_;
};

template <typename F>
double elapsed_ms(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Json must_call(test::TestClient& client, const std::string& method, const Json& params) {
  auto r = client.call(method, params, std::chrono::seconds(60));
  if (!r || !r->contains("result")) {
    std::fprintf(stderr, "%s failed: %s\n", method.c_str(), r ? r->dump().c_str() : "no response");
    std::exit(1);
  }
  return (*r)["result"];
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  test::TempDir files("qmscb");
  test::CloudApiStandIn api;
  test::TestDaemon daemon({"QUILLMORET_ARTIFACT_OUTBOX_DIR=" + files.path() + "/outbox"});
  if (!daemon.ready()) return 1;
  const std::string root = std::filesystem::canonical(daemon.home()).string() + "/proj";
  std::filesystem::create_directories(root);
  test::TestClient mac = daemon.client("mac-a", ChannelRole::kControl);
  const Json ws = {{"workspace_id", kWorkspace}};
  must_call(mac, "cloud.bridge.register",
            {{"workspace_id", kWorkspace}, {"root", root}, {"token", std::string(32, 'k')}, {"device", "Studio"}});
  const Json host_id = must_call(mac, "cloud.bridge.identity", ws)["host_id"];

  // 100 shared sessions; the first is held by this Mac, its conversation
  // idle (nothing to hand over).
  Json sessions = Json::array();
  for (unsigned i = 0; i < 100; ++i) {
    Json s = {{"id", session_id(i)},
              {"epoch", 1},
              {"native_reference", {{"provider", "codex"}, {"provider_session_id", "p-" + std::to_string(i)}, {"cwd", root}}},
              {"active_client_id", i == 0 ? Json("mac-a") : Json(nullptr)}};
    sessions.push_back(s);
  }
  api.respond_to("ticket", {{"status", 503}});
  api.respond_to("state", {{"status", 200},
                           {"body", Json{{"host_id", host_id}, {"sessions", sessions}, {"registry_revision", 1}}.dump()}});
  must_call(mac, "cloud.bridge.enableRelay",
            {{"workspace_id", kWorkspace},
             {"config", {{"api_origin", api.origin()}, {"runtime_token", "rt_0123456789abcdefghijklmnopqrstuvwxyz"}}}});
  if (must_call(mac, "cloud.bridge.sharedState", {{"workspace_id", kWorkspace}, {"cached", true}}).size() != 100) {
    std::fprintf(stderr, "the registry did not hold 100 sessions\n");
    return 1;
  }

  // A 4 MiB checkpoint, and the same bytes written by hand beside it.
  const Json checkpoint = {{"p", std::string(4u * 1024u * 1024u - 8, 'x')}};
  const std::string bytes = checkpoint.dump();
  const Json put = {{"workspace_id", kWorkspace}, {"session_id", session_id(0)}, {"epoch", 1}, {"presentation", checkpoint}};
  const std::string folder = files.path() + "/outbox/cloud-bridge/" + kWorkspace + "/presentations";
  must_call(mac, "cloud.bridge.presentation.put", put);
  // The request is written once, into one buffer that every round sends
  // again with its id's digits changed in place: neither the client's own
  // serialisation nor its page faults are the daemon's cost.
  const std::string head = R"({"jsonrpc":"2.0","id":)";
  uint64_t next_id = 1000000;  // seven digits for every round
  std::string frame = head + std::to_string(next_id) +
                      R"(,"method":"cloud.bridge.presentation.put","params":)" + put.dump() + "}";
  auto put_once = [&] {
    const std::string id = std::to_string(++next_id);
    frame.replace(head.size(), id.size(), id);
    if (!mac.send_raw(frame)) std::exit(1);
    auto r = mac.wait_response(next_id, std::chrono::seconds(60));
    if (!r || !r->contains("result")) std::exit(1);
  };
  // Rounds alternate the three, so that a machine shared with other work
  // weighs on each alike.
  const int rounds = 40;
  BareReceiver bare(frame.size());
  std::vector<double> puts, floors, bares;
  for (int i = 0; i < rounds; ++i) {
    puts.push_back(elapsed_ms(put_once));
    floors.push_back(elapsed_ms([&] { write_fsync_rename(folder + "/floor.json", bytes); }));
    bares.push_back(elapsed_ms([&] { bare.send(frame); }));
  }
  const double put_ms = median(puts), floor_ms = median(floors), bare_ms = median(bares);
  std::printf("presentation.put of %zu bytes: %.3f ms   write+fsync+rename floor: %.3f ms   ratio %.2fx (target <= 1.3x)\n",
              bytes.size(), put_ms, floor_ms, put_ms / floor_ms);
  std::printf("  the same frame through a bare socket pair: %.3f ms   (bare + floor) / floor %.2fx\n", bare_ms,
              (bare_ms + floor_ms) / floor_ms);
  std::fflush(stdout);

  const std::string state_request =
      Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "cloud.bridge.sharedState"}, {"params", {{"workspace_id", kWorkspace}, {"cached", true}}}}
          .dump();
  const std::string ping_request = Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "session/ping"}, {"params", Json::object()}}.dump();
  const int calls = 1000;
  for (int i = 0; i < 50; ++i) {
    round_trip(mac.fd(), ping_request);
    round_trip(mac.fd(), state_request);
  }
  const double ping_ms = median_ms(calls, [&] { round_trip(mac.fd(), ping_request); });
  const double state_ms = median_ms(calls, [&] { round_trip(mac.fd(), state_request); });
  std::printf("sharedState cached, 100 sessions: %.3f ms   session/ping floor: %.3f ms   ratio %.2fx "
              "(target <= 3x and < 1 ms)\n",
              state_ms, ping_ms, state_ms / ping_ms);
  return 0;
}
