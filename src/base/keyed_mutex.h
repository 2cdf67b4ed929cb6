// One mutex per key (a path, a repository), made on first use and kept for
// the life of the process.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace qm {

class KeyedMutexes {
 public:
  std::mutex& of(const std::string& key) {
    std::lock_guard<std::mutex> guard(table_lock_);
    auto& slot = mutexes_[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
  }

 private:
  std::mutex table_lock_;
  std::map<std::string, std::unique_ptr<std::mutex>> mutexes_;
};

}  // namespace qm
