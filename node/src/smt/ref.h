// Ref<T>: an owning pointer to an object with an intrusive atomic reference
// count, the sharing primitive of the persistent map and the tree.
//
// T derives from RefCounted and provides `static void destroy(const T*)`,
// which frees an object whose count reached zero (so that a small family of
// node types can be freed without a virtual destructor). Copying a Ref adds
// one to the count (relaxed), dropping one subtracts one (acquire-release);
// the count is the number of Refs, across all threads, that own the object.
//
// unique() is true when this Ref is the only owner. Only then may the owner
// change the object in place: no other thread can reach it, because reaching
// it needs a Ref, and every Ref is counted. The acquire load pairs with the
// release of the last other owner, so its accesses happen before the change.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "util/fault.h"

namespace qvl::smt {

class RefCounted {
 public:
  RefCounted() = default;
  // A copy of an object is a new object with its own count.
  RefCounted(const RefCounted&) : rc_(1) {}
  RefCounted& operator=(const RefCounted&) { return *this; }

 private:
  template <typename T>
  friend class Ref;
  mutable std::atomic<uint32_t> rc_{1};
};

template <typename T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  Ref(const Ref& other) : p_(other.p_) { retain(p_); }
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  template <typename U>
  requires std::is_convertible_v<U*, T*> Ref(Ref<U>&& other)
  noexcept : p_(other.release()) {}
  template <typename U>
  requires std::is_convertible_v<U*, T*> Ref(const Ref<U>& other) : p_(other.get()) { retain(p_); }
  ~Ref() { drop(p_); }

  Ref& operator=(const Ref& other) {
    retain(other.p_);
    drop(std::exchange(p_, other.p_));
    return *this;
  }
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) drop(std::exchange(p_, std::exchange(other.p_, nullptr)));
    return *this;
  }

  // Takes ownership of a newly allocated object (its count is 1).
  static Ref adopt(T* fresh) {
    Ref r;
    r.p_ = fresh;
    return r;
  }
  // A new owner of an object that some other Ref already owns.
  static Ref share(T* owned) {
    retain(owned);
    return adopt(owned);
  }
  template <typename... Args>
  static Ref make(Args&&... args) {
    return adopt(new T(std::forward<Args>(args)...));
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  bool operator==(const Ref& other) const { return p_ == other.p_; }

  // Precondition: non-null.
  bool unique() const { return p_->rc_.load(std::memory_order_acquire) == 1; }
  uint32_t use_count() const { return p_ ? p_->rc_.load(std::memory_order_acquire) : 0; }

  // Gives up ownership without dropping the count.
  T* release() { return std::exchange(p_, nullptr); }

 private:
  static void retain(const T* p) {
    if (p == nullptr) return;
    // A count at its limit would wrap into a use after free.
    if (p->rc_.fetch_add(1, std::memory_order_relaxed) == UINT32_MAX) fault("reference count overflow");
  }
  static void drop(const T* p) {
    if (p != nullptr && p->rc_.fetch_sub(1, std::memory_order_acq_rel) == 1) T::destroy(p);
  }

  T* p_ = nullptr;
};

}  // namespace qvl::smt
