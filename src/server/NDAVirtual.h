#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/ByteBuffer.h"
#include "common/CallPackets.h"
#include "common/WSock.h"
#include "platform/Thread.h"
#include "platform/WakeEvent.h"
#include "server/NumberDisplayAdaptor.h"

namespace rv {

class TWSStreamSock;

// State shared by one simulator adapter and one connection thread. Defined in NDAVirtual.cpp;
// both hold it, so whichever ends last frees it.
struct TNDAVirtualLink;

// The adapter that talks to the adapter simulator over TCP instead of a serial line. Its port
// name is the simulator's dotted address and port joined by a colon ("127.0.0.1:9875").
//
// Threads: while open, one TNDAVirtualComThread owns the socket; it reports calls, errors and
// traces to the listener on its own thread. ReadMemory and WriteMemory run on the caller's
// thread under the access lock; requests reach the connection thread through the shared link
// (never through the thread object, which frees itself) and are sent at once. The link refuses
// requests as soon as the thread has begun to end, so nothing is queued on an ended thread.
// Close and the destructor may run at any moment: they cut the link under its gate, which waits
// for a call into the adapter in progress, so an ending thread never touches a freed adapter;
// a memory read that waits is woken and raises "クローズされています。". The adapter must not
// be destroyed from within its own listener call.
class TNDAVirtual : public TNumberDisplayAdaptor {
 public:
  // Time a memory read waits for its answer, and the slice of that wait.
  static constexpr uint32_t kResponseTimeoutMs = 5000;
  static constexpr uint32_t kResponsePollMs = 100;
  // Longest wait of Open for the simulator to take the connection: a host that does not answer
  // must not hold up the thread that opens (the server's start-up, or the re-open thread).
  static constexpr uint32_t kConnectTimeoutMs = 3000;

  TNDAVirtual(int32_t index, INDAEventListener* listener, IClock& clock = SystemClock());
  ~TNDAVirtual() override;

  bool IsOpen() override;                                             // any thread
  std::string GetPortName() override;                                 // any thread
  void SetPortName(const std::string& name) override;                 // any thread, any state
  void Open() override;                                               // manager
  void Close() override;                                              // any thread
  void ReadMemory(int32_t entry, PNumberDisplayData& data) override;  // any thread
  void WriteMemory(const std::string& text) override;                 // any thread
  // Ends a connect in progress ("ホスト接続エラー"); later Opens fail the same way.
  void CancelOpen() override;
  // The connect time-out of later Opens (tests shorten it); kConnectTimeoutMs by default.
  void SetConnectTimeout(uint32_t ms) { connectTimeoutMs_ = ms; }

  // The parts of the port name: Host trimmed and empty without a colon, Port -1 when missing
  // or not a number.
  std::string Host();
  int32_t Port();

  // Called by the connection thread (under the link's gate).
  void CallArrived(const uint8_t* packet);
  void ReportError(const std::string& text);
  // Whether a trace would be kept: asked before building a trace text that costs work.
  bool WantsTrace() const;
  void ReportTrace(const std::string& text);
  // The connection ended by itself (after its own report): the owner's lost handler.
  void ReportConnectionLost() { ReportLost(); }

 private:
  std::shared_ptr<TNDAVirtualLink> CurrentLink();
  // Stops the link's thread (if it still runs) and cuts it off from this adapter.
  static void Detach(TNDAVirtualLink& link);

  TWSLibrary wsLibrary_;   // socket library kept started for the adapter's life
  std::mutex stateMutex_;  // guards the fields below
  std::string portName_;
  std::string host_;
  int32_t port_ = -1;
  std::shared_ptr<TNDAVirtualLink> link_;  // the last connection; open while its link is active
  std::atomic<bool> openCancelled_{false};
  std::atomic<uint32_t> connectTimeoutMs_{kConnectTimeoutMs};
  TWakeEvent cancelOpen_;  // signalled for good by CancelOpen
};

// The connection thread of one open simulator adapter: sleeps until a response arrives or it
// is woken for a request or a stop (only requests the socket would not take are tried again,
// every 100 ms), assembles 32-byte responses, sends queued requests. Frees itself when it ends; its
// end is reported to the adapter through the link.
class TNDAVirtualComThread : public TThread {
 public:
  // Started at once; takes the connected socket.
  static void Run(std::shared_ptr<TNDAVirtualLink> link, std::unique_ptr<TWSStreamSock> socket);
  ~TNDAVirtualComThread() override;

 protected:
  void Execute() override;
  void TerminateRequested() override;

 private:
  TNDAVirtualComThread(std::shared_ptr<TNDAVirtualLink> link,
                       std::unique_ptr<TWSStreamSock> socket);
  void Loop();
  void HandleResponse(const uint8_t* response);
  void SendRequests();
  // Refuses further requests and wakes a waiting memory read.
  void EndLink();

  std::shared_ptr<TNDAVirtualLink> link_;
  std::unique_ptr<TWSStreamSock> socket_;
  std::vector<uint8_t> sendBuffer_;
  bool sendBlocked_ = false;  // the socket took nothing at the last try
};

}  // namespace rv
