#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

namespace rv {

// The byte buffer of every connection that queues bytes for a socket: the server's TCP clients
// (responses and events), the TCP receiver (its requests), both ends of the simulator link.
//
// Layout: one block with a read index and a write index; the bytes waiting are those between
// them. Consume only moves the read index, so sending part of the buffer never moves the rest.
// Append writes at the write index; when the tail has no room it first moves the waiting bytes
// to the front of the block (only if that makes room), and otherwise grows the block to the
// bytes it must hold plus 256 spare bytes. The block never shrinks. Emptying the buffer puts both
// indices back to the front.
//
// Bounded: an Append that would take the waiting bytes past Limit() stores nothing and answers
// false. Not locked: its owner guards it.
class TByteBuffer {
 public:
  static constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();
  // The bound of the simulator link's buffers.
  static constexpr size_t kDefaultLimit = 64 * 1024;
  static constexpr size_t kGrowthSpare = 256;

  explicit TByteBuffer(size_t limit = kDefaultLimit);
  TByteBuffer(const TByteBuffer&) = delete;
  TByteBuffer& operator=(const TByteBuffer&) = delete;

  // The first waiting byte; valid until the next Append.
  const uint8_t* Data() const { return data_.get() + read_; }
  const char* Chars() const { return reinterpret_cast<const char*>(Data()); }
  size_t Count() const { return write_ - read_; }
  bool Empty() const { return write_ == read_; }
  size_t Capacity() const { return capacity_; }
  size_t Limit() const { return limit_; }
  std::string Text() const { return std::string(Chars(), Count()); }

  bool Append(const void* bytes, size_t n);
  bool Append(std::string_view text) { return Append(text.data(), text.size()); }
  // Drops the first n waiting bytes; n >= Count() empties the buffer.
  void Consume(size_t n);
  void Clear() { read_ = write_ = 0; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t capacity_ = 0;
  size_t read_ = 0;
  size_t write_ = 0;
  size_t limit_;
};

}  // namespace rv
