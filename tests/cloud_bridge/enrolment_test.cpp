/*
 * Checks how relay settings and mirror registrations change the records held by a bridge state.
 * Each test opens a state over a fresh temporary folder, puts a Workspace straight into
 * records.workspaces, calls the function under test and reads the same map back. Both functions
 * return an empty optional on success and an error text otherwise, so ASSERT_FALSE means the call
 * worked. Steps inside a test build on what the earlier ones left behind, so their order matters.
 */
#include "cloud_bridge/enrolment.h"

#include <gtest/gtest.h>

#include "support/test_client.h"

namespace qm::cloud_bridge {
namespace {

const std::string kW1 = "0c1f4a52-7a43-4a8e-9a4b-2f7f1b9d0a01";

// All three active fields are filled in so that clearing them on retirement is visible, and epoch
// 4 tells this session from an older one with the same id.
Session attached(const std::string& id) {
  Session s;
  s.id = id;
  s.epoch = 4;
  s.active_client_id = "mac-a";
  s.active_user_id = "user-1";
  s.active_device_id = "device-1";
  return s;
}

TEST(RelaySettings, NewOrChangedSettingsRetireEverySharedSession) {
  test::TempDir tmp("qmenr");
  auto state = new_cloud_bridge_state(tmp.path() + "/cloud-bridge");
  Workspace w;
  w.id = kW1;
  w.root = "/r";
  w.sessions["s1"] = attached("s1");
  // Same id as the live session but epoch 1, so an epoch of 4 found later can only have come from
  // the live one.
  w.retired_sessions["s1"] = Session{"s1", Json("old"), 1, std::nullopt, std::nullopt, std::nullopt};
  w.registry_revision = 5;
  state->records.workspaces[kW1] = w;
  const Config first{"https://cloud.example", std::string(32, 'a')};

  ASSERT_FALSE(store_relay_settings(*state, kW1, first));
  const Workspace& stored = state->records.workspaces.at(kW1);
  EXPECT_TRUE(stored.sessions.empty());
  ASSERT_EQ(stored.retired_sessions.count("s1"), 1u);
  const Session& retired = stored.retired_sessions.at("s1");
  EXPECT_EQ(retired.epoch, 4u);  // the live session replaced the older retired one
  EXPECT_FALSE(retired.active_client_id || retired.active_user_id || retired.active_device_id);
  EXPECT_EQ(stored.registry_revision, 0u);
  // Read back from disk: the settings must have been saved, not merely changed in memory.
  EXPECT_EQ(load_bridge_records(state->bridge_dir).workspaces.at(kW1).relay->runtime_token, first.runtime_token);

  // The same settings again change nothing.
  state->records.workspaces.at(kW1).sessions["s2"] = attached("s2");
  // A value other than zero, so that an unwanted reset would show.
  state->records.workspaces.at(kW1).registry_revision = 7;
  ASSERT_FALSE(store_relay_settings(*state, kW1, first));
  EXPECT_EQ(state->records.workspaces.at(kW1).sessions.count("s2"), 1u);
  EXPECT_EQ(state->records.workspaces.at(kW1).registry_revision, 7u);

  // A changed token retires them again.
  ASSERT_FALSE(store_relay_settings(*state, kW1, Config{first.api_origin, std::string(32, 'b')}));
  EXPECT_TRUE(state->records.workspaces.at(kW1).sessions.empty());
  EXPECT_EQ(state->records.workspaces.at(kW1).retired_sessions.count("s2"), 1u);
  EXPECT_EQ(state->records.workspaces.at(kW1).registry_revision, 0u);

  EXPECT_EQ(store_relay_settings(*state, "5d0e3b1c-2f0a-4c6e-8d7b-9a1b2c3d4e05", first).value_or(""),
            "Unknown workspace");
}

TEST(MirrorRegistration, AnOwnerlessWorkspaceWithoutRelayTakesTheCaller) {
  test::TempDir tmp("qmenr");
  auto state = new_cloud_bridge_state(tmp.path() + "/cloud-bridge");
  const std::string kW2 = "5d0e3b1c-2f0a-4c6e-8d7b-9a1b2c3d4e05";
  // Both workspaces start without an owner; only kW2 has a relay.
  for (const auto& [id, relay] : {std::pair{kW1, false}, std::pair{kW2, true}}) {
    Workspace w;
    w.id = id;
    w.root = "/srv/a";
    if (relay) w.relay = Config{"https://cloud.example", std::string(32, 'a')};
    state->records.workspaces[id] = w;
  }
  MirrorRegistration r{kW1, "/srv//a/", "mac-b", "Laptop", std::string(32, 't'), true, false};
  ASSERT_FALSE(register_mirror(*state, r));  // the same root, spelled differently
  EXPECT_EQ(state->records.workspaces.at(kW1).owner_client_id, "mac-b");
  r.workspace_id = kW2;
  ASSERT_FALSE(register_mirror(*state, r));
  // With a relay configured the mirror is still added, but the owner stays empty.
  EXPECT_EQ(state->records.workspaces.at(kW2).owner_client_id, "");
  EXPECT_TRUE(state->records.workspaces.at(kW2).mirrors.at("mac-b").automatic);
  // Only the root differs from the accepted call, so the refusal rests on the root alone.
  r.root = "/srv/b";
  EXPECT_EQ(register_mirror(*state, r).value_or(""), "Workspace root changed; reconnect with a new identity");
}

}  // namespace
}  // namespace qm::cloud_bridge
