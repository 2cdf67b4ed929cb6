// An unbounded queue between threads that either side can close.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace qm::watcher {

template <typename T>
class Channel {
 public:
  // False once the channel is closed: the receiver is gone.
  bool send(T value) {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (closed_) return false;
      items_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }

  // Waits for the next item; nullopt once closed (queued items are dropped).
  std::optional<T> receive() {
    std::unique_lock<std::mutex> g(lock_);
    ready_.wait(g, [&] { return closed_ || !items_.empty(); });
    return take(g);
  }

  // As receive(), giving up at `deadline`. `closed` tells the two nullopts apart.
  std::optional<T> receive_until(std::chrono::steady_clock::time_point deadline, bool* closed) {
    std::unique_lock<std::mutex> g(lock_);
    ready_.wait_until(g, deadline, [&] { return closed_ || !items_.empty(); });
    *closed = closed_;
    return take(g);
  }

  void close() {
    {
      std::lock_guard<std::mutex> g(lock_);
      closed_ = true;
      items_.clear();
    }
    ready_.notify_all();
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (closed_ || items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace qm::watcher
