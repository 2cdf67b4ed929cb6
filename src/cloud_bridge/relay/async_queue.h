// A bounded queue between the tasks of one relay runtime. The runtime runs
// on one thread, so the queue takes no lock: every call is made on that
// thread, and every waiter is resumed through a post to its executor, never
// from inside the call that satisfied it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

namespace qm::cloud_bridge {

template <class T>
class RelayQueue {
 public:
  // Waiters without an executor of their own are resumed on `executor`.
  RelayQueue(boost::asio::any_io_executor executor, size_t capacity)
      : executor_(std::move(executor)), capacity_(capacity) {}
  RelayQueue(const RelayQueue&) = delete;
  RelayQueue& operator=(const RelayQueue&) = delete;
  ~RelayQueue() { close(); }

  // Queues `value` when there is room; false when the queue is full or
  // closed (the value is dropped).
  bool try_push(T value) {
    if (closed_ || items_.size() >= capacity_) return false;
    deliver(std::move(value));
    return true;
  }

  // Waits for room, then queues `value`; completes with false when the
  // queue closes first.
  //
  // The value waits on the heap: g++ 12 may copy an initiation's arguments
  // bitwise into the awaiting frame, so the initiation holds pointers only.
  template <class Token>
  auto async_push(T value, Token&& token) {
    T* held = new T(std::move(value));
    return boost::asio::async_initiate<Token, void(bool)>(
        [this, held](auto handler) {
          std::unique_ptr<T> owned(held);
          if (closed_) return complete(std::move(handler), false);
          if (items_.size() < capacity_ && pushers_.empty()) {
            deliver(std::move(*owned));
            return complete(std::move(handler), true);
          }
          pushers_.push_back({std::move(*owned), make_waiter<bool>(std::move(handler))});
        },
        token);
  }

  // The next value; nullopt once the queue is closed and drained.
  template <class Token>
  auto async_pop(Token&& token) {
    return boost::asio::async_initiate<Token, void(std::optional<T>)>(
        [this](auto handler) {
          if (!items_.empty()) {
            std::optional<T> v(std::move(items_.front()));
            items_.pop_front();
            admit_pusher();
            return complete(std::move(handler), std::move(v));
          }
          if (closed_) return complete(std::move(handler), std::optional<T>());
          poppers_.push_back(make_waiter<std::optional<T>>(std::move(handler)));
        },
        token);
  }

  // No more values go in; waiting pushers get false, waiting poppers get
  // nullopt once the values already queued are taken.
  void close() {
    if (closed_) return;
    closed_ = true;
    auto pushers = std::move(pushers_);
    for (auto& p : pushers) p.waiter->complete(false);
    auto poppers = std::move(poppers_);
    for (auto& w : poppers) w->complete(std::optional<T>());
  }

  bool closed() const { return closed_; }
  size_t size() const { return items_.size(); }

 private:
  template <class V>
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(V value) = 0;
  };
  template <class V, class Handler>
  struct HandlerWaiter : Waiter<V> {
    HandlerWaiter(RelayQueue* q, Handler h) : queue(q), handler(std::move(h)) {}
    void complete(V value) override { queue->complete(std::move(handler), std::move(value)); }
    RelayQueue* queue;
    Handler handler;
  };
  template <class V, class Handler>
  std::unique_ptr<Waiter<V>> make_waiter(Handler handler) {
    return std::make_unique<HandlerWaiter<V, Handler>>(this, std::move(handler));
  }
  template <class Handler, class V>
  void complete(Handler handler, V value) {
    auto executor = boost::asio::get_associated_executor(handler, executor_);
    boost::asio::post(executor, [h = std::move(handler), v = std::move(value)]() mutable { h(std::move(v)); });
  }

  struct Pusher {
    T value;
    std::unique_ptr<Waiter<bool>> waiter;
  };

  void deliver(T value) {
    if (!poppers_.empty()) {
      auto w = std::move(poppers_.front());
      poppers_.pop_front();
      w->complete(std::optional<T>(std::move(value)));
      return;
    }
    items_.push_back(std::move(value));
  }

  void admit_pusher() {
    if (pushers_.empty() || items_.size() >= capacity_) return;
    Pusher p = std::move(pushers_.front());
    pushers_.pop_front();
    items_.push_back(std::move(p.value));
    p.waiter->complete(true);
  }

  boost::asio::any_io_executor executor_;
  size_t capacity_;
  bool closed_ = false;
  std::deque<T> items_;
  std::deque<Pusher> pushers_;
  std::deque<std::unique_ptr<Waiter<std::optional<T>>>> poppers_;
};

}  // namespace qm::cloud_bridge
