// Small helpers shared by the fuzz targets: the input cut into pieces, as the network and the
// serial line deliver bytes in pieces of any size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rv::fuzz {

// Reads the fuzzer's bytes front to back; every read is total (past the end it gives zeros or
// an empty text).
class TFuzzInput {
 public:
  TFuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool Empty() const { return pos_ >= size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // The next 1..maxLength bytes (fewer at the end); the length comes from the input itself.
  std::string_view Piece(size_t maxLength) {
    size_t n = 1 + Byte() % maxLength;
    if (n > size_ - (pos_ < size_ ? pos_ : size_))
      n = size_ - (pos_ < size_ ? pos_ : size_);
    std::string_view piece(reinterpret_cast<const char*>(data_) + pos_, n);
    pos_ += n;
    return piece;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace rv::fuzz
