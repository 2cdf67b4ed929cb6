/*
 * Keeps observers in a map keyed by ascending token and delivers notifications to them on the
 * caller's thread. `post` first collects the matching tokens, then looks each one up again just
 * before its call. The mutex covers the map but is never held while an observer runs, so observers
 * can call back into the center.
 */
#include "platform/notification_center.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace qm::platform {

struct NotificationCenter::State {
  struct Entry {
    std::string name;
    // Compared by address only; null matches every posted object.
    const CountedObject* object;
    std::shared_ptr<Observer> observer;
  };
  std::mutex mutex;
  uint64_t next_token = 1;
  std::map<uint64_t, Entry> entries;  // tokens ascend in the order of adding
};

NotificationCenter& NotificationCenter::default_center() {
  static NotificationCenter* center = new NotificationCenter;
  return *center;
}

NotificationCenter::State& NotificationCenter::state() {
  static State* value = new State;
  return *value;
}

uint64_t NotificationCenter::add_observer(std::string name, const CountedObject* object, Observer observer) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  const uint64_t token = s.next_token++;
  s.entries.emplace(token, State::Entry{std::move(name), object, std::make_shared<Observer>(std::move(observer))});
  return token;
}

void NotificationCenter::remove_observer(uint64_t token) {
  State& s = state();
  // Declared before the lock, so it is destroyed after the unlock: the observer's captures may run
  // destructors that call the center.
  std::shared_ptr<Observer> removed;  // ends outside the lock
  std::lock_guard lock(s.mutex);
  if (auto found = s.entries.find(token); found != s.entries.end()) {
    removed = std::move(found->second.observer);
    s.entries.erase(found);
  }
}

void NotificationCenter::post(std::string_view name, CountedObject* object) {
  State& s = state();
  // An observer added during this post has no token here and waits for the next one.
  std::vector<uint64_t> tokens;
  {
    std::lock_guard lock(s.mutex);
    for (const auto& [token, entry] : s.entries) {
      if (entry.name == name && (!entry.object || entry.object == object)) tokens.push_back(token);
    }
  }
  const Notification notification{std::string(name), object};
  for (const uint64_t token : tokens) {
    std::shared_ptr<Observer> observer;
    {
      std::lock_guard lock(s.mutex);
      const auto found = s.entries.find(token);
      if (found == s.entries.end()) continue;  // removed by an earlier observer
      // The shared copy keeps the function alive even if it removes itself while running.
      observer = found->second.observer;
    }
    (*observer)(notification);
  }
}

}  // namespace qm::platform
