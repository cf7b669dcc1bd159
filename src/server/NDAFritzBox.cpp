/*
 * Reassembles the text lines of a FRITZ!Box call monitor from network chunks and reports each RING
 * line as a call. Received collects bytes in line_ until a line end, HandleLine parses the result,
 * and FritzRingRecord builds the record.
 */
#include "server/NDAFritzBox.h"

#include "common/CallPackets.h"
#include "platform/TextCodec.h"

namespace rv {

PNumberDisplayData FritzRingRecord(int32_t adaptorIndex, const TFritzMonitorEvent& ring,
                                   const TDateTime& now) {
  TNumberDisplayValues v;
  v.AdaptorIndex = adaptorIndex;
  // Date and time come from one source as a whole, never mixed field by field.
  if (ring.DateValid) {
    v.Year = ring.Year;
    v.Month = ring.Month;
    v.Day = ring.Day;
    v.Hour = ring.Hour;
    v.Minute = ring.Minute;
  } else {
    v.Year = now.Year;
    v.Month = now.Month;
    v.Day = now.Day;
    v.Hour = now.Hour;
    v.Minute = now.Minute;
  }
  // Taken from the date just chosen, not from now: the router's date may differ from the
  // adapter's.
  v.DayOfWeek = WeekdayOf(v.Year, v.Month, v.Day);
  v.NumType = ring.Caller.empty() ? ntNoNumber : ntValidNumber;
  // A record's number holds at most what an adapter's number field does; the monitor's field
  // may be longer.
  v.Number = ring.Caller.substr(0, Utf8CutLength(ring.Caller, callpacket::kNumberSize));
  return MakeNumberDisplayData(std::move(v));
}

TNDAFritzBox::TNDAFritzBox(int32_t index, INDAEventListener* listener, IClock& clock)
    : TNDANetwork(index, listener, clock, kDefaultPort, "FRITZ!Box") {}

TNDAFritzBox::~TNDAFritzBox() {
  Shutdown();
}

void TNDAFritzBox::Begin(TNetSession&) {
  line_.clear();
  overlong_ = false;
}

void TNDAFritzBox::Received(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t end = bytes.find('\n');
    // Without a line end, end is npos and substr takes all the rest. With "RI" and then
    // "NG;x\nCA", line_ grows to "RING;x", is handled, and "CA" stays for the next chunk.
    const std::string_view part = bytes.substr(0, end);
    if (!overlong_) {
      // Checked before appending, so line_ never exceeds kMaxFritzLine; a line of exactly that
      // length is still accepted.
      if (line_.size() + part.size() > kMaxFritzLine) {
        overlong_ = true;
        line_.clear();
      } else {
        line_.append(part);
      }
    }
    if (end == std::string_view::npos)
      return;
    bytes.remove_prefix(end + 1);
    if (overlong_) {
      overlong_ = false;
      ReportError("長すぎる行を読み捨てました。");
    } else {
      HandleLine(line_);
    }
    // Cleared only now because HandleLine works on a view into line_.
    line_.clear();
  }
}

void TNDAFritzBox::HandleLine(std::string_view line) {
  const TFritzMonitorEvent e = ParseFritzMonitorLine(line);
  if (e.Kind == TFritzMonitorEvent::EKind::Ring) {
    if (WantsTrace())
      ReportTrace("着信 " + e.ConnectionId + " (" + e.Called + ", " + e.Line + ")");
    ReportCall(FritzRingRecord(Index(), e, Clock().Now()));
  } else if (WantsTrace() && !e.Name.empty()) {
    ReportTrace(e.Name + " " + e.ConnectionId);
  }
}

}  // namespace rv
