// The default notification center: observers of a notification name (for
// every object, or for one) called synchronously on the posting thread, in
// the order they were added. An observer may add or remove observers while
// it runs; one removed before its turn is not called.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/counted_object.h"

namespace qm::platform {

struct Notification {
  std::string name;
  CountedObject* object = nullptr;  // valid during the call
};

class NotificationCenter {
 public:
  using Observer = std::function<void(const Notification&)>;
  static NotificationCenter& default_center();

  // `object` null observes the name for every object. The token, never 0,
  // ends the observation through remove_observer.
  uint64_t add_observer(std::string name, const CountedObject* object, Observer observer);
  void remove_observer(uint64_t token);
  void post(std::string_view name, CountedObject* object);

 private:
  NotificationCenter() = default;
  struct State;
  State& state();
};

}  // namespace qm::platform
