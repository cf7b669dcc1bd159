// The byte stream of a manager interface, cut into pieces as reads deliver it, taken apart into
// messages, each asked whether it is a call (against a pattern the input also gives): total, every
// line, field count and call field within its bound, and the record made of a call safe to carry.
#include <cstdlib>
#include <string>

#include "common/TextUtil.h"
#include "fuzz/FuzzInput.h"
#include "server/AmiMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rv::fuzz::TFuzzInput input(data, size);
  const std::string pattern(input.Piece(16));
  rv::TAmiReader reader;
  while (!input.Empty()) {
    reader.Feed(input.Piece(64), [&](rv::TAmiReader::EItem item, const rv::TAmiMessage& m) {
      if (item == rv::TAmiReader::EItem::Banner) {
        if (reader.Banner().size() > rv::TAmiReader::kMaxLine)
          std::abort();
        return;
      }
      if (m.Fields.empty() || m.Fields.size() > rv::TAmiReader::kMaxFields)
        std::abort();
      for (const auto& [key, value] : m.Fields) {
        if (key.size() + value.size() > rv::TAmiReader::kMaxLine)
          std::abort();
      }
      const auto call = rv::AmiRingingCall(m, pattern);
      if (!call)
        return;
      if (call->Number.size() > 20 || call->Name.size() > rv::kMaxAmiField ||
          call->CallId.size() > rv::kMaxAmiField)
        std::abort();
      rv::TNumberDisplayValues v;
      v.NumType = call->Kind;
      v.Number = call->Number;
      const auto record = rv::MakeNumberDisplayData(v, call->Name);
      if (rv::HasControlCharacters(record->Number()) ||
          rv::HasControlCharacters(record->LineName()))
        std::abort();
    });
  }
  return 0;
}
