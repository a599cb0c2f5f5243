// Arrays that a flush needs for its own length only (its batch, the batch's
// sort keys, the tree update's positions), reused by each thread from one
// flush to the next.
//
// A flush of thousands of changes needs a few megabytes of them. Taken from
// the heap each time they are mostly fresh pages (the node has malloc map
// every block of 128 KiB or more on its own and unmap it when freed), and
// faulting those in, from several threads at once, cost more than the sort
// they serve. So a thread keeps the last two arrays of each element type it
// gave back, each up to kKeepBytes; one taken while both are in use (a
// nested flush, a third array) is simply new. Nothing is shared between
// threads, so there is no lock.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace qvl::smt {

template <typename T>
class ScratchVector {
 public:
  static constexpr size_t kKeepBytes = size_t{4} << 20;

  // An empty vector, with the capacity of one this thread gave back.
  ScratchVector() : v_(take()) {}
  ~ScratchVector() { give_back(std::move(v_)); }
  ScratchVector(const ScratchVector&) = delete;
  ScratchVector& operator=(const ScratchVector&) = delete;

  std::vector<T>& operator*() { return v_; }
  std::vector<T>* operator->() { return &v_; }

 private:
  struct Spares {
    std::vector<T> v[2];
  };
  static Spares& spares() {
    thread_local Spares s;
    return s;
  }
  static std::vector<T> take() {
    Spares& s = spares();
    for (std::vector<T>& v : s.v)
      if (v.capacity() > 0) return std::exchange(v, {});
    return {};
  }
  static void give_back(std::vector<T> v) {
    v.clear();
    if (v.capacity() == 0 || v.capacity() * sizeof(T) > kKeepBytes) return;
    Spares& s = spares();
    std::vector<T>* smaller = &s.v[0];
    if (s.v[1].capacity() < smaller->capacity()) smaller = &s.v[1];
    if (smaller->capacity() < v.capacity()) *smaller = std::move(v);
  }

  std::vector<T> v_;
};

}  // namespace qvl::smt
