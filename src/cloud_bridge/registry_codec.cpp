// Reading and writing the registry's records (records.json and route files).
#include "cloud_bridge/registry.h"

#include "base/json_keyed.h"

namespace qm::cloud_bridge {
namespace {

// Thrown inside the reader only; any fault makes the whole file unusable.
struct BadRecords {
  // The reason, which the two file parsers copy into the caller's `error`; read_cloud_session
  // drops it.
  std::string why;
};

// Being noreturn, it lets a reader use the value right after its type check without a return on
// the failing path.
[[noreturn]] void bad_type(const char* key) { throw BadRecords{std::string("invalid type for `") + key + "`"}; }

// The result refers into `object`, or to a static null that lives as long as the program, so use
// it while `object` is alive. `required` asks for presence alone: a key that is there with the
// value null passes, and the caller's own type check decides about it.
const Json& member(const Json& object, const char* key, bool required) {
  static const Json kNull;
  auto it = object.find(key);
  if (it == object.end()) {
    if (required) throw BadRecords{std::string("missing field `") + key + "`"};
    return kNull;
  }
  return *it;
}

const Json& require_object(const Json& v, const char* what) {
  if (!v.is_object()) bad_type(what);
  return v;
}

// A null here is reported as an invalid type, while an absent key is reported as a missing field.
std::string required_string(const Json& object, const char* key) {
  const Json& v = member(object, key, true);
  if (!v.is_string()) bad_type(key);
  return v.get<std::string>();
}

// Absent and null read as none; any other non-text is a fault.
std::optional<std::string> nullable_string(const Json& object, const char* key) {
  const Json& v = member(object, key, false);
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) bad_type(key);
  return v.get<std::string>();
}

bool required_bool(const Json& object, const char* key) {
  const Json& v = member(object, key, true);
  if (!v.is_boolean()) bad_type(key);
  return v.get<bool>();
}

// The check is on the stored number type, so -1 and 1.0 are both refused rather than converted.
uint64_t read_u64(const Json& v, const char* key) {
  if (!v.is_number_unsigned()) bad_type(key);
  return v.get<uint64_t>();
}

// Absence reads as 0, which lets records without the counter load. An explicit null is a fault
// here, unlike in nullable_string, because read_u64 sees it as a value of the wrong type.
uint64_t optional_u64(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  return read_u64(*it, key);
}

// Unknown members are ignored. The names have to match those in write_mirror, since nothing else
// ties the two together: a field added to one side alone is lost or stops the file from loading.
Mirror read_mirror(const Json& v) {
  require_object(v, "mirrors");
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
  require_object(v, "sessions");
  Session s;
  s.id = required_string(v, "id");
  // Kept as raw JSON of whatever shape. The key must be there, but its value may be null.
  s.native_reference = member(v, "native_reference", true);
  s.epoch = read_u64(member(v, "epoch", true), "epoch");
  s.active_client_id = nullable_string(v, "active_client_id");
  s.active_user_id = nullable_string(v, "active_user_id");
  s.active_device_id = nullable_string(v, "active_device_id");
  return s;
}

// Absent and null both mean no relay. An object that has one of the two texts and lacks the other
// is a fault and fails the whole workspace, so a half-filled relay cannot come out of here.
std::optional<Config> read_relay(const Json& object) {
  const Json& v = member(object, "relay", false);
  if (v.is_null()) return std::nullopt;
  require_object(v, "relay");
  return Config{required_string(v, "api_origin"), required_string(v, "runtime_token")};
}

// The map key comes from the JSON key and is not compared with the `id` inside the entry. One bad
// entry throws out of the loop, so a caller gets the full map or none of it.
template <class T, class ReadOne>
std::map<std::string, T> read_keyed(const Json& v, const char* what, ReadOne read_one) {
  require_object(v, what);
  std::map<std::string, T> out;
  for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = read_one(it.value());
  return out;
}

// An absent key gives an empty map, but null does not: it reaches read_keyed, which demands an
// object.
template <class T, class ReadOne>
std::map<std::string, T> optional_keyed(const Json& object, const char* key, ReadOne read_one) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  return read_keyed<T>(*it, key, read_one);
}

Workspace read_workspace(const Json& v) {
  require_object(v, "workspaces");
  Workspace w;
  w.id = required_string(v, "id");
  w.root = required_string(v, "root");
  w.mirrors = read_keyed<Mirror>(member(v, "mirrors", true), "mirrors", read_mirror);
  w.latest = nullable_string(v, "latest");
  // Looked up directly because member() would turn an absent key into null, and here the two
  // differ: absent keeps the field's initial value, null is a fault.
  auto owner = v.find("owner_client_id");
  if (owner != v.end()) {
    if (!owner->is_string()) bad_type("owner_client_id");
    w.owner_client_id = owner->get<std::string>();
  }
  w.relay = read_relay(v);
  w.sessions = optional_keyed<Session>(v, "sessions", read_session);
  w.retired_sessions = optional_keyed<Session>(v, "retired_sessions", read_session);
  w.registry_revision = optional_u64(v, "registry_revision");
  return w;
}

JobRoute read_job_route(const Json& v) {
  require_object(v, "jobs");
  JobRoute j;
  j.id = required_string(v, "id");
  j.workspace = required_string(v, "workspace");
  j.client_id = required_string(v, "client_id");
  j.origin = required_string(v, "origin");
  j.body = member(v, "body", true);
  j.shared_session_id = nullable_string(v, "shared_session_id");
  // Absent becomes null, and write_route writes that null out, so the route reads back the same.
  j.admission = member(v, "admission", false);
  j.created_at = optional_u64(v, "created_at");
  const Json& identity = member(v, "native_identity", false);
  // When present and not null it must be exactly two strings; an array of one or three elements is
  // refused, not cut or padded.
  if (!identity.is_null()) {
    if (!identity.is_array() || identity.size() != 2 || !identity[0].is_string() || !identity[1].is_string()) {
      bad_type("native_identity");
    }
    j.native_identity = std::make_pair(identity[0].get<std::string>(), identity[1].get<std::string>());
  }
  return j;
}

// The keyed collections of records.json, where a repeated key keeps its last
// entry: `workspaces` and `jobs` (members of the root object, or its two
// elements in the array form), and `mirrors`, `sessions` and
// `retired_sessions` of each workspace.
bool is_keyed_collection(std::span<const JsonPathStep> path) {
  // In the array form the workspaces are element 0, so `workspaces/x/mirrors` and `0/x/mirrors`
  // are the same place.
  auto is_workspaces = [](const JsonPathStep& s) { return s.is_index ? s.index == 0 : s.key == "workspaces"; };
  if (path.size() == 1) return path[0].is_index ? path[0].index <= 1 : path[0].key == "workspaces" || path[0].key == "jobs";
  // The middle step is the workspace's own key and may be any text. `workspaces/x/sessions`
  // matches, while `jobs/x/sessions` and the deeper `workspaces/x/sessions/y` do not.
  if (path.size() == 3 && is_workspaces(path[0]) && !path[1].is_index && !path[2].is_index) {
    const std::string& k = path[2].key;
    return k == "mirrors" || k == "sessions" || k == "retired_sessions";
  }
  return false;
}

// `key_with_quotes` is copied as it stands and carries the punctuation too: `{` for the first
// member of an object, `,` for later ones, then the quoted name and a colon. Only the value is
// escaped. The call that opens an object must therefore come first, and the caller adds the
// closing brace.
void put_string(std::string& out, const char* key_with_quotes, std::string_view value) {
  out += key_with_quotes;
  append_json_string(out, value);
}

// None is written as an explicit null instead of leaving the key out; nullable_string reads both
// alike.
void put_nullable(std::string& out, const char* key_with_quotes, const std::optional<std::string>& value) {
  out += key_with_quotes;
  if (value) append_json_string(out, *value);
  else out += "null";
}

// Plain decimal digits over the full 64-bit range, the form read_u64 accepts.
void put_u64(std::string& out, const char* key_with_quotes, uint64_t value) {
  out += key_with_quotes;
  out += std::to_string(value);
}

void put_bool(std::string& out, const char* key_with_quotes, bool value) {
  out += key_with_quotes;
  out += value ? "true" : "false";
}

void put_json(std::string& out, const char* key_with_quotes, const Json& value) {
  out += key_with_quotes;
  out += dump_json(value);
}

void write_mirror(std::string& out, const Mirror& m) {
  put_string(out, "{\"client_id\":", m.client_id);
  put_string(out, ",\"device\":", m.device);
  put_string(out, ",\"token\":", m.token);
  put_bool(out, ",\"automatic\":", m.automatic);
  put_bool(out, ",\"commands\":", m.commands);
  put_nullable(out, ",\"acknowledged\":", m.acknowledged);
  put_nullable(out, ",\"acknowledged_epoch\":", m.acknowledged_epoch);
  put_u64(out, ",\"acknowledged_revision\":", m.acknowledged_revision);
  put_nullable(out, ",\"requested\":", m.requested);
  put_nullable(out, ",\"acknowledged_status\":", m.acknowledged_status);
  put_u64(out, ",\"conflict_count\":", m.conflict_count);
  out += '}';
}

void write_session(std::string& out, const Session& s) {
  put_string(out, "{\"id\":", s.id);
  put_json(out, ",\"native_reference\":", s.native_reference);
  put_u64(out, ",\"epoch\":", s.epoch);
  put_nullable(out, ",\"active_client_id\":", s.active_client_id);
  put_nullable(out, ",\"active_user_id\":", s.active_user_id);
  put_nullable(out, ",\"active_device_id\":", s.active_device_id);
  out += '}';
}

// The comma goes before every entry but the first, so an empty map gives `{}` and two entries give
// `{"a":…,"b":…}`. std::map iterates in key order, so the order in which entries were added does
// not show in the text.
template <class T, class WriteOne>
void write_keyed(std::string& out, const std::map<std::string, T>& entries, WriteOne write_one) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : entries) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, key);
    out += ':';
    write_one(out, value);
  }
  out += '}';
}

// Members that read_workspace treats as optional are written even when empty, null or zero.
void write_workspace(std::string& out, const Workspace& w) {
  put_string(out, "{\"id\":", w.id);
  put_string(out, ",\"root\":", w.root);
  out += ",\"mirrors\":";
  write_keyed(out, w.mirrors, write_mirror);
  put_nullable(out, ",\"latest\":", w.latest);
  put_string(out, ",\"owner_client_id\":", w.owner_client_id);
  out += ",\"relay\":";
  if (w.relay) {
    put_string(out, "{\"api_origin\":", w.relay->api_origin);
    put_string(out, ",\"runtime_token\":", w.relay->runtime_token);
    out += '}';
  } else {
    out += "null";
  }
  out += ",\"sessions\":";
  write_keyed(out, w.sessions, write_session);
  out += ",\"retired_sessions\":";
  write_keyed(out, w.retired_sessions, write_session);
  put_u64(out, ",\"registry_revision\":", w.registry_revision);
  out += '}';
}

// Serves both the `jobs` map of records.json and a single route's text, so a change here alters
// both.
void write_route(std::string& out, const JobRoute& j) {
  put_string(out, "{\"id\":", j.id);
  put_string(out, ",\"workspace\":", j.workspace);
  put_string(out, ",\"client_id\":", j.client_id);
  put_string(out, ",\"origin\":", j.origin);
  put_json(out, ",\"body\":", j.body);
  put_nullable(out, ",\"shared_session_id\":", j.shared_session_id);
  put_json(out, ",\"admission\":", j.admission);
  put_u64(out, ",\"created_at\":", j.created_at);
  out += ",\"native_identity\":";
  if (j.native_identity) {
    out += '[';
    append_json_string(out, j.native_identity->first);
    out += ',';
    append_json_string(out, j.native_identity->second);
    out += ']';
  } else {
    out += "null";
  }
  out += '}';
}

}  // namespace

// Takes two shapes: an object with `workspaces` and `jobs`, or a two-element array holding them in
// that order. The text may fail in the JSON parser, which is handed `error`, or in the readers,
// whose BadRecords is caught here and does not reach the caller.
std::optional<Records> parse_bridge_records(std::string_view text, std::string* error) {
  auto doc = parse_json_strict_keyed(text, is_keyed_collection, error);
  if (!doc) return std::nullopt;
  try {
    // Pointers into `doc`, so both shapes share the reading below without copying the trees.
    const Json* workspaces = nullptr;
    const Json* jobs = nullptr;
    if (doc->is_object()) {
      workspaces = &member(*doc, "workspaces", true);
      jobs = &member(*doc, "jobs", true);
    } else if (doc->is_array() && doc->size() == 2) {
      workspaces = &(*doc)[0];
      jobs = &(*doc)[1];
    } else {
      throw BadRecords{"the registry is neither an object nor a pair"};
    }
    Records records;
    records.workspaces = read_keyed<Workspace>(*workspaces, "workspaces", read_workspace);
    records.jobs = read_keyed<JobRoute>(*jobs, "jobs", read_job_route);
    return records;
  } catch (const BadRecords& bad) {
    if (error) *error = bad.why;
    return std::nullopt;
  }
}

// Uses the parser without the keyed-collection test, because a single route holds none of the
// collections that test names.
std::optional<JobRoute> parse_job_route(std::string_view text, std::string* error) {
  auto doc = parse_json_strict(text, error);
  if (!doc) return std::nullopt;
  try {
    return read_job_route(*doc);
  } catch (const BadRecords& bad) {
    if (error) *error = bad.why;
    return std::nullopt;
  }
}

// Roots are checked before any text is produced, so a failure comes without partial output. One
// bad root fails the whole write, not just its workspace.
TextResult<std::string> write_bridge_records(const Records& records) {
  std::string out;
  // An estimate to save regrowth, not a limit: 10 jobs and 2 workspaces reserve 4096 + 5120 + 2048
  // = 11264 bytes, and longer text still fits.
  out.reserve(4096 + records.jobs.size() * 512 + records.workspaces.size() * 1024);
  for (const auto& [key, w] : records.workspaces) {
    if (!is_valid_utf8(w.root)) return TextResult<std::string>::failure("path contains invalid UTF-8 characters");
  }
  out += "{\"workspaces\":";
  write_keyed(out, records.workspaces, write_workspace);
  out += ",\"jobs\":";
  write_keyed(out, records.jobs, write_route);
  out += '}';
  return out;
}

std::string write_job_route(const JobRoute& route) {
  std::string out;
  write_route(out, route);
  return out;
}

// Applies the same rules as for a session inside records.json, but the caller learns only that the
// value was unusable, not why.
std::optional<Session> read_cloud_session(const Json& value) {
  try {
    return read_session(value);
  } catch (const BadRecords&) {
    return std::nullopt;
  }
}

std::string write_cloud_session_text(const Session& session) {
  std::string out;
  write_session(out, session);
  return out;
}

// Builds the members of write_session as a JSON value instead of text, with null for each absent
// id, so read_cloud_session can take the result back. The two member lists have to be kept in step
// by hand.
Json write_cloud_session(const Session& s) {
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"id", s.id},
              {"native_reference", s.native_reference},
              {"epoch", s.epoch},
              {"active_client_id", text_or_null(s.active_client_id)},
              {"active_user_id", text_or_null(s.active_user_id)},
              {"active_device_id", text_or_null(s.active_device_id)}};
}

}  // namespace qm::cloud_bridge
