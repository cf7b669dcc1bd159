// A caller-ID modem's output, in pieces of any size, through the line reader and into call
// records: total for every byte, lines and blocks stay bounded, and no record carries a control
// character or a double quote into the system.
#include <cstdlib>
#include <string>
#include <vector>

#include "common/TextUtil.h"
#include "fuzz/FuzzInput.h"
#include "server/ModemCallerId.h"

namespace {

void Check(const rv::PNumberDisplayData& call) {
  if (!call)
    std::abort();
  const std::string number = call->Number();
  if (number.size() > 20 || number.find('"') != std::string::npos ||
      rv::HasControlCharacters(number) || rv::HasControlCharacters(call->LineName()))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rv::fuzz::TFuzzInput input(data, size);
  rv::TModemLineReader reader;
  rv::TModemRingCycle rings;
  const rv::TDateTime now{2026, 12, 18, 12, 0, 0, 0, 5};
  uint32_t tick = 0;
  std::vector<rv::TModemEvent> events;
  while (!input.Empty()) {
    const uint8_t step = input.Byte();
    tick += step * 100u;
    if (step == 0xFF)
      reader.Flush(events);
    else
      reader.Feed(input.Piece(64), events);
    if (rings.Expire(tick))
      Check(rv::ModemCallRecord(0, nullptr, now));
    for (const rv::TModemEvent& e : events) {
      if (e.Text.size() > rv::TModemLineReader::kMaxGarbageText)
        std::abort();
      if (e.Kind == rv::TModemEvent::EKind::Block) {
        for (const auto* field :
             {&e.Block.Date, &e.Block.Time, &e.Block.Number, &e.Block.Name, &e.Block.Message}) {
          if (*field && (*field)->size() > rv::TModemLineReader::kMaxLine)
            std::abort();
        }
        rings.Block(tick);
        Check(rv::ModemCallRecord(0, &e.Block, now));
      } else if (e.Kind == rv::TModemEvent::EKind::Ring && rings.Ring(tick)) {
        Check(rv::ModemCallRecord(0, nullptr, now));
      }
    }
    events.clear();
  }
  return 0;
}
