// The line splitter fed in pieces of any size: total, bounded, and every line it hands out is
// free of CR and LF.
#include <cstdlib>

#include "common/TextSeparator.h"
#include "fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kMaxPending = 512;
  rv::fuzz::TFuzzInput in(data, size);
  rv::TCRLFTextSeparator separator(kMaxPending);
  rv::TStringPropertyList headers(false);
  while (!in.Empty()) {
    std::string_view piece = in.Piece(48);
    separator.AddText(piece.data(), static_cast<int32_t>(piece.size()));
    while (separator.HasLine()) {
      std::string line = separator.FetchLine();
      if (line.find_first_of("\r\n") != std::string::npos)
        std::abort();
      headers.Add(line, line);
      headers.Find(line);
    }
  }
  return 0;
}
