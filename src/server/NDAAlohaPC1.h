#pragma once

#include <memory>
#include <string>

#include "server/NumberDisplayAdaptor.h"

namespace rv {

class TAlohaPC1Comm;

// The adapter for a real AlohaPC1 on a serial port. Its line component reports on its own watch
// thread (AsyncHandling), and each report goes straight to the listener.
//
// A device that goes away (the line's watch thread finds it gone) makes the adapter closed:
// IsOpen turns false, the owner hears of it through the lost handler, and the next Open lets
// the dead line go and opens the port again. Line errors of a device that is still there leave
// the adapter open.
//
// Threads: as TNumberDisplayAdaptor. Close does not take the access lock, so a memory command
// running on another thread fails with the line's errors. The destructor frees the line first
// (which waits for its watch thread), so no report arrives after it.
class TNDAAlohaPC1 : public TNumberDisplayAdaptor {
 public:
  TNDAAlohaPC1(int32_t index, INDAEventListener* listener, IClock& clock = SystemClock());
  ~TNDAAlohaPC1() override;

  bool IsOpen() override;
  std::string GetPortName() override;
  // Raises EAlohaPC1CommError $0110 while open (the port stays as it was).
  void SetPortName(const std::string& name) override;
  void Open() override;
  void Close() override;
  // The entry is cut to its low 8 bits.
  void ReadMemory(int32_t entry, PNumberDisplayData& data) override;
  void WriteMemory(const std::string& text) override;

  TAlohaPC1Comm& Comm() { return *comm_; }

 private:
  std::unique_ptr<TAlohaPC1Comm> comm_;
};

}  // namespace rv
