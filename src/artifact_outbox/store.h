// The outbox folder: one record file and one request file per held item,
// written atomically and read back strictly at start.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artifact_outbox/outbox.h"

namespace qm::artifact_outbox {

inline constexpr size_t kMaxHeldItems = 50;
inline constexpr uint64_t kMaxHeldBytes = 536870912;  // 512 MiB of request files
inline constexpr uint64_t kHeldItemLifetimeSeconds = 604800;  // 7 days

std::string outbox_record_path(const std::string& dir, const std::string& id);
std::string outbox_request_path(const std::string& dir, const std::string& id);

// The record as compact JSON, members in their fixed order: version, id,
// client_id, key, order, queued_at, bytes.
std::string encode_outbox_record(const OutboxRecord& record);
// Any member order, unknown members ignored; a duplicate, missing (but
// `order`) or mistyped member, or a version other than 1, is an error.
std::optional<OutboxRecord> decode_outbox_record(std::string_view text, std::string* error = nullptr);

// Writes `bytes` to `target` through `<target without its last extension>.tmp`
// (created exclusively, 0600, synced, renamed). Gives nullopt or
// "cannot write {target}: {error}"; no temporary file stays behind.
std::optional<std::string> write_outbox_file(const std::string& target, std::string_view bytes);

// Whether the folder can be trusted: nullopt when it is a real folder of
// ours without group or other bits, or absent (`*absent` set); else why not.
std::optional<std::string> outbox_dir_refusal(const std::string& dir, bool* absent);

// The held items of the folder in `queued_at` order (ties in listing order).
// Repairs the folder: temporary files, records without a request and
// requests without a record are removed; unreadable records are logged and
// moved aside with their request as `<name>.corrupt-<seconds>`. A record that
// cannot be read (I/O, permission) is left as it is and out of the list.
std::vector<OutboxRecord> load_outbox_records(const std::string& dir);

// Drops every record with `id` from `held` and removes its two files.
void remove_outbox_item(std::vector<OutboxRecord>& held, const std::string& dir, const std::string& id);
// The same under the outbox lock, loading the list first when needed.
void drop_outbox_item(ArtifactOutbox& outbox, const std::string& id);

// Loads the held list when it is absent. Call with the outbox lock held.
std::vector<OutboxRecord>& loaded_records(ArtifactOutbox& outbox);

// Queries on the held list (outbox lock held).
std::vector<std::string> outbox_ids_with_key(const std::vector<OutboxRecord>& held, const std::string& key);
std::vector<OutboxRecord> outbox_records_with_other_key(const std::vector<OutboxRecord>& held, const std::string& key);
std::vector<std::string> outbox_ids_queued_before(const std::vector<OutboxRecord>& held, uint64_t second);

}  // namespace qm::artifact_outbox
