/*
 * Holds the storage of large strings in one process-wide list, sorted by capacity and guarded by
 * one mutex. The take functions build on each other: one removes the smallest string that fits,
 * the next clears it, and the last allocates when nothing fitted. Recycling inserts a string at
 * its place in the order, then evicts from the small end until the total is within the budget
 * again.
 */
#include "wire/frame_buffers.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace qm {

namespace {

struct Pool {
  std::mutex lock;
  std::vector<std::string> kept;  // ascending capacity
  // The sum of the capacities in kept; both change under the same lock.
  size_t bytes = 0;
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: writers may recycle during exit
  return *p;
}

size_t whole_mebibytes(size_t n) {
  const size_t mib = 1048576;
  // Rounds up: 1048577 gives 2097152, while an exact multiple such as 1048576 stays as it is.
  return (n + mib - 1) / mib * mib;
}

}  // namespace

std::string take_kept_frame_room(size_t capacity) {
  std::string out;
  if (capacity < kPooledFrameBufferMinimum) return out;
  Pool& p = pool();
  std::lock_guard<std::mutex> guard(p.lock);
  // The ascending order makes the first match also the smallest one that fits.
  auto fit = std::find_if(p.kept.begin(), p.kept.end(), [&](const std::string& s) { return s.capacity() >= capacity; });
  if (fit != p.kept.end()) {
    out = std::move(*fit);
    p.bytes -= out.capacity();
    p.kept.erase(fit);
  }
  return out;
}

std::string take_kept_frame_buffer(size_t capacity) {
  std::string out = take_kept_frame_room(capacity);
  out.clear();
  return out;
}

std::string take_frame_buffer(size_t capacity) {
  if (capacity < kPooledFrameBufferMinimum) {
    std::string out;
    out.reserve(capacity);
    return out;
  }
  std::string out = take_kept_frame_buffer(capacity);
  // After a miss the string has no storage of its own, so this allocates.
  if (out.capacity() < capacity) out.reserve(whole_mebibytes(capacity));
  return out;
}

void recycle_frame_buffer(std::string&& buffer) {
  const size_t capacity = buffer.capacity();
  // A buffer above the whole budget would push out the others and then itself.
  if (capacity < kPooledFrameBufferMinimum || capacity > kPooledFrameBufferBudget) return;
  std::string kept = std::move(buffer);
  std::vector<std::string> dropped;  // freed after the lock
  Pool& p = pool();
  std::lock_guard<std::mutex> guard(p.lock);
  // The smallest go first when the budget is full: the larger serve more.
  auto at = std::lower_bound(p.kept.begin(), p.kept.end(), capacity,
                             [](const std::string& s, size_t c) { return s.capacity() < c; });
  p.kept.insert(at, std::move(kept));
  p.bytes += capacity;
  while (p.bytes > kPooledFrameBufferBudget) {
    p.bytes -= p.kept.front().capacity();
    dropped.push_back(std::move(p.kept.front()));
    p.kept.erase(p.kept.begin());
  }
}

size_t pooled_frame_buffer_bytes() {
  Pool& p = pool();
  std::lock_guard<std::mutex> guard(p.lock);
  return p.bytes;
}

}  // namespace qm
