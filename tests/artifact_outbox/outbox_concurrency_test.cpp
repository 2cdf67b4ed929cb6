// Holds, deliveries and reconnections on one outbox from many threads at
// once, on a real folder, with test apps that accept, decline or stay silent.
// Whatever interleaving comes, every surviving item reaches its app exactly
// once, messages to one recipient in the order they were held, and nothing
// is left on disk. Also the workload of the ThreadSanitizer runs.
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "artifact_outbox/delivery.h"
#include "artifact_outbox/outbox.h"
#include "artifact_outbox/store.h"
#include "support/test_client.h"
#include "terminal_control/forwarding.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using namespace artifact_outbox;
using namespace std::chrono_literals;

constexpr int kApps = 3;
constexpr int kHolders = 4;
constexpr int kHoldsEach = 24;

std::string app_name(int n) { return "app-" + std::to_string(n); }
int app_index(const std::string& client) { return client.back() - '0'; }
bool declined_tag(int tag) { return tag % 9 == 0; }

// The apps: the sink hands forwarded requests to them, their own thread
// answers through the pending table as a connection would.
class TestApps {
 public:
  TestApps() {
    for (auto& c : connected) c = true;
    sink = [this](const std::string& client, const Json& params) -> size_t {
      if (!connected[app_index(client)]) return 0;
      {
        std::lock_guard<std::mutex> guard(lock_);
        inbox_.emplace_back(client, params);
      }
      cv_.notify_one();
      return 1;
    };
    thread_ = std::thread([this] { answer_loop(); });
  }
  ~TestApps() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  terminal_control::ControlRoute route() { return {pending, sink_lock, sink}; }

  // Tags the apps accepted, per app, in the order they took them.
  std::map<std::string, std::vector<int>> accepted() {
    std::lock_guard<std::mutex> guard(lock_);
    return accepted_;
  }

  std::array<std::atomic<bool>, kApps> connected;
  std::atomic<bool> sometimes_silent{true};
  PendingReplyTable pending;
  std::mutex sink_lock;
  std::optional<NotificationSink> sink;

 private:
  void answer_loop() {
    uint64_t seen = 0;
    for (;;) {
      std::pair<std::string, Json> item;
      {
        std::unique_lock<std::mutex> guard(lock_);
        cv_.wait(guard, [&] { return stopping_ || !inbox_.empty(); });
        if (stopping_) return;
        item = std::move(inbox_.front());
        inbox_.pop_front();
      }
      const auto& [client, params] = item;
      if (sometimes_silent && ++seen % 5 == 0) continue;  // the app never answers this one
      const int tag = params["params"]["tag"];
      Json answer = {{"request_id", params["request_id"]}, {"ok", !declined_tag(tag)}};
      if (declined_tag(tag)) answer["error"] = {{"code", 7}, {"message", "Declined"}};
      const RpcResult taken = terminal_control::complete_terminal_control(pending, client, answer);
      if (taken.ok() && !declined_tag(tag)) {
        std::lock_guard<std::mutex> guard(lock_);
        accepted_[client].push_back(tag);
      }
    }
  }

  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, Json>> inbox_;
  std::map<std::string, std::vector<int>> accepted_;
  bool stopping_ = false;
  std::thread thread_;
};

struct Hold {
  int tag;
  std::string client;
  std::string key;
  bool message;
  bool queued;
};

TEST(OutboxConcurrency, HoldsDeliveriesAndReconnectionsAtOnceLoseAndRepeatNothing) {
  TempDir dir("qmoc");
  auto outbox = new_artifact_outbox(dir.file("outbox"));
  TestApps apps;
  set_outbox_connected_test(*outbox, [&apps](const std::string& client) { return apps.connected[app_index(client)].load(); });

  std::atomic<bool> delivering{true};
  std::atomic<std::chrono::milliseconds::rep> wait_ms{150};  // short while apps may be silent
  std::thread delivery([&] {
    while (delivering) {
      const auto sleep = run_outbox_delivery_pass(*outbox, apps.route(), std::chrono::milliseconds(wait_ms.load()));
      wait_for_outbox_wake(*outbox, std::min<std::chrono::steady_clock::duration>(sleep, 20ms));
    }
  });

  std::atomic<bool> reconnecting{true};
  std::thread reconnections([&] {
    for (int round = 0; reconnecting; ++round) {
      const int app = round % kApps;
      apps.connected[app] = false;
      std::this_thread::sleep_for(2ms);
      apps.connected[app] = true;
      note_outbox_client_connected(*outbox, app_name(app), 3ms);
      if (round % 10 == 0) {
        set_outbox_connected_test(*outbox, [&apps](const std::string& c) { return apps.connected[app_index(c)].load(); });
      }
    }
  });

  // Each holder owns its keys: messages to a recipient of its own, and two
  // publish paths it keeps replacing.
  std::vector<std::vector<Hold>> holds(kHolders);
  std::vector<std::thread> holders;
  for (int h = 0; h < kHolders; ++h) {
    holders.emplace_back([&, h] {
      const std::string client = app_name(h % kApps);
      for (int i = 0; i < kHoldsEach; ++i) {
        const int tag = h * 1000 + i;
        const bool message = i % 2 == 0;
        Json envelope = message
            ? Json{{"action", "coordination"}, {"method", "agent.message"}, {"worktree_path", "/w"},
                   {"params", {{"message_id", "m" + std::to_string(tag)}, {"to", "peer-" + std::to_string(h)},
                               {"tag", tag}}}}
            : Json{{"action", "coordination"}, {"method", "artifact.publish"}, {"worktree_path", "/w"},
                   {"params", {{"path", "h" + std::to_string(h) + "-p" + std::to_string(i % 4)}, {"tag", tag}}}};
        envelope["request_id"] = "caller-" + std::to_string(tag);
        // What the router asks first for such a request.
        holds_order_group(*outbox, outbox_dedupe_key(client, envelope));
        const RpcResult r = hold_request_in_outbox(*outbox, client, envelope, terminal_control::owner_offline_error());
        holds[h].push_back({tag, client, outbox_record_key(client, envelope), message, r.ok()});
      }
    });
  }
  for (auto& t : holders) t.join();
  reconnecting = false;
  reconnections.join();

  // Everyone back for good, nobody silent: the outbox drains.
  apps.sometimes_silent = false;
  wait_ms = 30000;
  for (int app = 0; app < kApps; ++app) apps.connected[app] = true;
  const bool drained = eventually([&] {
    wake_outbox_delivery(*outbox);
    std::lock_guard<std::mutex> guard(outbox->held_lock);
    return outbox->held && outbox->held->empty();
  }, 120s);
  delivering = false;
  wake_outbox_delivery(*outbox);
  delivery.join();
  ASSERT_TRUE(drained);

  const auto accepted = apps.accepted();
  std::map<int, int> times_accepted;
  for (const auto& [client, tags] : accepted) {
    for (int tag : tags) ++times_accepted[tag];
  }
  auto times = [&](int tag) { return times_accepted.count(tag) ? times_accepted.at(tag) : 0; };
  size_t queued = 0;
  for (int h = 0; h < kHolders; ++h) {
    // The last queued hold of each key survives every replacement.
    std::map<std::string, int> survivor;
    std::vector<int> messages;
    for (const Hold& hold : holds[h]) {
      if (!hold.queued) {
        EXPECT_EQ(times(hold.tag), 0) << "a refused hold reached its app: " << hold.tag;
        continue;
      }
      ++queued;
      survivor[hold.key] = hold.tag;
      if (hold.message) messages.push_back(hold.tag);
    }
    for (const auto& [key, tag] : survivor) {
      EXPECT_EQ(times(tag), declined_tag(tag) ? 0 : 1) << key << " tag " << tag;
    }
    // Messages to one recipient keep their order.
    std::vector<int> arrived;
    for (int tag : accepted.count(app_name(h % kApps)) ? accepted.at(app_name(h % kApps)) : std::vector<int>{}) {
      if (tag / 1000 == h && std::find(messages.begin(), messages.end(), tag) != messages.end()) arrived.push_back(tag);
    }
    EXPECT_TRUE(std::is_sorted(arrived.begin(), arrived.end())) << "holder " << h;
  }
  for (const auto& [tag, n] : times_accepted) EXPECT_EQ(n, 1) << "tag " << tag;
  EXPECT_GT(queued, 0u);
  EXPECT_TRUE(fs::is_empty(dir.file("outbox")));
}

}  // namespace
}  // namespace qm::test
