/*
 * Delivers held requests in a loop: each pass drops expired items, copies the held list under its
 * lock, then forwards the copies one at a time with no lock held. A client that is away, still
 * inside its reconnect delay, or gives no reply is skipped for the rest of the pass, so its later
 * items can't overtake an earlier one. The pass returns how long to sleep, and a wake cuts that
 * sleep short.
 */
#include "artifact_outbox/delivery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <unordered_set>

#include "artifact_outbox/store.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/scoped_fd.h"

namespace qm::artifact_outbox {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLongestSleep = std::chrono::seconds(30);
// Puts the wake just after a reconnect delay ends; waking a moment early would find the client
// still not due.
constexpr auto kScheduleMargin = std::chrono::milliseconds(50);
constexpr size_t kRequestReadLimit = 33554432;  // one frame

// A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
uint64_t unix_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

bool is_held(ArtifactOutbox& outbox, const std::string& id) {
  std::lock_guard<std::mutex> guard(outbox.held_lock);
  for (const auto& r : loaded_records(outbox)) {
    if (r.id == id) return true;
  }
  return false;
}

// The callback is copied under the lock and called outside it, so it can take locks of its own.
bool client_connected(ArtifactOutbox& outbox, const std::string& client_id) {
  std::function<bool(const std::string&)> test;
  {
    std::lock_guard<std::mutex> guard(outbox.client_connected_lock);
    test = outbox.is_client_connected;
  }
  return !test || test(client_id);
}

// A delay that has run out is erased here, so the entry serves one reconnect.
bool client_due(ArtifactOutbox& outbox, const std::string& client_id) {
  std::lock_guard<std::mutex> guard(outbox.reconnects_lock);
  auto it = outbox.outbox_reconnects.find(client_id);
  if (it == outbox.outbox_reconnects.end()) return true;
  if (Clock::now() < it->second) return false;
  outbox.outbox_reconnects.erase(it);
  return true;
}

// The held request, read without following a link and parsed.
std::optional<Json> read_request(const std::string& path, std::string* error) {
  // O_NONBLOCK keeps the open from hanging on a FIFO before the file type check rejects it.
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    *error = system_error_text(errno);
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "not a regular file";
    return std::nullopt;
  }
  std::string text;
  text.reserve(static_cast<size_t>(std::min<off_t>(st.st_size, kRequestReadLimit)) + 1);
  char buf[65536];
  // Reads at most one byte past the limit: 33554432 bytes pass, 33554433 are refused.
  while (text.size() <= kRequestReadLimit) {
    const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, kRequestReadLimit + 1 - text.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = system_error_text(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (text.size() > kRequestReadLimit) {
    *error = "larger than one request frame";
    return std::nullopt;
  }
  return parse_json_strict(text, error);
}

void expire(ArtifactOutbox& outbox) {
  const uint64_t now = unix_seconds();
  // While the clock reads less than the lifetime the cutoff is 0, and nothing was queued before
  // second 0, so nothing expires.
  const uint64_t cutoff = now > kHeldItemLifetimeSeconds ? now - kHeldItemLifetimeSeconds : 0;
  std::lock_guard<std::mutex> guard(outbox.held_lock);
  std::vector<OutboxRecord>& held = loaded_records(outbox);
  for (const std::string& id : outbox_ids_queued_before(held, cutoff)) {
    log_line("artifact outbox: dropping publish " + id + "; its Mac has not reconnected in " +
             std::to_string(kHeldItemLifetimeSeconds / 86400) + " days");
    remove_outbox_item(held, outbox.outbox_dir, id);
  }
}

}  // namespace

std::optional<std::chrono::milliseconds> control_wait_for_tests() {
  return test_duration_setting("QUILLMORET_TEST_CONTROL_WAIT_MS");
}

Clock::duration run_outbox_delivery_pass(ArtifactOutbox& outbox, terminal_control::ControlRoute route,
                                         std::chrono::nanoseconds wait) {
  expire(outbox);
  std::vector<OutboxRecord> snapshot;
  {
    std::lock_guard<std::mutex> guard(outbox.held_lock);
    snapshot = loaded_records(outbox);
  }
  std::unordered_set<std::string> skipped;
  for (const OutboxRecord& record : snapshot) {
    if (skipped.count(record.client_id)) continue;
    // The delay is looked at only for a connected client, so a finished delay isn't erased while
    // its client is away.
    if (!client_connected(outbox, record.client_id) || !client_due(outbox, record.client_id)) {
      skipped.insert(record.client_id);
      continue;
    }
    // Earlier forwards may have taken up to `wait` each, and a newer copy may have replaced this
    // item meanwhile.
    if (!is_held(outbox, record.id)) continue;
    std::string error;
    auto request = read_request(outbox_request_path(outbox.outbox_dir, record.id), &error);
    if (!request) {
      // A replacement can also delete the file between the check above and the read; that is no
      // unreadable item.
      if (is_held(outbox, record.id)) {
        log_line("artifact outbox: dropping unreadable publish " + record.id + ": " + error);
        drop_outbox_item(outbox, record.id);
      }
      continue;
    }
    auto outcome = terminal_control::forward_terminal_control(route, record.client_id, std::move(*request), wait);
    using Kind = terminal_control::TerminalControlOutcome::Kind;
    // A refusal is a final answer too, so the item goes either way. Without a reply it stays for a
    // later pass.
    if (outcome.kind == Kind::kReplied) {
      if (outcome.reply.ok()) {
        log_line("artifact outbox: delivered publish " + record.id + " to " + record.client_id);
      } else {
        log_line("artifact outbox: " + record.client_id + " declined publish " + record.id + ": " +
                 outcome.reply.error().message);
      }
      drop_outbox_item(outbox, record.id);
    } else {
      skipped.insert(record.client_id);
    }
  }

  Clock::duration sleep = kLongestSleep;
  {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> guard(outbox.reconnects_lock);
    for (const auto& [client, at] : outbox.outbox_reconnects) {
      // A delay ending in 10 s gives a sleep of 10.05 s; one ending in 40 s leaves the 30 s cap.
      if (at > now) sleep = std::min<Clock::duration>(sleep, at - now + kScheduleMargin);
    }
  }
  return sleep;
}

void wait_for_outbox_wake(ArtifactOutbox& outbox, Clock::duration timeout) {
  std::unique_lock<std::mutex> guard(outbox.wake_lock);
  // A wake that arrived during the pass left the flag set, so the wait is skipped and the new item
  // is seen at once.
  if (!outbox.wake_flag) outbox.wake_cv.wait_for(guard, timeout);
  outbox.wake_flag = false;
}

void deliver_outbox_loop(ArtifactOutbox& outbox, terminal_control::ControlRoute route, std::chrono::nanoseconds wait) {
  for (;;) wait_for_outbox_wake(outbox, run_outbox_delivery_pass(outbox, route, wait));
}

}  // namespace qm::artifact_outbox
