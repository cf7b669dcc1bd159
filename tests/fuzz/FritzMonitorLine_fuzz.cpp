// A line of the router's call monitor taken apart and, when it is a RING, turned into a call:
// total for every byte sequence, every field bounded and free of control characters, and the
// record a valid one of the adapter.
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/TextUtil.h"
#include "server/FritzMonitorLine.h"
#include "server/NDAFritzBox.h"

namespace {

void Check(const std::string& field) {
  if (field.size() > rv::kMaxFritzField || rv::HasControlCharacters(field) ||
      field.find('"') != std::string::npos)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const rv::TFritzMonitorEvent e = rv::ParseFritzMonitorLine(line);
  for (const std::string* field : {&e.ConnectionId, &e.Caller, &e.Called, &e.Line, &e.Name})
    Check(*field);
  if (e.DateValid && (e.Month < 1 || e.Month > 12 || e.Day < 1 || e.Day > 31 || e.Hour > 23 ||
                      e.Minute > 59 || e.Second > 59))
    std::abort();
  if (e.Kind == rv::TFritzMonitorEvent::EKind::Ring) {
    const rv::TDateTime now{2026, 12, 18, 12, 0, 0, 0};
    rv::PNumberDisplayData call = rv::FritzRingRecord(0, e, now);
    if (!call || call->DayOfWeek() < 0 || call->DayOfWeek() > 6 || call->Number().size() > 20 ||
        e.Caller.compare(0, call->Number().size(), call->Number()) != 0)
      std::abort();
  }
  return 0;
}
