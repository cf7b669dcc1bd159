#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/NumberDisplayData.h"
#include "common/RingvaneEnv.h"
#include "server/AdaptorStatus.h"
#include "server/CallHistory.h"
#include "server/CallRing.h"
#include "server/DispatchWorker.h"

namespace rv {

// What the HTTP dispatcher takes beyond its settings section ([Dispatch.HTTP]): the hub's
// read interfaces, the files of the page, and the timings that the settings do not give, held
// in milliseconds so that tests can shorten them.
struct THttpDispatcherContext {
  // The page's files (an absolute directory).
  std::string WebRoot;
  // The phonebook for the names of calls while no call log names them ([Phonebook] fileName,
  // resolved); empty: none.
  std::string PhonebookFile;
  // The call log's read side; null: the dispatcher keeps the last RingCapacity calls itself.
  std::shared_ptr<ICallHistory> History;
  // The adapters' states; null: none are listed.
  std::shared_ptr<IAdaptorStatus> Adaptors;

  // An event stream gets a comment line after this much quiet, so that proxies and browsers keep
  // it open and a dead peer is found.
  uint32_t KeepAliveMs = 15000;
  // A request's header must be complete this long after its first byte (and a new connection's
  // first byte must come within it).
  uint32_t HeaderTimeoutMs = 10000;
  // A kept-alive connection may wait this long for its next request.
  uint32_t IdleTimeoutMs = 60000;
  // A write that the peer does not take within this ends the connection.
  uint32_t WriteTimeoutMs = 30000;
  size_t RingCapacity = TCallRing::kDefaultCapacity;
  // The first id of the dispatcher's own calls; 0: the Unix time in milliseconds at its start.
  int64_t FirstRingId = 0;
};

// The installed page (<data dir>/ringvane/web), or the source tree's data/web for a program run
// from the build tree (and wherever the installed one is missing).
std::string DefaultWebRoot();

// The context of the server's own dispatcher: the web root and phonebook of `env` (relative
// paths taken relative to the program's directory), the hub's interfaces.
THttpDispatcherContext HttpContextOf(const TRingvaneEnviron& env,
                                     std::shared_ptr<ICallHistory> history,
                                     std::shared_ptr<IAdaptorStatus> adaptors);

// Whether an address is one of this machine's loopback addresses (127.0.0.0/8, ::1,
// "localhost"); only there may the dispatcher serve without users and TLS.
bool IsLoopbackBindAddr(std::string_view address);

// Why the dispatcher refuses to start with these settings before it opens anything (one TLS file
// without the other; an address off loopback without TLS); empty when nothing does. The settings
// check of the command line asks the same.
std::string HttpStartProblem(const TDispHttpEnv& settings);

class THttpDispatcher;

// Checks the settings (address, TLS files, users) and starts the dispatcher listening. Bound
// off loopback without TLS it refuses to start. Throws with the message the hub logs.
std::shared_ptr<THttpDispatcher> CreateHttpDispatcher(IDispatcherEventListener* listener,
                                                      const TDispHttpEnv& settings,
                                                      THttpDispatcherContext context);

// The web page, its JSON API, the event stream of calls and adapter changes, and the metrics,
// over HTTP/1.1 (with TLS when the settings give a certificate).
//
// Threads: one thread of its own runs an event loop (Boost.Asio) that serves every connection;
// no thread per connection. Calls reach it from the hub's Dispatch (adapter threads) or, with a
// call log, from the log's subscription (its writer thread): both only post the call to the
// loop, bounded by Backlog (a full backlog drops the call for this dispatcher and reports
// "バックログのオーバーフロー"). Adapter changes come from the adapters' subscription the same
// way. Terminate stops the loop; the thread then unsubscribes, stops taking posts (under
// postLock_) and closes every connection.
//
// Every connection is bounded: header size and field count, body size, the header's and the
// idle time-outs, the write time-out, the queue of an event stream (a stream that falls too
// far behind is closed; its page resumes with Last-Event-ID), and MaxClients connections at once
// (one more is answered 503 and closed).
class THttpDispatcher final : public TDispatchWorker {
 public:
  ~THttpDispatcher() override;

  // Any thread. Without a call log, hands a call to the dispatcher; with one, the log's
  // subscription brings the calls (with its ids) and this does nothing.
  void Dispatch(const PNumberDisplayData& record) override;

  std::string LogPrefix() const override { return "(HTTP) "; }

  // The port it listens on (the settings', or the one the system chose for port 0). Any thread.
  uint16_t LocalPort() const { return localPort_; }

  class TServer;

 private:
  friend std::shared_ptr<THttpDispatcher> CreateHttpDispatcher(IDispatcherEventListener*,
                                                               const TDispHttpEnv&,
                                                               THttpDispatcherContext);
  THttpDispatcher(IDispatcherEventListener* listener, const TDispHttpEnv& settings,
                  THttpDispatcherContext context);

  void Execute() override;
  void TerminateRequested() override;
  void ReleaseResources() noexcept override;

  // Any thread: a call for the event loop, stamped with the moment it was handed over.
  void PostCall(TLoggedCall call, bool fromLog);

  const int32_t backlog_;
  std::unique_ptr<TServer> server_;
  uint16_t localPort_ = 0;
  std::atomic<int32_t> pending_{0};  // calls posted and not yet taken by the loop
  uint64_t historySubscription_ = 0;
  uint64_t adaptorsSubscription_ = 0;
  std::mutex postLock_;  // held while posting, and while the loop stops taking posts
  bool posting_ = true;
  std::thread::id loopThread_;  // set by the thread when it starts
};

}  // namespace rv
