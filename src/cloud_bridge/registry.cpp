#include "cloud_bridge/registry.h"

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/paths.h"

namespace qm::cloud_bridge {
namespace {

// Thrown inside the parser only; any fault makes the whole file unusable.
struct BadRecords {};

const Json& member(const Json& object, const char* key, bool required) {
  static const Json kNull;
  auto it = object.find(key);
  if (it == object.end()) {
    if (required) throw BadRecords{};
    return kNull;
  }
  return *it;
}

const Json& require_object(const Json& v) {
  if (!v.is_object()) throw BadRecords{};
  return v;
}

std::string required_string(const Json& object, const char* key) {
  const Json& v = member(object, key, true);
  if (!v.is_string()) throw BadRecords{};
  return v.get<std::string>();
}

// Absent and null read as none; any other non-text is a fault.
std::optional<std::string> nullable_string(const Json& object, const char* key) {
  const Json& v = member(object, key, false);
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw BadRecords{};
  return v.get<std::string>();
}

bool required_bool(const Json& object, const char* key) {
  const Json& v = member(object, key, true);
  if (!v.is_boolean()) throw BadRecords{};
  return v.get<bool>();
}

uint64_t read_u64(const Json& v) {
  if (!v.is_number_unsigned()) throw BadRecords{};
  return v.get<uint64_t>();
}

uint64_t optional_u64(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  return read_u64(*it);
}

Mirror read_mirror(const Json& v) {
  require_object(v);
  Mirror m;
  m.client_id = required_string(v, "client_id");
  m.device = required_string(v, "device");
  m.token = required_string(v, "token");
  m.automatic = required_bool(v, "automatic");
  m.commands = required_bool(v, "commands");
  m.acknowledged = nullable_string(v, "acknowledged");
  m.acknowledged_epoch = nullable_string(v, "acknowledged_epoch");
  m.acknowledged_revision = optional_u64(v, "acknowledged_revision");
  m.requested = nullable_string(v, "requested");
  m.acknowledged_status = nullable_string(v, "acknowledged_status");
  m.conflict_count = optional_u64(v, "conflict_count");
  return m;
}

Session read_session(const Json& v) {
  require_object(v);
  Session s;
  s.id = required_string(v, "id");
  s.native_reference = member(v, "native_reference", true);
  s.epoch = read_u64(member(v, "epoch", true));
  s.active_client_id = nullable_string(v, "active_client_id");
  s.active_user_id = nullable_string(v, "active_user_id");
  s.active_device_id = nullable_string(v, "active_device_id");
  return s;
}

std::optional<Config> read_relay(const Json& object) {
  const Json& v = member(object, "relay", false);
  if (v.is_null()) return std::nullopt;
  require_object(v);
  return Config{required_string(v, "api_origin"), required_string(v, "runtime_token")};
}

template <class T, class ReadOne>
std::map<std::string, T> read_keyed(const Json& v, ReadOne read_one) {
  require_object(v);
  std::map<std::string, T> out;
  for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = read_one(it.value());
  return out;
}

template <class T, class ReadOne>
std::map<std::string, T> optional_keyed(const Json& object, const char* key, ReadOne read_one) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  return read_keyed<T>(*it, read_one);
}

Workspace read_workspace(const Json& v) {
  require_object(v);
  Workspace w;
  w.id = required_string(v, "id");
  w.root = required_string(v, "root");
  w.mirrors = read_keyed<Mirror>(member(v, "mirrors", true), read_mirror);
  w.latest = nullable_string(v, "latest");
  auto owner = v.find("owner_client_id");
  if (owner != v.end()) {
    if (!owner->is_string()) throw BadRecords{};
    w.owner_client_id = owner->get<std::string>();
  }
  w.relay = read_relay(v);
  w.sessions = optional_keyed<Session>(v, "sessions", read_session);
  w.retired_sessions = optional_keyed<Session>(v, "retired_sessions", read_session);
  w.registry_revision = optional_u64(v, "registry_revision");
  return w;
}

JobRoute read_job_route(const Json& v) {
  require_object(v);
  JobRoute j;
  j.id = required_string(v, "id");
  j.workspace = required_string(v, "workspace");
  j.client_id = required_string(v, "client_id");
  j.origin = required_string(v, "origin");
  j.body = member(v, "body", true);
  j.shared_session_id = nullable_string(v, "shared_session_id");
  j.admission = member(v, "admission", false);
  j.created_at = optional_u64(v, "created_at");
  const Json& identity = member(v, "native_identity", false);
  if (!identity.is_null()) {
    if (!identity.is_array() || identity.size() != 2 || !identity[0].is_string() || !identity[1].is_string()) {
      throw BadRecords{};
    }
    j.native_identity = std::make_pair(identity[0].get<std::string>(), identity[1].get<std::string>());
  }
  return j;
}

}  // namespace

std::optional<Records> parse_bridge_records(std::string_view text) {
  auto doc = parse_json_strict(text);
  if (!doc) return std::nullopt;
  try {
    const Json* workspaces = nullptr;
    const Json* jobs = nullptr;
    if (doc->is_object()) {
      workspaces = &member(*doc, "workspaces", true);
      jobs = &member(*doc, "jobs", true);
    } else if (doc->is_array() && doc->size() == 2) {
      workspaces = &(*doc)[0];
      jobs = &(*doc)[1];
    } else {
      return std::nullopt;
    }
    Records records;
    records.workspaces = read_keyed<Workspace>(*workspaces, read_workspace);
    records.jobs = read_keyed<JobRoute>(*jobs, read_job_route);
    return records;
  } catch (const BadRecords&) {
    return std::nullopt;
  }
}

Records load_bridge_records(const std::string& bridge_dir) {
  std::string text;
  if (read_file(join_path(bridge_dir, "records.json"), text) != 0) return {};
  auto records = parse_bridge_records(text);
  return records ? std::move(*records) : Records{};
}

std::shared_ptr<CloudBridgeState> new_cloud_bridge_state(std::string bridge_dir) {
  auto state = std::make_shared<CloudBridgeState>();
  state->epoch = new_uuid_v4();
  if (!bridge_dir.empty()) state->records = load_bridge_records(bridge_dir);
  state->bridge_dir = std::move(bridge_dir);
  return state;
}

}  // namespace qm::cloud_bridge
