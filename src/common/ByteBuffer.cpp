/*
 * Queues bytes in one heap block: Append adds at the tail, compacting or growing when the tail is
 * full, and Consume drops from the front without copying.
 */
#include "common/ByteBuffer.h"

#include <cstring>

namespace rv {

TByteBuffer::TByteBuffer(size_t limit) : limit_(limit) {}

bool TByteBuffer::Append(const void* bytes, size_t n) {
  const size_t count = Count();
  // Subtracting avoids the overflow that `count + n` could have; the count never exceeds the
  // limit.
  if (n > limit_ - count)
    return false;
  if (n == 0)
    return true;
  if (n > capacity_ - write_) {
    if (n <= capacity_ - count) {
      // The consumed front makes room: move the waiting bytes there, once.
      std::memmove(data_.get(), data_.get() + read_, count);
    } else {
      const size_t size = count + n + kGrowthSpare;
      std::unique_ptr<uint8_t[]> block(new uint8_t[size]);
      if (count != 0)
        std::memcpy(block.get(), data_.get() + read_, count);
      data_ = std::move(block);
      capacity_ = size;
    }
    read_ = 0;
    write_ = count;
  }
  std::memcpy(data_.get() + write_, bytes, n);
  write_ += n;
  return true;
}

void TByteBuffer::Consume(size_t n) {
  if (n >= Count())
    Clear();
  else
    read_ += n;
}

}  // namespace rv
