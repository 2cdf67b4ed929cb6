// What the browser host keeps while it runs: live pages, the session registry
// and the creation journal that "sessions.json" and "operations.json" hold.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/json.h"
#include "browser_host/page.h"

namespace qm::browser {

struct BrowserViewerEndpoint;

// One session ever started and not forgotten, as "sessions.json" stores it
// (members written in this order).
struct BrowserSessionRecord {
  std::string browser_id;
  std::string session_id;
  std::string worktree_path;
  std::string owner_id;
  std::string profile;
  std::string url;
  std::string title;
  uint64_t generation = 0;
  std::string state;  // "running", "interrupted" or "stopped"

  bool operator==(const BrowserSessionRecord&) const = default;
};

// One per host process, shared by every thread. Each map has its own mutex;
// `persist_lock` comes before the registry and operations mutexes, the pages
// mutex before the current-pages mutex.
struct BrowserHostState {
  std::string socket_path;
  std::string home;

  std::mutex pages_lock;
  std::map<std::string, std::shared_ptr<BrowserPage>> pages;

  std::mutex registry_lock;
  std::map<std::string, BrowserSessionRecord> registry;

  std::mutex current_pages_lock;
  std::map<std::string, std::string> current_pages;  // owner key -> browser_id

  std::atomic<uint64_t> pending_starts{0};

  std::mutex lifecycle_lock;
  std::set<std::string> lifecycle_keys;

  std::mutex operations_lock;
  std::map<std::string, Json> operations;  // journal key -> entry

  std::mutex persist_lock;  // serialises the writers of both state files

  // The loopback viewer listener, made by the first "browser.viewer.endpoint".
  std::mutex viewer_endpoint_lock;
  std::shared_ptr<BrowserViewerEndpoint> viewer_endpoint;
};

}  // namespace qm::browser
