#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace rv {

// A growable byte buffer of bytes waiting to be sent, as both ends of the simulator link keep one
// (the simulator adapter's request buffer, the simulator's response buffer). Append grows the
// block to the needed size plus 256 bytes; Consume drops bytes from the front. The buffer is
// bounded: an Append that would take it past Limit() stores nothing and answers false. Not
// locked: its owner guards it.
class TSendBuffer {
 public:
  static constexpr size_t kDefaultLimit = 64 * 1024;
  explicit TSendBuffer(size_t limit = kDefaultLimit);

  const uint8_t* Data() const { return data_.get(); }
  size_t Capacity() const { return capacity_; }
  size_t Count() const { return count_; }
  size_t Limit() const { return limit_; }

  // Re-allocates to n bytes keeping the content (cut to n bytes).
  void SetCapacity(size_t n);
  bool Append(const void* bytes, size_t n);
  // n >= Count empties the buffer; otherwise the first n bytes go.
  void Consume(size_t n);

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t capacity_ = 0;
  size_t count_ = 0;
  size_t limit_;
};

}  // namespace rv
