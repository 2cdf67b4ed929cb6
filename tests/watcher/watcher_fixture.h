// A started FileWatcher whose fs/changed batches are collected for the test.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/test_client.h"
#include "watcher/file_watcher.h"

namespace qm::watcher::testing {

struct Batch {
  std::string client_id;
  Json events;
};

// Serves as the sink of the watcher. The lock guards batches_, so deliveries can come from another
// thread while the test polls.
class Collector {
 public:
  size_t operator()(const std::string& client_id, const Json& params) {
    std::lock_guard<std::mutex> g(lock_);
    batches_.push_back({client_id, params.at("events")});
    return 1;
  }
  std::vector<Batch> batches() const {
    std::lock_guard<std::mutex> g(lock_);
    return batches_;
  }
  // Every record delivered to `client_id`, in order.
  std::vector<Json> records(const std::string& client_id) const {
    // batches() hands over a copy taken under the lock, so the loop runs unlocked. Holding lock_
    // here as well would deadlock, as std::mutex is not recursive.
    std::vector<Json> out;
    for (const auto& b : batches()) {
      if (b.client_id != client_id) continue;
      for (const auto& e : b.events) out.push_back(e);
    }
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> g(lock_);
    batches_.clear();
  }

 private:
  mutable std::mutex lock_;
  std::vector<Batch> batches_;
};

// O_APPEND makes a repeated touch grow the file, so a second call still modifies it. A failed
// ASSERT leaves only this function, not the calling test.
inline void touch(const std::string& path, const std::string& bytes = "x") {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

inline bool has_record(const std::vector<Json>& records, const std::string& type, const std::string& path) {
  for (const auto& r : records) {
    if (r["type"] == type && r["path"] == path) return true;
  }
  return false;
}

// The pointer is into `records` and lives no longer than that vector, so the caller keeps the
// vector in a variable and does not pass a temporary.
inline const Json* find_record(const std::vector<Json>& records, const std::string& type, const std::string& path) {
  for (const auto& r : records) {
    if (r["type"] == type && r["path"] == path) return &r;
  }
  return nullptr;
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start_watcher(*watcher, [this](const std::string& id, const Json& p) { return sink(id, p); }));
  }

  // Adds a watch and waits until the platform delivers changes for it: the
  // answer of fs/watch comes before the watch is installed.
  std::string watch(const std::string& client, const std::string& path, bool recursive,
                    const std::string& probe_dir = "") {
    auto r = watcher->watch_path(WatchSpec{path, recursive}, client);
    EXPECT_TRUE(r.ok());
    const std::string dir = probe_dir.empty() ? path : probe_dir;
    const std::string probe = dir + "/.probe-" + std::to_string(++probes_);
    // A write made before the watch is installed may go unreported, so the probe is touched again
    // on each try.
    EXPECT_TRUE(test::eventually([&] {
      touch(probe);
      return !sink.records(client).empty() && has_record(sink.records(client), "modified", probe);
    })) << "watch of " << path << " never became active";
    ::unlink(probe.c_str());
    // The probe's deletion has to arrive before the clear, or its record could show up among those
    // the test looks at.
    EXPECT_TRUE(test::eventually([&] { return has_record(sink.records(client), "deleted", probe); }));
    sink.clear();
    // EXPECT does not stop the test, so a failed watch gives an empty id here.
    return r.ok() ? r.value().watch_id : std::string();
  }

  std::vector<Json> wait_for(const std::string& client, const std::string& type, const std::string& path) {
    EXPECT_TRUE(test::eventually([&] { return has_record(sink.records(client), type, path); }))
        << "no " << type << " record for " << path << " to " << client;
    return sink.records(client);
  }

  std::string mkdir_in(const std::string& path) {
    EXPECT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
    return path;
  }

  // Declared before watcher and so destroyed after it: the callback given to start_watcher writes
  // here through `this`.
  Collector sink;
  std::shared_ptr<FileWatcher> watcher = new_file_watcher();
  test::TempDir dir{"qmwatch"};
  int probes_ = 0;
};

}  // namespace qm::watcher::testing
