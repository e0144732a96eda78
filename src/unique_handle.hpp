#pragma once
// One owner for one handle of a C library or of the system: the handle is
// freed once, by the function its library names for it, when its owner goes
// or takes another; an owner moves and never copies. Types that do more than
// this (count references, wipe what they hold, undo a state) are written out
// where they are used.
#include <utility>

namespace ov {

// `Free(handle)` is called for every held handle other than `None`, the
// value that means "no handle" (nullptr for pointers, -1 for a file
// descriptor).
template <typename T, auto Free, T None = T{}>
class UniqueHandle {
 public:
  UniqueHandle() = default;
  // Takes over `handle`, which the caller owned.
  explicit UniqueHandle(T handle) noexcept : handle_(handle) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, None)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    reset(std::exchange(other.handle_, None));
    return *this;
  }
  ~UniqueHandle() { reset(); }

  T get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != None; }
  // Frees the held handle and takes `handle` instead.
  void reset(T handle = None) noexcept {
    const T old = std::exchange(handle_, handle);
    if (old != None) Free(old);
  }
  // Hands the handle over to the caller, who frees it.
  T release() noexcept { return std::exchange(handle_, None); }
  // For functions that hand a new handle out through a pointer: frees the
  // held one first.
  T* put() noexcept {
    reset();
    return &handle_;
  }

 private:
  T handle_ = None;
};

}  // namespace ov
