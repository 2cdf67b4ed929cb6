/*
 * Turns source snapshots into JSON text and back, loads saved manifests from a store, and works
 * out what differs between two file lists. Loading first matches the exact text that
 * write_snapshot_manifest produces and hands anything else to the general parser and
 * read_snapshot. validate_saved_manifest puts path and digest checks on top of loading, and
 * diff_snapshot_generations goes through it before it trusts a saved base. The member order is
 * shared by the text writer, the exact-text reader and the positions of the array form, so a new
 * or moved field has to change in all three.
 */
#include "cloud_bridge/snapshot/manifest.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <unordered_map>

#include "base/atomic_file.h"
#include "base/json_keyed.h"
#include "base/log.h"
#include "cloud_bridge/source_paths.h"
#include "cloud_bridge/snapshot/written_json.h"

namespace qm::cloud_bridge {
namespace {

// A record's field by key (object form) or position (array form).
const Json* record_field(const Json& record, std::string_view key, size_t index) {
  // An array that is too short gives null just as an absent key does, so both forms end in the
  // same missing-field error: a three-element entry has nothing at index 3 and lacks its
  // executable field.
  if (record.is_array()) return index < record.size() ? &record[index] : nullptr;
  return json_member(record, key);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string invalid_field(std::string_view key) { return "invalid type for field `" + std::string(key) + "`"; }

TextResult<std::string> string_field(const Json& record, std::string_view key, size_t index) {
  const Json* v = record_field(record, key, index);
  if (!v) return TextResult<std::string>::failure(missing_field(key));
  if (!v->is_string()) return TextResult<std::string>::failure(invalid_field(key));
  return v->get<std::string>();
}

TextResult<uint64_t> u64_field(const Json& record, std::string_view key, size_t index) {
  const Json* v = record_field(record, key, index);
  if (!v) return TextResult<uint64_t>::failure(missing_field(key));
  // Negative and fractional numbers are refused here instead of being converted, so a size of -1
  // cannot turn into a huge unsigned value.
  if (!v->is_number_unsigned()) return TextResult<uint64_t>::failure(invalid_field(key));
  return v->get<uint64_t>();
}

bool is_record(const Json& value) { return value.is_object() || value.is_array(); }

bool is_hex_digit(char c, bool lower_only) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (!lower_only && c >= 'A' && c <= 'F');
}

bool is_hex_of_64(std::string_view text, bool lower_only) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [&](char c) { return is_hex_digit(c, lower_only); });
}

Json entry_to_json(const Entry& entry) {
  return Json{{"path", entry.path}, {"digest", entry.digest}, {"size", entry.size}, {"executable", entry.executable}};
}

}  // namespace

// The initializer is positional and several neighbours share a type, so its order must stay that
// of the SourceStamp members; a swap would still compile. The change time is kept beside the
// modification time because a program can set the latter back after a write, while that very act
// moves the former.
SourceStamp stamp_of(const struct stat& st) {
  return SourceStamp{static_cast<uint64_t>(st.st_ino),      static_cast<uint64_t>(st.st_size),
                     static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec),
                     static_cast<uint32_t>(st.st_mode),      static_cast<int64_t>(st.st_ctim.tv_sec),
                     static_cast<int64_t>(st.st_ctim.tv_nsec)};
}

bool is_sha256_hex(std::string_view text) { return is_hex_of_64(text, false); }
bool is_lower_sha256_hex(std::string_view text) { return is_hex_of_64(text, true); }

// Judges shape only, in field order, and reports the first field that is missing or of the wrong
// type. Whether the path is allowed or the digest is real hex is left to validate_saved_manifest.
TextResult<Entry> read_snapshot_entry(const Json& value) {
  if (!is_record(value)) return TextResult<Entry>::failure("invalid type for a source entry");
  Entry entry;
  auto path = string_field(value, "path", 0);
  if (!path.ok()) return TextResult<Entry>::failure(path.error());
  auto digest = string_field(value, "digest", 1);
  if (!digest.ok()) return TextResult<Entry>::failure(digest.error());
  auto size = u64_field(value, "size", 2);
  if (!size.ok()) return TextResult<Entry>::failure(size.error());
  const Json* executable = record_field(value, "executable", 3);
  if (!executable) return TextResult<Entry>::failure(missing_field("executable"));
  if (!executable->is_boolean()) return TextResult<Entry>::failure(invalid_field("executable"));
  entry.path = std::move(path.value());
  entry.digest = std::move(digest.value());
  entry.size = size.value();
  entry.executable = executable->get<bool>();
  return entry;
}

TextResult<std::vector<Entry>> read_snapshot_entry_list(const Json& value) {
  if (!value.is_array()) return TextResult<std::vector<Entry>>::failure(invalid_field("files"));
  std::vector<Entry> entries;
  entries.reserve(value.size());
  for (const Json& item : value) {
    auto entry = read_snapshot_entry(item);
    // One bad entry fails the whole list, so a caller never gets a shortened list that would look
    // like deleted files.
    if (!entry.ok()) return TextResult<std::vector<Entry>>::failure(entry.error());
    entries.push_back(std::move(entry.value()));
  }
  return entries;
}

TextResult<Snapshot> read_snapshot(const Json& value) {
  if (!is_record(value)) return TextResult<Snapshot>::failure("invalid type for a source manifest");
  Snapshot snapshot;
  auto generation = string_field(value, "generation", 0);
  if (!generation.ok()) return TextResult<Snapshot>::failure(generation.error());
  const Json* files = record_field(value, "files", 1);
  if (!files) return TextResult<Snapshot>::failure(missing_field("files"));
  auto entries = read_snapshot_entry_list(*files);
  if (!entries.ok()) return TextResult<Snapshot>::failure(entries.error());
  auto epoch = string_field(value, "epoch", 2);
  if (!epoch.ok()) return TextResult<Snapshot>::failure(epoch.error());
  auto revision = u64_field(value, "revision", 3);
  if (!revision.ok()) return TextResult<Snapshot>::failure(revision.error());
  // The only optional field: absent or null leaves the list empty, so an array record of four
  // elements is still accepted. Once present it must be an array made up of strings.
  if (const Json* ignored = record_field(value, "ignored", 4); ignored && !ignored->is_null()) {
    if (!ignored->is_array()) return TextResult<Snapshot>::failure(invalid_field("ignored"));
    for (const Json& path : *ignored) {
      if (!path.is_string()) return TextResult<Snapshot>::failure(invalid_field("ignored"));
      snapshot.ignored.push_back(path.get<std::string>());
    }
  }
  snapshot.generation = std::move(generation.value());
  snapshot.files = std::move(entries.value());
  snapshot.epoch = std::move(epoch.value());
  snapshot.revision = revision.value();
  return snapshot;
}

// Built by hand because its bytes feed the hashed text: another member order, an added space or a
// different number format would give unchanged trees new generations.
void write_snapshot_entry(std::string& out, const Entry& entry) {
  out += "{\"path\":";
  append_json_string(out, entry.path);
  out += ",\"digest\":";
  append_json_string(out, entry.digest);
  out += ",\"size\":";
  out += std::to_string(entry.size);
  out += entry.executable ? ",\"executable\":true}" : ",\"executable\":false}";
}

namespace {

void append_entries(std::string& out, const std::vector<Entry>& files) {
  out += '[';
  for (size_t i = 0; i < files.size(); ++i) {
    // The separator goes before each item but the first, so an empty list comes out as [].
    if (i) out += ',';
    write_snapshot_entry(out, files[i]);
  }
  out += ']';
}

void append_strings(std::string& out, const std::vector<std::string>& texts) {
  out += '[';
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, texts[i]);
  }
  out += ']';
}

}  // namespace

// With no files and nothing ignored the text is [[],[]]. Epoch and revision stay out, so two
// captures of the same tree give the same text.
std::string snapshot_content_text(const std::vector<Entry>& files, const std::vector<std::string>& ignored) {
  std::string out;
  // An estimate, not a limit. Fixed text, quotes and a 64-character digest take 114 bytes of an
  // entry whose flag is false, which leaves 14 for the path and the size digits; longer paths just
  // make the string grow.
  out.reserve(files.size() * 128 + 16);
  out += '[';
  append_entries(out, files);
  out += ',';
  append_strings(out, ignored);
  out += ']';
  return out;
}

// read_written_manifest matches these literals byte for byte. If only this side changes, saved
// files still load as long as they remain valid JSON with the same keys, but each load then takes
// the slower general route.
std::string write_snapshot_manifest(const Snapshot& snapshot) {
  std::string out;
  out.reserve(snapshot.files.size() * 128 + 256);
  out += "{\"generation\":";
  append_json_string(out, snapshot.generation);
  out += ",\"files\":";
  append_entries(out, snapshot.files);
  out += ",\"epoch\":";
  append_json_string(out, snapshot.epoch);
  out += ",\"revision\":";
  out += std::to_string(snapshot.revision);
  out += ",\"ignored\":";
  append_strings(out, snapshot.ignored);
  out += '}';
  return out;
}

void insert_json_snapshot_files_field(Json& object, const std::string& key, const std::vector<Entry>& files) {
  Json list = Json::array();
  for (const Entry& entry : files) list.push_back(entry_to_json(entry));
  object[key] = std::move(list);
}

// Builds a Json value for an answer. The hashed text and the manifest file are written by the
// functions above instead, so their bytes do not depend on how Json orders or prints members.
Json snapshot_to_json(const Snapshot& snapshot) {
  Json out = Json::object();
  out["generation"] = snapshot.generation;
  insert_json_snapshot_files_field(out, "files", snapshot.files);
  out["epoch"] = snapshot.epoch;
  out["revision"] = snapshot.revision;
  out["ignored"] = snapshot.ignored;
  return out;
}

namespace {

bool read_written_strings(WrittenJsonCursor& in, std::vector<std::string>& out) {
  if (!in.literal("[")) return false;
  // The empty list needs its own exit, because the loop below demands a string first. That also
  // makes a trailing comma fail: after it another string must follow.
  if (in.literal("]")) return true;
  do {
    auto text = in.plain_string();
    if (!text) return false;
    out.emplace_back(*text);
  } while (in.literal(","));
  return in.literal("]");
}

// A manifest exactly as write_snapshot_manifest writes it; nullopt for any
// other text.
std::optional<Snapshot> read_written_manifest(std::string_view text) {
  WrittenJsonCursor in(text);
  Snapshot snapshot;
  // A mismatch anywhere gives nullopt, which is not an error to report: the caller then parses the
  // same text in full and takes any message from there.
  if (!in.literal("{\"generation\":")) return std::nullopt;
  auto generation = in.plain_string();
  if (!generation || !in.literal(",\"files\":[")) return std::nullopt;
  snapshot.generation.assign(*generation);
  if (!in.literal("]")) {
    do {
      // The entry is filled in place inside the list; a half-read one is dropped together with the
      // local snapshot when the function gives up.
      Entry& entry = snapshot.files.emplace_back();
      if (!in.entry(entry)) return std::nullopt;
    } while (in.literal(","));
    if (!in.literal("]")) return std::nullopt;
  }
  if (!in.literal(",\"epoch\":")) return std::nullopt;
  auto epoch = in.plain_string();
  if (!epoch || !in.literal(",\"revision\":")) return std::nullopt;
  snapshot.epoch.assign(*epoch);
  auto revision = in.unsigned_number();
  if (!revision || !in.literal(",\"ignored\":")) return std::nullopt;
  snapshot.revision = *revision;
  // Text left over after the closing brace also counts as a mismatch, so the general parser
  // decides whether it is acceptable.
  if (!read_written_strings(in, snapshot.ignored) || !in.literal("}") || !in.at_end()) return std::nullopt;
  return snapshot;
}

}  // namespace

TextResult<Snapshot> read_snapshot_manifest(const std::string& store, std::string_view generation) {
  if (!is_sha256_hex(generation)) return TextResult<Snapshot>::failure("Invalid source generation");
  std::string text;
  if (int err = read_file(store + "/manifests/" + std::string(generation) + ".json", text)) {
    return TextResult<Snapshot>::failure(os_error_text(err));
  }
  // Spares building a Json tree for files in the written layout. An edited file with reordered
  // keys or in array form misses here and is read by the two steps below.
  if (auto written = read_written_manifest(text)) return std::move(*written);
  std::string error;
  auto parsed = parse_json_strict(text, &error);
  if (!parsed) return TextResult<Snapshot>::failure(error);
  return read_snapshot(*parsed);
}

TextResult<Snapshot> validate_saved_manifest(const std::string& store, std::string_view generation) {
  auto snapshot = read_snapshot_manifest(store, generation);
  // Failures to read or parse pass through unchanged, so callers see one kind of result whether
  // the file is absent, malformed or refused by the checks below.
  if (!snapshot.ok()) return snapshot;
  for (const Entry& entry : snapshot.value().files) {
    if (!is_allowed_source_path(entry.path)) {
      return TextResult<Snapshot>::failure("Protected path in saved source manifest");
    }
    if (!is_lower_sha256_hex(entry.digest)) return TextResult<Snapshot>::failure("Invalid digest in saved source manifest");
  }
  for (const std::string& path : snapshot.value().ignored) {
    if (!is_allowed_source_path(path)) return TextResult<Snapshot>::failure("Protected path in saved source manifest");
  }
  return snapshot;
}

// Indexes the base by path, walks the current files against it, then collects what is gone. Say
// the base holds a, the current tree holds the same a plus b, and a and c are requested: changed
// is a (requested) and b (new), removed is c (requested but absent).
SnapshotDelta compute_snapshot_delta(const std::vector<Entry>& base_files, const Snapshot& current,
                                     const std::vector<std::string>& requested) {
  // The keys are views into the entries of base_files, and the sets below view the other
  // arguments, so none of these lists may change while this runs. If a path occurs twice in the
  // base, the later entry wins.
  std::unordered_map<std::string_view, const Entry*> base_by_path;
  base_by_path.reserve(base_files.size());
  for (const Entry& entry : base_files) base_by_path[entry.path] = &entry;
  const std::set<std::string_view> wanted(requested.begin(), requested.end());

  SnapshotDelta delta;
  std::set<std::string_view> current_paths;
  for (const Entry& entry : current.files) {
    current_paths.insert(entry.path);
    auto base = base_by_path.find(entry.path);
    // The end test has to come first, since the others dereference the iterator. The digests are
    // compared last, when size and flag already agree.
    const bool differs = base == base_by_path.end() || base->second->size != entry.size ||
                         base->second->executable != entry.executable || base->second->digest != entry.digest;
    if (differs || wanted.count(entry.path)) delta.changed.push_back(entry);
  }
  // An ordered set gives sorted output and merges a path that is both gone from the base and
  // requested.
  std::set<std::string> removed;
  for (const Entry& entry : base_files) {
    if (!current_paths.count(entry.path)) removed.insert(entry.path);
  }
  // A requested path the current tree lacks is reported as removed even if the base never had it,
  // so each requested path is answered in one list or the other.
  for (const std::string& path : requested) {
    if (!current_paths.count(path)) removed.insert(path);
  }
  delta.removed.assign(removed.begin(), removed.end());
  return delta;
}

// Each return is an answer, not a failure: whatever is wrong with the base leads to the full form,
// from which the other side can start afresh.
TextResult<Json> diff_snapshot_generations(const std::string& store, const Snapshot& current, const Json& params) {
  const Json* base = json_member(params, "base");
  if (!base || !base->is_string()) return snapshot_to_json(current);
  const std::string& base_text = base->get_ref<const std::string&>();

  std::vector<std::string> requested;
  if (const Json* paths = json_member(params, "paths"); paths && paths->is_array()) {
    for (const Json& path : *paths) {
      // Tested before the push, so at most kRequestedPathLimit paths are kept and later ones are
      // dropped without an error. Items that are not strings are skipped and do not count.
      if (requested.size() == kRequestedPathLimit) break;
      if (path.is_string()) requested.push_back(path.get<std::string>());
    }
  }

  SnapshotDelta delta;
  // Comparing the current files with themselves finds no difference, so changed holds just the
  // requested files that exist, and no manifest has to be read from the store.
  if (base_text == current.generation) {
    delta = compute_snapshot_delta(current.files, current, requested);
  } else {
    auto saved = validate_saved_manifest(store, base_text);
    if (!saved.ok()) return snapshot_to_json(current);
    delta = compute_snapshot_delta(saved.value().files, current, requested);
  }

  Json out = Json::object();
  out["generation"] = current.generation;
  out["epoch"] = current.epoch;
  out["revision"] = current.revision;
  out["base"] = base_text;
  insert_json_snapshot_files_field(out, "changed", delta.changed);
  out["removed"] = delta.removed;
  out["ignored"] = current.ignored;
  // The size of the whole current tree, not of the delta: 500 files with 2 changed still give 500.
  out["count"] = current.files.size();
  return out;
}

}  // namespace qm::cloud_bridge
