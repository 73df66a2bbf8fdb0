#pragma once
// A slot that one thread fills once, after the value is fully built, and others read.
// Readers see either nothing or the finished value (release store, acquire load).
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace qorva {

template <typename T>
class Published {
 public:
  Published() = default;
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  // Null until published.
  T* get() const { return ptr_.load(std::memory_order_acquire); }
  T* operator->() const { return get(); }
  explicit operator bool() const { return get() != nullptr; }

  // Publishes the value; a slot takes one value for its whole life.
  T* publish(std::shared_ptr<T> value) {
    std::lock_guard lock(publish_mutex_);
    if (owner_) throw std::logic_error("slot already published");
    owner_ = std::move(value);
    ptr_.store(owner_.get(), std::memory_order_release);
    return owner_.get();
  }

 private:
  std::mutex publish_mutex_;
  std::shared_ptr<T> owner_;  // shared_ptr: destructible where T is only declared
  std::atomic<T*> ptr_{nullptr};
};

}  // namespace qorva
