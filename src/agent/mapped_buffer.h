#pragma once
// Bytes of at most a fixed capacity in a private anonymous mapping of their
// own. Memory is taken page by page as bytes arrive and goes back to the
// system, whole, when the buffer goes. A large block from the heap would stay
// in the arena of whichever thread filled it, ready for reuse, after it is
// freed: for bodies and files that a peer or a server controls, read on any
// runtime worker, that kept a process at several times their bound.

#include <cstddef>
#include <string_view>

namespace velarix::agent {

class MappedBuffer {
 public:
  MappedBuffer() = default;
  // Reserves `capacity` bytes of address space; mapped() tells whether it could.
  explicit MappedBuffer(std::size_t capacity);
  ~MappedBuffer();
  MappedBuffer(MappedBuffer&& other) noexcept;
  MappedBuffer& operator=(MappedBuffer&& other) noexcept;
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;

  bool mapped() const noexcept { return !failed_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  std::string_view view() const noexcept { return {data_, size_}; }
  friend bool operator==(const MappedBuffer& b, std::string_view text) noexcept { return b.view() == text; }

  // Appends all of `bytes`, or nothing when they would pass the capacity.
  bool append(std::string_view bytes) noexcept;
  // Room for appending in place: fill some of it, then commit what was filled.
  char* spare() noexcept { return data_ + size_; }
  std::size_t spare_size() const noexcept { return capacity_ - size_; }
  void commit(std::size_t n) noexcept { size_ += n; }

 private:
  void release() noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool failed_ = false;
};

}  // namespace velarix::agent
