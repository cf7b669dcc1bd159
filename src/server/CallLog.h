#pragma once

// The call log: every call the hub dispatches, kept in an SQLite database, and read back through
// ICallHistory by the web page, its event stream and the memory commands of adapters that have
// no memory of their own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/NumberDisplayData.h"
#include "common/RingvaneEnv.h"
#include "server/CallHistory.h"
#include "server/DispatcherThread.h"

namespace rv {

class TPhonebookFile;
class TWorkerLoop;

// The version of the database layout that this build writes (PRAGMA user_version). A file of an
// older version is brought up to it in place when opened; a newer one is left alone.
inline constexpr int32_t kCallLogSchemaVersion = 2;

// What the call log takes beyond its settings section: where the file is, the phonebook, where a
// call's port name comes from, the clock, and the pace of its background work (held here so that
// tests can shorten it).
struct TCallLogContext {
  // The database file, absolute (CallLogPathOf resolves the section's fileName).
  std::string FilePath;
  // The phonebook whose names are stored with the calls; empty: none. Absolute.
  std::string PhonebookFile;
  // The adapter's port name as the hub last saw it (any thread, called as a call is taken);
  // unset: empty names.
  std::function<std::string(int32_t adaptorIndex)> AdaptorPort;
  // Unix time in milliseconds; unset: the machine's clock.
  std::function<int64_t()> NowUtcMs;
  // The local zone's offset east of UTC at a moment (Unix milliseconds), in minutes; unset: the
  // machine's zone.
  std::function<int32_t(int64_t utcMs)> UtcOffsetMinutes;

  // Calls waiting for the writer at most; more are dropped and reported as an overflow.
  int32_t Backlog = 10000;
  // Calls written in one transaction at most.
  size_t BatchCalls = 500;
  // Calls removed by one step of the retention at most; the steps run between the batches.
  size_t PruneStepCalls = 500;
  // How often the age limit is looked at while no call comes.
  uint32_t PruneIntervalMs = 60000;
  // The wait before the next attempt after the database could not be opened or written.
  uint32_t RetryMs = 5000;
  // How long a statement waits for a lock that another connection holds (a checkpoint, another
  // program writing to the file) before it fails.
  int32_t BusyTimeoutMs = 5000;
};

// The database file of the section: an absolute fileName as it is; a relative one in
// `stateDir` when it is set (a service with a state directory), else beside the settings file
// `settingsFile`.
std::string CallLogPathOf(const TCallLogEnv& settings, const std::string& settingsFile,
                          const std::string& stateDir);
// The context of the server's own call log: the path (with $STATE_DIRECTORY, the first of its
// entries, when set) and the phonebook of `env`.
TCallLogContext CallLogContextOf(const TRingvaneEnviron& env);

// A moment as the log stores it: UTC ("2027-01-01T12:34:56.789Z") and local time with the zone's
// offset ("2027-01-01T21:34:56.789+09:00"). Any thread.
std::string CallLogUtcText(int64_t utcMs);
std::string CallLogLocalText(int64_t utcMs, int32_t utcOffsetMinutes);

class TCallLog;

// Starts the call log (the section's enabled switch is not looked at). The database is opened
// first, on the caller's thread, so that a reader given the log afterwards finds its tables; a
// file that cannot be opened is reported and tried again later on the log's own thread
// (OpenedAtStart() then says false).
std::shared_ptr<TCallLog> CreateCallLog(IDispatcherEventListener* listener,
                                        const TCallLogEnv& settings,
                                        const TCallLogContext& context);

// The dispatcher that writes the call log, and its read side.
//
// Threads. Dispatch (adapter threads) stamps the call with the time and the adapter's port name
// and queues it. The log's own thread ("rv-calllog", at nice 10 so that the threads serving the
// clients go first) alone holds the writing connection: it takes what is queued (up to
// BatchCalls) into one transaction, then tells the observers each stored call in order, then
// runs one small step of the retention, and sleeps on its wake event and the next deadline (a
// retry, the age check). The reads (any thread) run on connections of their own, which WAL lets
// read beside the writer; `readersLock_` guards the idle ones. `observersLock_` guards the observer
// list; `notifyLock_` is held by the writer while it tells the observers, so that Unsubscribe can
// wait for a round in progress.
//
// Failures. A database that cannot be opened, upgraded or written is reported with its reason
// (once while the reason stays the same) and tried again after RetryMs; the calls wait in the
// queue meanwhile (up to Backlog). A batch that failed is kept and written first once the
// database takes it again. A stop writes everything still queued before the thread ends.
class TCallLog final : public TDispatcherThread, public ICallHistory {
 public:
  ~TCallLog() override;

  std::string LogPrefix() const override { return "(CallLog) "; }

  // Whether the database could be opened when the log was started; only then do its reads and
  // its observers serve (until it opens, the log only queues what comes).
  bool OpenedAtStart() const { return openedAtStart_; }

  // Any thread: stamps the call and queues it (see TDispatcherThread::Dispatch).
  void Dispatch(const PNumberDisplayData& record) override;

  // ICallHistory. Page's query is trimmed of blanks; one with a control character or longer
  // than 256 bytes finds nothing. Matching ignores ASCII case; the number is matched without
  // hyphens and blanks, full-width digits as ASCII ones (the phonebook's form).
  std::vector<TLoggedCall> Page(int64_t beforeId, size_t limit, std::string_view query) override;
  std::optional<TLoggedCall> Find(int64_t id) override;
  std::vector<TLoggedCall> After(int64_t afterId, size_t limit) override;
  std::vector<TLoggedCall> Recent(int32_t adaptorIndex, size_t limit) override;
  uint64_t Subscribe(TObserver observer) override;
  void Unsubscribe(uint64_t subscription) override;

 private:
  class TDatabase;
  struct TTakenCall;

  friend std::shared_ptr<TCallLog> CreateCallLog(IDispatcherEventListener*, const TCallLogEnv&,
                                                 const TCallLogContext&);
  TCallLog(IDispatcherEventListener* listener, const TCallLogEnv& settings,
           const TCallLogContext& context);

  void Execute() override;
  void ReleaseResources() noexcept override;

  // Writer thread. Each returns false when the database failed (reported, writer closed).
  // Writer thread (and the creation, before the thread is launched).
  bool EnsureOpen();
  bool WriteBatch();
  bool PruneStep();
  // Moves queued calls into the batch, up to BatchCalls.
  void TakeQueued();
  // One round of the thread's loop: open, one batch, one step of the retention; sets the
  // deadline of the next round.
  void Round(TWorkerLoop& loop);
  // The stop: every queued call written, as far as the database takes them.
  void WriteRest();
  void Failed(const std::string& what, const std::string& reason);
  void Notify(const std::vector<TLoggedCall>& stored);
  int64_t NowMs() const;

  // Any thread: runs `read` on an idle reading connection (opened when none is idle).
  template <class F>
  auto Read(F&& read);

  TCallLogEnv settings_;  // set once by the constructor
  const TCallLogContext context_;

  // Writer thread only.
  std::unique_ptr<TDatabase> writer_;
  bool openedAtStart_ = false;  // set before the thread is launched
  std::unique_ptr<TPhonebookFile> phonebook_;
  std::vector<TLoggedCall> batch_;  // taken, not yet committed (Id 0)
  int64_t count_ = 0;               // calls in the database while writer_ is open
  std::string lastFailure_;
  uint32_t retryAt_ = 0;
  bool retrying_ = false;
  bool pruneDue_ = true;
  uint32_t nextAgeCheck_ = 0;

  std::mutex readersLock_;
  std::vector<std::unique_ptr<TDatabase>> idleReaders_;
  uint64_t readersGeneration_ = 0;  // counts the writer's openings

  std::mutex observersLock_;
  std::mutex notifyLock_;
  uint64_t nextSubscription_ = 1;
  std::map<uint64_t, std::shared_ptr<TObserver>> observers_;
};

}  // namespace rv
