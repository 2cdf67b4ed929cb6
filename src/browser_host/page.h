// The page record of a browser session: its identity, the DevTools session of
// its page target, the Chromium behind it, and what the page verbs keep on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"

namespace qm::browser {

struct ChromiumHandle;

// What one caller of a page (an agent, a terminal, a viewer) has picked on it.
struct AutomationContext {
  std::optional<std::string> selected_frame;  // CSS selector of a same-origin frame
  std::map<std::string, Json> refs;           // "@e<n>" -> element description
  uint64_t generation = 0;                    // the document the refs belong to
};

struct BrowserPage {
  std::string browser_id;
  std::string session_id;
  std::string worktree_path;
  std::string owner_id;
  std::string profile;
  std::string cdp_session_id;
  std::string runtime_generation;
  std::string downloads_path;
  std::shared_ptr<ChromiumHandle> browser;
  bool chrome_sandbox = false;

  // Held by one acting verb from its start to its end (and by close);
  // waiters give up after 5 s.
  std::timed_mutex action_lock;
  // Serialises a viewer's attach with the stop of the screencast.
  std::mutex screencast_lock;
  // Guards the fields below; never held across a DevTools command.
  std::mutex page_lock;
  // Attached viewers by viewer_id, with the time each was last seen; the
  // viewer that holds control of the page, if any.
  std::map<std::string, std::chrono::steady_clock::time_point> viewers;
  std::optional<std::string> controller;
  bool screencast_active = false;
  // The navigation-history flags a viewer's toolbar shows, and when they
  // were last asked of Chromium.
  bool can_go_back = false;
  bool can_go_forward = false;
  std::chrono::steady_clock::time_point history_checked_at{};
  Json activity;
  std::map<std::string, AutomationContext> automation_contexts;
  std::string current_context;
  uint64_t next_ref_number = 1;
};

// True while the page's Chromium connection has not stopped.
bool page_is_running(const BrowserPage& page);

}  // namespace qm::browser
