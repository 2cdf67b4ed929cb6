/*
 * Builds snapshots of a workspace's source tree and serves them from the workspace's store. A
 * capture writes a new generation and records it as the latest; the diff answers then work from a
 * manifest, blob reads hand out file contents by digest in chunks, and a receipt updates the
 * caller's mirror in the registry. Requests on a saved generation validate its manifest first,
 * directly or through the cached digest sizes. A capture holds its workspace's own lock throughout
 * and takes the registry lock only at the end, to record the result.
 */
#include "cloud_bridge/snapshot_transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "base/encoding.h"
#include "base/log.h"
#include "base/scoped_fd.h"
#include "cloud_bridge/request_params.h"
#include "cloud_bridge/snapshot/capture.h"

namespace qm::cloud_bridge {
namespace {

using Answer = TextResult<Json>;

std::string store_folder(const CloudBridgeState& state, const Workspace& workspace) {
  return workspace_folder(state.bridge_dir, workspace.id);
}

// The map's lock is held just for the lookup, so captures of different workspaces don't wait for
// each other. The mutex is created on first use, and the shared pointer keeps it alive for its
// holder.
std::shared_ptr<std::mutex> capture_lock_of(CloudBridgeState& state, const std::string& workspace_id) {
  std::lock_guard<std::mutex> guard(state.capture_locks_lock);
  auto& lock = state.capture_locks[workspace_id];
  if (!lock) lock = std::make_shared<std::mutex>();
  return lock;
}

// Compares the spelling only, without touching the disk: "/s/x/../a" equals "/s/a", but a symbolic
// link and its target count as different.
bool same_folder(const std::string& a, const std::string& b) {
  return std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal();
}

// A missing, negative, fractional or non-numeric value gives nullopt, and the caller decides what
// that means: a missing offset becomes 0, a missing revision is an error.
std::optional<uint64_t> unsigned_param(const Json& params, std::string_view key) {
  // A value built in process may hold a non-negative integer as signed.
  const Json* v = json_member(params, key);
  if (v && (v->is_number_unsigned() || (v->is_number_integer() && v->get<int64_t>() >= 0))) return v->get<uint64_t>();
  return std::nullopt;
}

using SizeMap = std::unordered_map<std::string, uint64_t>;

// The digest sizes of `generation`, from the state's one-entry cache or
// loaded into it.
TextResult<std::shared_ptr<const SizeMap>> blob_sizes(CloudBridgeState& state, const std::string& store,
                                                     const std::string& generation) {
  using Sizes = TextResult<std::shared_ptr<const SizeMap>>;
  // Held while the manifest loads too, so concurrent reads of one generation load it once and the
  // later ones find it cached.
  std::lock_guard<std::mutex> guard(state.blob_size_cache_lock);
  auto& cache = state.blob_size_cache;
  // The store is part of the key because one cache entry serves all workspaces of the state.
  if (cache.sizes && cache.generation == generation && same_folder(cache.store, store)) return cache.sizes;
  auto manifest = validate_saved_manifest(store, generation);
  if (!manifest.ok()) return Sizes::failure(manifest.error());
  auto sizes = std::make_shared<SizeMap>();
  // Files with the same content share a digest and so collapse into one entry.
  for (const Entry& entry : manifest.value().files) (*sizes)[entry.digest] = entry.size;
  cache.store = store;
  cache.generation = generation;
  // Replacing the pointer doesn't disturb a reader still using the previous map, which its own
  // shared pointer keeps alive.
  cache.sizes = sizes;
  return std::shared_ptr<const SizeMap>(sizes);
}

}  // namespace

TextResult<Snapshot> capture_and_record_snapshot(CloudBridgeState& state, const Workspace& workspace) {
  using Captured = TextResult<Snapshot>;
  auto lock = capture_lock_of(state, workspace.id);
  std::lock_guard<std::mutex> capturing(*lock);
  // Taken under the capture lock, so a later capture of the same workspace has a higher revision.
  // The counter is shared by all workspaces, so one workspace's revisions may have gaps.
  const uint64_t revision = state.capture_revision.fetch_add(1);
  // Looked up again after the wait for the lock, since the caller's `workspace` may be an older
  // copy; the generations to retain must come from the current record.
  auto current = find_local_bridge(state, workspace.id);
  if (!current.ok()) return Captured::failure(current.error());
  const Workspace& record = current.value();

  std::set<std::string> retained;
  auto keep = [&](const std::optional<std::string>& generation) {
    if (generation && !generation->empty()) retained.insert(*generation);
  };
  // With latest g5 and one mirror that requested g4 and acknowledged g3, all three are retained.
  // Dropping one from this set would let the clean-up remove a generation that a mirror still
  // refers to.
  keep(record.latest);
  for (const auto& [client, mirror] : record.mirrors) {
    keep(mirror.requested);
    keep(mirror.acknowledged);
  }

  const std::string store = store_folder(state, record);
  if (auto refused = ensure_bridge_folder(store)) return Captured::failure(*refused);
  auto snapshot = capture_source_snapshot(record.root, store, state.epoch, revision, retained);
  if (!snapshot.ok()) return snapshot;

  // Taken after the capture, so a long walk of the tree doesn't block other users of the registry.
  std::lock_guard<std::mutex> registry(state.records_lock);
  auto registered = state.records.workspaces.find(record.id);
  // The workspace may have left the registry during the capture, so it is searched for again
  // instead of being inserted.
  if (registered != state.records.workspaces.end()) registered->second.latest = snapshot.value().generation;
  if (auto failed = save_registry(state)) return Captured::failure(*failed);
  return snapshot;
}

TextResult<Json> answer_snapshot_capture(CloudBridgeState& state, const Workspace& workspace, const Json& params) {
  auto snapshot = capture_and_record_snapshot(state, workspace);
  if (!snapshot.ok()) return Answer::failure(snapshot.error());
  return diff_snapshot_generations(store_folder(state, workspace), snapshot.value(), params);
}

TextResult<Json> answer_saved_snapshot(CloudBridgeState& state, const Workspace& workspace, const Json& params) {
  auto generation = require_string_param(params, "generation");
  if (!generation.ok()) return Answer::failure(generation.error());
  const std::string store = store_folder(state, workspace);
  auto snapshot = validate_saved_manifest(store, generation.value());
  if (!snapshot.ok()) return Answer::failure(snapshot.error());
  return diff_snapshot_generations(store, snapshot.value(), params);
}

// Returns one chunk, and the caller repeats with `next_offset`. A blob of 1,300,000 bytes takes
// reads at 0, 524,288 and 1,048,576, the last giving 251,424 bytes.
TextResult<Json> read_snapshot_blob(CloudBridgeState& state, const Workspace& workspace, const Json& params) {
  auto generation = require_string_param(params, "generation");
  if (!generation.ok()) return Answer::failure(generation.error());
  const std::string store = store_folder(state, workspace);
  auto sizes = blob_sizes(state, store, generation.value());
  if (!sizes.ok()) return Answer::failure(sizes.error());
  auto digest = require_string_param(params, "digest");
  if (!digest.ok()) return Answer::failure(digest.error());
  const uint64_t offset = unsigned_param(params, "offset").value_or(0);

  // This lookup must come before the digest is used in a file path: it limits the request to blobs
  // that the generation lists.
  auto listed = sizes.value()->find(digest.value());
  if (listed == sizes.value()->end()) return Answer::failure("Blob is not in this generation");
  const uint64_t size = listed->second;
  // An offset equal to the size is valid: nothing is wanted, the loop is skipped, and the answer
  // holds empty data with `next_offset` unchanged.
  if (offset > size) return Answer::failure("Invalid blob offset");

  // The digest came from a checked manifest: 64 lower-case hex digits.
  ScopedFd blob(::open((store + "/blobs/" + digest.value()).c_str(), O_RDONLY | O_CLOEXEC));
  if (!blob.ok()) return Answer::failure(os_error_text(errno));
  const size_t wanted = static_cast<size_t>(std::min<uint64_t>(size - offset, kBlobChunkLimit));
  std::string bytes(wanted, '\0');
  size_t done = 0;
  // pread may return fewer bytes than asked for or be interrupted by a signal, so it is repeated
  // from `done` until the chunk is full.
  while (done < wanted) {
    const ssize_t n = ::pread(blob.get(), bytes.data() + done, wanted - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Answer::failure(os_error_text(errno));
    }
    // Without this check an early end of file would repeat the loop for ever.
    if (n == 0) return Answer::failure("Blob is shorter than its listed size");
    done += static_cast<size_t>(n);
  }
  return Json{{"data", encode_base64(bytes)}, {"next_offset", offset + wanted}};
}

TextResult<Json> acknowledge_snapshot(CloudBridgeState& state, const Workspace& workspace,
                                      const std::string& client_id, const Json& params) {
  std::string status = "applied";
  if (const Json* given = json_member(params, "status"); given && given->is_string()) status = given->get<std::string>();
  if (status != "applied" && status != "conflicts") return Answer::failure("Invalid source receipt outcome");
  auto generation = require_string_param(params, "generation");
  if (!generation.ok()) return Answer::failure(generation.error());
  auto manifest = validate_saved_manifest(store_folder(state, workspace), generation.value());
  if (!manifest.ok()) return Answer::failure(manifest.error());
  auto epoch = require_string_param(params, "epoch");
  if (!epoch.ok()) return Answer::failure(epoch.error());
  auto revision = unsigned_param(params, "revision");
  if (!revision) return Answer::failure("Missing receipt revision");
  // The receipt, the manifest and the running state must share one epoch. Against a manifest of
  // revision 7, a receipt may say 7 or less, but not 8.
  if (epoch.value() != state.epoch || epoch.value() != manifest.value().epoch ||
      *revision > manifest.value().revision) {
    return Answer::failure("Stale or invalid source receipt");
  }
  const Json* superseded = json_member(params, "superseded");
  const bool is_superseded = superseded && superseded->is_boolean() && superseded->get<bool>();

  std::lock_guard<std::mutex> registry(state.records_lock);
  auto registered = state.records.workspaces.find(workspace.id);
  if (registered != state.records.workspaces.end()) {
    auto found = registered->second.mirrors.find(client_id);
    if (found != registered->second.mirrors.end()) {
      Mirror& mirror = found->second;
      // Within one epoch an older receipt can't overwrite a newer one: with 7 recorded, 5 is
      // ignored and 7 may be repeated. Revisions of different epochs are not compared, so the
      // first receipt of a new epoch is taken whatever its number.
      if (!is_superseded && (mirror.acknowledged_epoch != epoch.value() || *revision >= mirror.acknowledged_revision)) {
        mirror.acknowledged = generation.value();
        mirror.acknowledged_epoch = epoch.value();
        mirror.acknowledged_revision = *revision;
        mirror.acknowledged_status = status;
        mirror.conflict_count = unsigned_param(params, "conflict_count").value_or(0);
      }
      // Done for superseded and older receipts as well, because the request for this generation is
      // settled either way. A request for another generation stays.
      if (mirror.requested == generation.value()) mirror.requested.reset();
    }
  }
  if (auto failed = save_registry(state)) return Answer::failure(*failed);
  return Json::object();
}

}  // namespace qm::cloud_bridge
