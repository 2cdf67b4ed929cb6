// A queue of jobs for a pool of workers, taken in arrival order. An offer to
// a full queue fails at once, so a reader never waits on its workers; once
// closed, the workers drain what was queued and then get nullopt.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>

namespace qm {

template <typename T>
class JobQueue {
 public:
  enum class Offer { kAccepted, kFull, kClosed };

  explicit JobQueue(size_t capacity = std::numeric_limits<size_t>::max()) : capacity_(capacity) {}

  Offer offer(T job) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (closed_) return Offer::kClosed;
      if (jobs_.size() >= capacity_) return Offer::kFull;
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
    return Offer::kAccepted;
  }

  // The next job, waiting without limit; nullopt once closed and drained.
  std::optional<T> take() {
    std::unique_lock<std::mutex> guard(lock_);
    ready_.wait(guard, [&] { return closed_ || !jobs_.empty(); });
    if (jobs_.empty()) return std::nullopt;
    T job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }

  void close() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<T> jobs_;
  bool closed_ = false;
};

}  // namespace qm
