#pragma once
// A value behind a mutex that is never poisoned: a holder that fails has simply released it.

#include <mutex>
#include <optional>
#include <utility>

namespace morrowen {

template <typename T>
class Guarded {
 public:
  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  class Lock {
   public:
    Lock(std::unique_lock<std::mutex> l, T& v) : lock_(std::move(l)), v_(&v) {}
    T& operator*() const { return *v_; }
    T* operator->() const { return v_; }
    void unlock() { lock_.unlock(); }

   private:
    std::unique_lock<std::mutex> lock_;
    T* v_;
  };

  // Waits for the lock.
  Lock lock() { return Lock(std::unique_lock<std::mutex>(m_), value_); }
  // Takes the lock only when it is free at once.
  std::optional<Lock> try_lock() {
    std::unique_lock<std::mutex> l(m_, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    return Lock(std::move(l), value_);
  }

 private:
  std::mutex m_;
  T value_;
};

}  // namespace morrowen
