// Results derived from the records of one evidence file, kept between calls
// while the file stays unchanged, so that repeated snapshots of an idle
// agent do not read and parse megabytes of history again.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "agent_session/provider_evidence.h"

namespace qm::agent_session {

// Whether a file with this stamp can be trusted to change its stamp on its
// next write: file times are coarser than writes, so a file changed within
// the last second might be written again without a new time.
bool evidence_stamp_is_settled(const EvidenceStamp& stamp);

// One memo per kind of result. `derive` (records, or none and the failure
// text) is a function of the file's bytes and of `key` only; its result is
// reused while the stamp seen after the safe open of the file is the one it
// was derived under. Failures to open or read the file are never kept.
// With `stop`, `derive` sees the records up to the first one `stop` accepts
// (the rest are checked, not built). Holds at most `capacity` results,
// dropping the least recently used.
template <typename T>
class EvidenceMemo {
 public:
  explicit EvidenceMemo(size_t capacity) : capacity_(capacity) {}

  template <typename Derive>
  T derive(const std::string& path, EvidenceWindow window, const std::string& key, Derive&& derive,
           EvidenceStop stop = nullptr) {
    std::string error;
    auto file = open_evidence(path, window, &error);
    if (!file) return derive(nullptr, error);
    std::string id = path;
    id.push_back('\0');
    id.push_back(static_cast<char>('0' + static_cast<int>(window)));
    id += key;
    if (file->stamp) {
      if (auto kept = find(id, *file->stamp)) return std::move(*kept);
    }
    bool read_failed = false;
    auto records = read_opened_evidence(*file, window, &error, &read_failed, stop);
    T value = derive(records ? &*records : nullptr, error);
    if (file->stamp && !read_failed && evidence_stamp_is_settled(*file->stamp)) keep(std::move(id), *file->stamp, value);
    return value;
  }

 private:
  struct Entry {
    EvidenceStamp stamp;
    T value;
    typename std::list<std::string>::iterator use;
  };

  std::optional<T> find(const std::string& id, const EvidenceStamp& stamp) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || !(it->second.stamp == stamp)) return std::nullopt;
    uses_.splice(uses_.begin(), uses_, it->second.use);
    return it->second.value;
  }

  void keep(std::string id, const EvidenceStamp& stamp, const T& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = entries_.find(id); it != entries_.end()) {
      it->second.stamp = stamp;
      it->second.value = value;
      uses_.splice(uses_.begin(), uses_, it->second.use);
      return;
    }
    if (entries_.size() >= capacity_ && !uses_.empty()) {
      entries_.erase(uses_.back());
      uses_.pop_back();
    }
    uses_.push_front(id);
    entries_.emplace(std::move(id), Entry{stamp, value, uses_.begin()});
  }

  const size_t capacity_;
  std::mutex mutex_;
  std::list<std::string> uses_;  // most recently used first
  std::unordered_map<std::string, Entry> entries_;
};

// Results kept per memo: enough for every binding of a busy host.
inline constexpr size_t kEvidenceMemoEntries = 512;

}  // namespace qm::agent_session
