/*
 * Holds bytes in an anonymous private mapping of fixed capacity. The constructor maps once, append
 * and spare/commit fill it from the front, and release unmaps the whole block at once. A
 * moved-from buffer holds nothing and reports mapped().
 */
#include "agent/mapped_buffer.h"

#include <sys/mman.h>

#include <cstring>
#include <utility>

namespace velarix::agent {

MappedBuffer::MappedBuffer(std::size_t capacity) {
  // A zero capacity maps nothing, yet mapped() stays true and spare_size() is 0, so every
  // non-empty append fails.
  if (capacity == 0) return;
  // MAP_NORESERVE reserves no swap for the whole capacity.
  void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    failed_ = true;
    return;
  }
  data_ = static_cast<char*>(p);
  capacity_ = capacity;
}

MappedBuffer::~MappedBuffer() { release(); }

MappedBuffer::MappedBuffer(MappedBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      failed_(std::exchange(other.failed_, false)) {}

MappedBuffer& MappedBuffer::operator=(MappedBuffer&& other) noexcept {
  if (this != &other) {
    // The old mapping is unmapped before this buffer takes over the other's, so it is not leaked.
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    failed_ = std::exchange(other.failed_, false);
  }
  return *this;
}

bool MappedBuffer::append(std::string_view bytes) noexcept {
  if (bytes.size() > spare_size()) return false;
  if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return true;
}

void MappedBuffer::release() noexcept {
  // munmap needs the original length, which is why capacity_ is kept.
  if (data_ != nullptr) ::munmap(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace velarix::agent
