#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/WSock.h"
#include "platform/WakeEvent.h"
#include "server/NumberDisplayAdaptor.h"

namespace rv {

class TWSStreamSock;

// What a network call source's Open may do on the connection before calls come (a login): send,
// and wait for bytes within the Open's time limit. Raises EError when the time runs out, the
// peer closes, or the Open is cancelled.
class TNetSession {
 public:
  TNetSession(TWSStreamSock& socket, IClock& clock, int cancelFd, uint32_t timeoutMs);
  void SendAll(std::string_view bytes);
  // The next bytes received (at most what fits the buffer), waiting for them.
  std::string_view ReceiveSome();

 private:
  TWSStreamSock& socket_;
  IClock& clock_;
  const int cancelFd_;
  const uint32_t start_;
  const uint32_t timeoutMs_;
  char buffer_[4096];
};

// A caller-ID source that is a TCP service on the network (a router's call monitor, a telephone
// system's manager interface). Its port name is "host[:port]" (a name or a dotted address; the
// kind's own port when none is given). It has no call-history memory: the hub answers memory
// reads from the call log, and ReadMemory and WriteMemory raise.
//
// Threads: Open runs on the manager's thread under the access lock: it resolves the name,
// connects (at most the connect time-out), lets the kind begin its session (Begin), and starts
// one read thread that owns the socket. The read thread sleeps in a TWorkerLoop until bytes come
// or it is asked to stop, hands the bytes to the kind (Received), and on a loss marks the adapter
// closed, reports the loss and ends. Close and the destructor ask the thread to stop and wait for
// it (on the read thread itself, from a listener call, Close only asks). `stateMutex_` guards the
// port name and the thread; it is never held while calling out or waiting.
//
// Reconnecting: the manager re-opens a lost adapter at its retry interval. Each Open that fails
// (no address, no connection, a refused login) doubles the adapter's own pause (kFirstPauseMs up
// to kLongestPauseMs); an Open within the pause fails at once without touching the network, so a
// source that stays away is tried less and less often, never more often than the manager's
// interval. An Open that succeeds ends the pause.
//
// A kind's destructor calls Shutdown() first, so that no read thread calls into a kind that is
// being destroyed.
class TNDANetwork : public TNumberDisplayAdaptor {
 public:
  static constexpr uint32_t kConnectTimeoutMs = 3000;
  static constexpr uint32_t kBeginTimeoutMs = 5000;
  static constexpr uint32_t kFirstPauseMs = 5000;
  static constexpr uint32_t kLongestPauseMs = 300000;
  // Keep-alive probes of an idle connection: after a minute, every 20 s, three of them.
  static constexpr int kKeepAliveIdleS = 60;
  static constexpr int kKeepAliveIntervalS = 20;
  static constexpr int kKeepAliveProbes = 3;

  ~TNDANetwork() override;

  bool IsOpen() override;                              // any thread
  std::string GetPortName() override;                  // any thread
  void SetPortName(const std::string& name) override;  // any thread; used at the next Open
  void Open() override;                                // manager
  void Close() override;                               // any thread
  void CancelOpen() override;                          // any thread
  bool HasMemory() const override { return false; }
  void ReadMemory(int32_t entry, PNumberDisplayData& data) override;  // raises
  void WriteMemory(const std::string& text) override;                 // raises
  // Later Opens wait at most this long for the connection (tests shorten it).
  void SetConnectTimeout(uint32_t ms) { connectTimeoutMs_ = ms; }

  // The parts of the port name: the host (trimmed) and the port (the default when none is
  // given; -1 when the text after the colon is no port number).
  std::string Host();
  int32_t Port();

 protected:
  // `kindName` names the source in texts ("FRITZ!Box", "Asterisk").
  TNDANetwork(int32_t index, INDAEventListener* listener, IClock& clock, uint16_t defaultPort,
              std::string kindName);

  // Opening thread, once connected, before the read thread starts: a session's first exchange.
  // Raises to fail the Open (the text is reported as the adapter's error first).
  virtual void Begin(TNetSession& session) { (void)session; }
  // Read thread: bytes received on the connection, in order.
  virtual void Received(std::string_view bytes) = 0;

  // For the kinds, on any of their threads.
  void ReportCall(PNumberDisplayData record);
  void ReportError(const std::string& text);
  bool WantsTrace() const;
  void ReportTrace(const std::string& text);
  const std::string& KindName() const { return kindName_; }

  // Stops the read thread for good and waits for it; the first thing a kind's destructor does.
  void Shutdown();

 private:
  class TReadThread;
  // Read thread: the loop over the socket; returns when stopped or the connection is gone.
  void ReadLoop(TReadThread& thread, TWSStreamSock& socket);
  // Read thread: the connection is gone by itself.
  void Lost(const std::string& text, bool error);
  // Opening thread: the resolved, connected socket; raises what the connect raised.
  std::unique_ptr<TWSStreamSock> Connect(const std::string& host, uint16_t port);
  // An Open failed: the next one waits longer.
  void PauseAfterFailure();

  const uint16_t defaultPort_;
  const std::string kindName_;
  TWSLibrary wsLibrary_;
  std::mutex stateMutex_;  // guards the fields below
  std::string portName_;
  std::string host_;
  int32_t port_ = -1;
  std::unique_ptr<TReadThread> thread_;
  uint32_t pauseMs_ = 0;    // the pause after the last failed connection; 0 without
  uint32_t pauseFrom_ = 0;  // tick of that failure
  std::atomic<bool> open_{false};
  std::atomic<bool> openCancelled_{false};
  std::atomic<uint32_t> connectTimeoutMs_{kConnectTimeoutMs};
  TWakeEvent cancelOpen_;  // signalled for good by CancelOpen
};

}  // namespace rv
