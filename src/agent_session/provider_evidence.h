// Bounded readers of the providers' own evidence files (one JSON object per
// line-feed-terminated line) and the scan of the files a process group
// holds open.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/scoped_fd.h"

namespace qm::agent_session {

inline constexpr uint64_t kEvidenceReadLimit = 4194304;

// The records, or nothing with the failure text in `error`. With `stop`,
// the records after the first one it accepts are checked just as strictly
// (the same failures) but not built or returned.
using EvidenceRecords = std::vector<Json>;
using EvidenceStop = bool (*)(const Json& record);
std::optional<EvidenceRecords> parse_evidence_records(std::string_view bytes, std::string* error,
                                                      EvidenceStop stop = nullptr);
// From the file's start, at most kEvidenceReadLimit bytes.
std::optional<EvidenceRecords> read_evidence_records(const std::string& path, std::string* error);
// Refuses a file larger than kEvidenceReadLimit.
std::optional<EvidenceRecords> read_bounded_evidence(const std::string& path, std::string* error);
// The records of the file's last kEvidenceReadLimit bytes, from the first
// line that starts inside them.
std::optional<EvidenceRecords> read_evidence_tail(const std::string& path, std::string* error);

// How much of an evidence file a reader takes: its first kEvidenceReadLimit
// bytes, the whole file refused above that size, or its last
// kEvidenceReadLimit bytes from the first line that starts inside them.
enum class EvidenceWindow { kHead, kBounded, kTail };

// What stands for the bytes of an opened evidence file: the same file
// (device, inode) of the same size, with the same modification and change
// times.
struct EvidenceStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_sec = 0;
  int64_t modified_nsec = 0;
  int64_t changed_sec = 0;
  int64_t changed_nsec = 0;
  bool operator==(const EvidenceStamp&) const = default;
};

// An evidence file opened the safe way (`open_provider_history`) for one
// window: the size its metadata gave (links followed) and the stamp of the
// opened descriptor, none when the path's metadata and the descriptor's
// disagree (the file changed or was replaced between the two).
struct OpenedEvidence {
  ScopedFd fd;
  uint64_t size = 0;
  std::optional<EvidenceStamp> stamp;
};
std::optional<OpenedEvidence> open_evidence(const std::string& path, EvidenceWindow window, std::string* error);
// The records of the window; `read_failed` is set when the file could not be
// read (an operating system error), as against bytes that are not records.
std::optional<EvidenceRecords> read_opened_evidence(OpenedEvidence& file, EvidenceWindow window, std::string* error,
                                                    bool* read_failed, EvidenceStop stop = nullptr);

// The first listed key holding a text that is not blank; else "provider
// evidence is missing {first key}".
std::optional<std::string> require_evidence_string(const Json& record, std::initializer_list<const char*> keys,
                                                   std::string* error);

// Canonical paths of the `.jsonl` regular files inside `root` that any
// process of the group holds open; nothing with the failure text.
std::optional<std::vector<std::string>> find_open_rollouts(int32_t process_group_id, const std::string& root,
                                                           std::string* error);

std::string lower_ascii(std::string_view text);
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);
// The member at a dotted pair of keys when it is a text ("payload", "type").
std::optional<std::string> nested_string(const Json& record, const char* outer, const char* inner);

}  // namespace qm::agent_session
