// Source snapshots as the store keeps them: entries, manifests, the stamps
// that tell an unchanged file, and the answers that tell a Mac what to fetch.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "cloud_bridge/shared/text_result.h"

namespace qm::cloud_bridge {

// One captured file.
struct Entry {
  std::string path;    // relative to the workspace root, "/"-separated, UTF-8
  std::string digest;  // lower-case hex SHA-256 of the content: the blob's name
  uint64_t size = 0;
  bool executable = false;
  bool operator==(const Entry&) const = default;
};

// One manifest. The generation is the SHA-256 of the compact JSON of
// [files, ignored], so it names the tree, not the capture.
struct Snapshot {
  std::string generation;
  std::vector<Entry> files;  // ascending by path bytes
  std::string epoch;
  uint64_t revision = 0;
  std::vector<std::string> ignored;  // links and special files met, ascending
};

// A file's identity as lstat reports it; equal only when all seven are.
struct SourceStamp {
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  uint32_t mode = 0;
  int64_t ctime_sec = 0;
  int64_t ctime_nsec = 0;
  bool operator==(const SourceStamp&) const = default;
};
SourceStamp stamp_of(const struct stat& st);

inline constexpr uint64_t kSnapshotFileLimit = 100000;
inline constexpr uint64_t kSnapshotSizeLimit = 4ULL << 30;
inline constexpr size_t kManifestTextLimit = 16U << 20;
inline constexpr uint64_t kSnapshotStoreLimit = 8ULL << 30;
inline constexpr size_t kRequestedPathLimit = 100000;

// Exactly 64 characters, each a digit or a to f in either case.
bool is_sha256_hex(std::string_view text);
// The same in lower case only: the only spelling a blob name has.
bool is_lower_sha256_hex(std::string_view text);

// Readers accept an object with the record's keys (others ignored) or an
// array of its fields in order. Errors name the field, never the value.
TextResult<Entry> read_snapshot_entry(const Json& value);
TextResult<std::vector<Entry>> read_snapshot_entry_list(const Json& value);
TextResult<Snapshot> read_snapshot(const Json& value);

// The compact JSON of an entry with its members in their fixed order.
void write_snapshot_entry(std::string& out, const Entry& entry);
// The text whose SHA-256 is the generation: [files, ignored], compact.
std::string snapshot_content_text(const std::vector<Entry>& files, const std::vector<std::string>& ignored);
// The manifest file: the snapshot's members in their fixed order.
std::string write_snapshot_manifest(const Snapshot& snapshot);

// Entries as members of an answer being built.
void insert_json_snapshot_files_field(Json& object, const std::string& key, const std::vector<Entry>& files);
// The full form of an answer.
Json snapshot_to_json(const Snapshot& snapshot);

// The manifest of `generation` in `store`/manifests. The generation must be
// SHA-256 hex (which keeps separators out of the file name); the file's own
// generation and its digests are not examined.
TextResult<Snapshot> read_snapshot_manifest(const std::string& store, std::string_view generation);
// read_snapshot_manifest, then every path must be allowed and every digest
// lower-case SHA-256 hex, so an edited manifest can neither serve a
// protected file nor name a file outside blobs/.
TextResult<Snapshot> validate_saved_manifest(const std::string& store, std::string_view generation);

// What a Mac must fetch and delete to go from `base_files` to `current`.
struct SnapshotDelta {
  std::vector<Entry> changed;
  std::vector<std::string> removed;
};
SnapshotDelta compute_snapshot_delta(const std::vector<Entry>& base_files, const Snapshot& current,
                                     const std::vector<std::string>& requested);

// The answer to a Mac that names (or not) the generation it has: the delta
// form from a usable base, otherwise the full form.
TextResult<Json> diff_snapshot_generations(const std::string& store, const Snapshot& current, const Json& params);

}  // namespace qm::cloud_bridge
