#pragma once
// A download held in memory until it is verified: one contiguous block whose
// address space is reserved up front (up to the download cap) and becomes
// resident only as bytes arrive. Growing never copies, so the memory a
// download takes is the bytes received, never twice them.
#include <cstddef>
#include <cstdint>
#include <span>

namespace ov::update {

class DownloadBuffer {
 public:
  DownloadBuffer() = default;
  // Throws std::bad_alloc when the address space cannot be had.
  explicit DownloadBuffer(std::size_t capacity);
  ~DownloadBuffer();
  DownloadBuffer(DownloadBuffer&& other) noexcept;
  DownloadBuffer& operator=(DownloadBuffer&& other) noexcept;
  DownloadBuffer(const DownloadBuffer&) = delete;
  DownloadBuffer& operator=(const DownloadBuffer&) = delete;

  // Appends at most what is left of the capacity; answers false (appending
  // nothing) when `bytes` do not fit.
  bool append(std::span<const std::uint8_t> bytes);

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  operator std::span<const std::uint8_t>() const { return bytes(); }

 private:
  void release();

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace ov::update
