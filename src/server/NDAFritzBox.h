#pragma once

#include <string>
#include <string_view>

#include "server/FritzMonitorLine.h"
#include "server/NDANetwork.h"

namespace rv {

// A FRITZ!Box call monitor as a call source: a TCP connection to the router's monitor port
// (kDefaultPort unless the port name gives one) that reports each call as a line. Every RING
// line is a call; CALL, CONNECT and DISCONNECT lines are traced and otherwise ignored. The
// record's date and time are the router's (the adapter's clock when the line's are not valid).
//
// Threads: those of TNDANetwork; the line buffer belongs to the read thread.
class TNDAFritzBox final : public TNDANetwork {
 public:
  static constexpr uint16_t kDefaultPort = 1012;

  TNDAFritzBox(int32_t index, INDAEventListener* listener, IClock& clock = SystemClock());
  ~TNDAFritzBox() override;

 protected:
  // A new connection starts with a new line: what a lost one left half is dropped.
  void Begin(TNetSession& session) override;
  void Received(std::string_view bytes) override;

 private:
  void HandleLine(std::string_view line);

  std::string line_;       // the line received so far, at most kMaxFritzLine bytes
  bool overlong_ = false;  // the line in progress went past the bound: dropped up to its end
};

// The record of a RING line for adapter `adaptorIndex`; `now` stands in for a date the line
// does not give validly.
PNumberDisplayData FritzRingRecord(int32_t adaptorIndex, const TFritzMonitorEvent& ring,
                                   const TDateTime& now);

}  // namespace rv
