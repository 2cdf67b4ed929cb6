// The daemon's relays end to end: every relay workspace in the registry at
// start-up gets its own WebSocket, channels are reported closed, and the
// curl runs of the relay threads inherit none of the daemon's sockets.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "cloud_bridge/registry.h"
#include "cloud_bridge/relay/identity.h"
#include "support/cloud_api_stand_in.h"
#include "support/relay_stand_in.h"
#include "support/test_client.h"

namespace qm::cloud_bridge {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "rt_0123456789abcdefghijklmnopqrstuvwxyz-ABCD";
const std::vector<std::string> kWorkspaces = {"0c1f4a52-7a43-4a8e-9a4b-2f7f1b9d0a01",
                                              "1c1f4a52-7a43-4a8e-9a4b-2f7f1b9d0a02",
                                              "2c1f4a52-7a43-4a8e-9a4b-2f7f1b9d0a03"};

TEST(RelayDaemon, EachRelayWorkspaceGetsItsOwnWebSocketAtStart) {
  test::TempDir files("qmrelayd");
  test::CloudApiStandIn api;
  test::RelayStandIn relay;

  // Three workspaces with relay settings, sharing one identity so that one
  // ticket answer serves them all.
  const std::string bridge = files.path() + "/outbox/cloud-bridge";
  auto state = new_cloud_bridge_state(bridge);
  std::string host_id;
  for (const std::string& id : kWorkspaces) {
    Workspace w;
    w.id = id;
    w.root = files.path();
    w.relay = Config{api.origin(), kToken};
    state->records.workspaces[id] = w;
    ASSERT_EQ(ensure_bridge_folder(bridge), std::nullopt);
    ASSERT_EQ(ensure_bridge_folder(workspace_folder(bridge, id)), std::nullopt);
    std::ofstream(workspace_folder(bridge, id) + "/relay-private-key") << std::string(32, '\x2a');
    ::chmod((workspace_folder(bridge, id) + "/relay-private-key").c_str(), 0600);
    auto identity = load_relay_identity(bridge, w);
    ASSERT_TRUE(identity.ok()) << identity.error();
    host_id = identity.value().identity["host_id"];
  }
  {
    std::lock_guard<std::mutex> l(state->records_lock);
    ASSERT_EQ(save_registry(*state), std::nullopt);
  }
  api.respond(Json{{"status", 200},
                   {"body", Json{{"relay_url", relay.ws_url()}, {"host_id", host_id}, {"ticket", "tkt-secret-0123"}}.dump()}});

  // A curl that notes what it inherited before it runs the real one.
  const std::string bin = files.path() + "/bin";
  const std::string fds = files.path() + "/fds";
  ::mkdir(bin.c_str(), 0700);
  ::mkdir(fds.c_str(), 0700);
  std::ofstream(bin + "/curl") << "#!/bin/sh\nls -l /proc/$$/fd > \"" << fds << "/$$\" 2>&1\nexec /usr/bin/curl \"$@\"\n";
  ::chmod((bin + "/curl").c_str(), 0700);

  test::TestDaemon daemon({"QUILLMORET_ARTIFACT_OUTBOX_DIR=" + files.path() + "/outbox"},
                          {"/usr/bin/env", "PATH=" + bin + ":/usr/bin:/bin"});
  ASSERT_TRUE(daemon.ready());

  ASSERT_TRUE(relay.wait_count([](const Json& e) { return e["ev"] == "proof" && e["valid"] == true; }, 3, 120s));
  std::set<int> conns;
  for (const Json& e : relay.events()) {
    if (e["ev"] == "upgrade") conns.insert(e["conn"].get<int>());
  }
  EXPECT_EQ(conns.size(), 3u);

  // A channel closed by the relay is reported closed back, and logged.
  const int conn = *conns.begin();
  relay.command(Json{{"op", "send"}, {"conn", conn}, {"type", 3}, {"id", "000000000000000000000000000000ff"}});
  relay.command(Json{{"op", "send"}, {"conn", conn}, {"type", 4}, {"id", "000000000000000000000000000000ff"}});
  auto closed = relay.wait_for([&](const Json& e) { return e["ev"] == "frame" && e["type"] == 4 && e["conn"] == conn; }, 60s);
  ASSERT_TRUE(closed) << daemon.read_log();
  EXPECT_EQ((*closed)["text"], "Cloud connection closed");
  EXPECT_TRUE(test::eventually(
      [&] {
        return daemon.read_log().find("cloud relay channel 00000000-0000-0000-0000-0000000000ff closed: Cloud client "
                                      "closed") != std::string::npos;
      },
      60s));

  // The registry pollers' state calls run while the WebSockets are open.
  ASSERT_TRUE(test::eventually(
      [&] {
        for (const Json& r : api.requests()) {
          if (r["method"] == "GET") return true;
        }
        return false;
      },
      120s));
  size_t listings = 0;
  DIR* dir = ::opendir(fds.c_str());
  ASSERT_NE(dir, nullptr);
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string listing = test::slurp(fds + "/" + entry->d_name);
    ++listings;
    EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("anon_inode:"), std::string::npos) << listing;
  }
  ::closedir(dir);
  EXPECT_GE(listings, 4u);

  const std::string log = daemon.read_log();
  EXPECT_EQ(log.find("tkt-secret-0123"), std::string::npos);
  EXPECT_EQ(log.find(kToken), std::string::npos);
}

}  // namespace
}  // namespace qm::cloud_bridge
