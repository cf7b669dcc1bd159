/*
 * Keeps unsent bytes in one heap block, packed from its start: Append adds at the end, Consume
 * moves the remainder to the front.
 */
#include "common/SendBuffer.h"

#include <cstring>

namespace rv {

TSendBuffer::TSendBuffer(size_t limit) : limit_(limit) {}

void TSendBuffer::SetCapacity(size_t n) {
  std::unique_ptr<uint8_t[]> block(n ? new uint8_t[n] : nullptr);
  if (count_ > n)
    count_ = n;
  if (count_)
    std::memcpy(block.get(), data_.get(), count_);
  data_ = std::move(block);
  capacity_ = n;
}

bool TSendBuffer::Append(const void* bytes, size_t n) {
  // count_ never passes limit_, so the subtraction cannot wrap, whereas count_ + n could for a
  // huge n.
  if (n > limit_ - count_)
    return false;
  if (count_ + n > capacity_)
    SetCapacity(count_ + n + 256);
  if (n)
    std::memcpy(data_.get() + count_, bytes, n);
  count_ += n;
  return true;
}

void TSendBuffer::Consume(size_t n) {
  if (n >= count_) {
    count_ = 0;
  } else if (n > 0) {
    std::memmove(data_.get(), data_.get() + n, count_ - n);
    count_ -= n;
  }
}

}  // namespace rv
