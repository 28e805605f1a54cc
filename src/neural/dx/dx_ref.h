#pragma once

// DxRef<T>: the single owner of one COM reference; Release on destruction.

#include <utility>

namespace vantal::dx_backend {

template <class T>
class DxRef {
 public:
  DxRef() = default;
  explicit DxRef(T* adopted) : ptr_(adopted) {}
  DxRef(const DxRef&) = delete;
  DxRef& operator=(const DxRef&) = delete;
  DxRef(DxRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  DxRef& operator=(DxRef&& other) noexcept {
    if (this != &other) {
      Reset();
      ptr_ = std::exchange(other.ptr_, nullptr);
    }
    return *this;
  }
  ~DxRef() { Reset(); }

  void Reset() {
    if (ptr_) std::exchange(ptr_, nullptr)->Release();
  }
  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  // For creation calls: releases what is held and hands out the slot.
  T** Put() {
    Reset();
    return &ptr_;
  }

 private:
  T* ptr_ = nullptr;
};

}  // namespace vantal::dx_backend
