// Reference-counted objects with weak references, as the Mac programs use
// NSObject, `__weak` variables and hash tables with weak members.
//
// A new object holds one reference (its creator's). retain and release may
// come from any thread; the last release destroys the object on the thread
// that made it. A weak reference never keeps the object alive and loads as
// null from the moment the last strong reference is gone.
#pragma once

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

namespace qm::platform {

class CountedObject {
 public:
  CountedObject();
  CountedObject(const CountedObject&) = delete;
  CountedObject& operator=(const CountedObject&) = delete;

  void retain() const noexcept;
  void release() const noexcept;
  long retain_count() const noexcept;

 protected:
  virtual ~CountedObject();

 private:
  template <typename T>
  friend class Weak;
  struct Control {
    std::atomic<long> strong{1};
    CountedObject* object = nullptr;
  };
  std::shared_ptr<Control> control_;
};

// A strong reference.
template <typename T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  // Takes a new reference on `object`.
  explicit Ref(T* object) : object_(object) {
    if (object_) object_->retain();
  }
  // Takes over the reference the caller holds.
  static Ref adopt(T* object) {
    Ref ref;
    ref.object_ = object;
    return ref;
  }
  Ref(const Ref& other) : Ref(other.object_) {}
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  template <typename U>
  Ref(Ref<U> other) : object_(other.leak()) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() {
    if (object_) object_->release();
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Gives the reference to the caller.
  T* leak() { return std::exchange(object_, nullptr); }

 private:
  T* object_ = nullptr;
};

// A weak reference.
template <typename T>
class Weak {
 public:
  Weak() = default;
  explicit Weak(T* object) {
    if (object) control_ = static_cast<const CountedObject*>(object)->control_;
  }
  // A strong reference while the object lives, else null.
  Ref<T> load() const {
    if (!control_) return nullptr;
    long count = control_->strong.load(std::memory_order_relaxed);
    while (count > 0) {
      if (control_->strong.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel,
                                                 std::memory_order_relaxed)) {
        return Ref<T>::adopt(static_cast<T*>(control_->object));
      }
    }
    return nullptr;
  }
  bool refers_to(const T* object) const {
    return object && control_ == static_cast<const CountedObject*>(object)->control_;
  }
  bool expired() const { return !control_ || control_->strong.load(std::memory_order_acquire) == 0; }

 private:
  std::shared_ptr<CountedObject::Control> control_;
};

// A set of objects held weakly (no lock: one thread uses it). Dead members
// drop out on their own.
template <typename T>
class WeakHashTable {
 public:
  void add(T* object) {
    if (!object || contains(object)) return;
    compact();
    members_.emplace_back(object);
  }
  void remove(const T* object) {
    std::erase_if(members_, [&](const Weak<T>& weak) { return weak.refers_to(object); });
  }
  bool contains(const T* object) const {
    for (const auto& weak : members_) {
      if (weak.refers_to(object) && !weak.expired()) return true;
    }
    return false;
  }
  // Strong references to every live member, in the order they were added.
  std::vector<Ref<T>> all_objects() const {
    std::vector<Ref<T>> live;
    for (const auto& weak : members_) {
      if (Ref<T> ref = weak.load()) live.push_back(std::move(ref));
    }
    return live;
  }
  size_t count() const { return all_objects().size(); }

 private:
  void compact() {
    std::erase_if(members_, [](const Weak<T>& weak) { return weak.expired(); });
  }
  std::vector<Weak<T>> members_;
};

}  // namespace qm::platform
