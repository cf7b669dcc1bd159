#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/NumberDisplayData.h"
#include "platform/Clock.h"
#include "platform/SystemJournal.h"

namespace rv {

enum TLogLevel : uint8_t {
  lvTrace = 0,
  lvDebug = 1,
  lvComment = 2,
  lvWarning = 3,
  lvError = 4,
};

// Set of levels 0..7, bit n standing for level n.
using TLogLevels = uint8_t;
constexpr TLogLevels LevelBit(int level) {
  return static_cast<TLogLevels>(1u << level);
}
constexpr TLogLevels AllLogLevels = 0x1F;     // {0..4}
constexpr TLogLevels CommentAndAbove = 0x1C;  // {2, 3, 4}

// The word of a level in every message line ("[trace]" ... "[error]"; "" outside 0..4).
const char* LevelWord(int level);

// When true every line is forced to disk (fdatasync) right after it is written. Any thread.
void SetLogForcedWrites(bool on);
bool LogForcedWrites();

// One log file, opened at its first line and kept open until the logger is destroyed. The file
// is held with an exclusive advisory lock (flock); a file that another writer holds counts as
// one that cannot be opened. A file that cannot be opened loses the line and is tried again at
// the next one; a failed write loses that line only. Nothing here throws to the caller. Files are
// created 0640: they hold callers' numbers.
// Thread: with ownLock, WriteLine may be called from any thread; otherwise the owner serialises.
class TFileLogger {
 public:
  // `onOpenFailure(errno)` is called, on the writing thread and under the writer's lock, each
  // time the file cannot be opened for another reason than another writer holding it.
  TFileLogger(const std::string& directory, bool ownLock, const std::string& fileName,
              std::function<void(int)> onOpenFailure = {});
  ~TFileLogger();
  TFileLogger(const TFileLogger&) = delete;
  TFileLogger& operator=(const TFileLogger&) = delete;

  // Appends text followed by CR LF as one write.
  void WriteLine(const std::string& text) noexcept;

  const std::string& FileName() const { return FFileName; }
  bool IsOpen() const;

 private:
  void WriteLocked(const std::string& text) noexcept;

  std::string FFileName;
  int Fd = -1;
  std::unique_ptr<std::mutex> OwnLock;  // exists only when the logger locks itself
  std::function<void(int)> OnOpenFailure;
};

// The server's log facility: the dated log "vanesrv.yyyymmdd.log" (every message whose level is
// in Levels), the errors log "vanesrv.errors.log" (error messages again, with ExtraLogs) and the
// number log "vanesrv.number.log" (one line per call, with ExtraLogs), all in LogDir.
//
// Log, LogNumber and the setters may be called from any thread. Log runs under the center lock;
// LogNumber only under the number logger's own lock, so call lines never wait for the dated log.
// SetLogDir replaces the loggers under the center lock; a LogNumber running at that moment
// finishes on the logger it already holds (shared ownership), so no line touches a freed logger.
// No logging failure reaches a caller.
//
// Warning and error lines also go to the journal when one is set (SetJournal), with their
// priority and the adapter (ADAPTOR=) or client (CLIENT=) they concern; the number log never
// does. A log directory that cannot be used or written is said once (per directory, for the
// process's life) in the journal, or on standard error without one. The journal's entries are
// sent after the center lock is released.
class TLoggerCenter {
 public:
  // The program's directory is the first LogDir; Levels {0..4}, ExtraLogs false.
  explicit TLoggerCenter(IClock& clock = SystemClock());
  ~TLoggerCenter();
  TLoggerCenter(const TLoggerCenter&) = delete;
  TLoggerCenter& operator=(const TLoggerCenter&) = delete;

  void Log(const std::string& message, int level) noexcept;
  // Writes "time (portName) [mm/dd hh:mm] number-or-kind" when ExtraLogs is on.
  void LogNumber(const std::string& portName, const INumberDisplayData& call) noexcept;

  // Chooses the directory of the three files. A relative name is taken relative to the
  // program's directory; a missing directory is created with its parents; a name that is empty
  // or cannot be created gives the program's directory.
  void SetLogDir(const std::string& directory) noexcept;
  std::string LogDir() const;

  // Whether a message of `level` would be written: callers test it before they build a text.
  bool Wants(int level) const {
    return level >= 0 && level <= 7 && (FLevels.load() & LevelBit(level)) != 0;
  }
  void SetLevels(TLogLevels levels) { FLevels.store(levels); }
  TLogLevels Levels() const { return FLevels.load(); }
  void SetExtraLogs(bool on) { FExtraLogs.store(on); }
  bool ExtraLogs() const { return FExtraLogs.load(); }

  // The settings' logLevel 1..4: 1 = {2,3,4}; 2 = {2,3,4} + extra logs; 3 = {0..4};
  // 4 = {0..4} + extra logs. Any other value is taken as 2, the default.
  void ApplyLogLevel(int logLevel);

  // Where warnings and errors also go; null: nowhere else. Any thread. The global center starts
  // with the system journal when the process's reports belong there (UnderJournal).
  void SetJournal(std::shared_ptr<IJournalWriter> journal);

  // What the hub applies from its settings at each start-up, before any adapter is opened:
  // the log directory name, the log level (1..4) and the forced-writes switch.
  void ApplySettings(const std::string& logDirName, int logLevel, bool forcedWrites) noexcept;

  // For tests that share the process-wide center: back to what program start gives (the
  // program's directory as it is now, Levels {0..4}, no extra logs, no forced writes, no file
  // open), so that no test leaves its settings or its open files to the next one.
  void ResetForTesting() noexcept;

 private:
  struct TState;
  // A problem of the log files themselves, said once per `key` (a directory): queued under any
  // lock, sent by FlushNotices outside them.
  void QueueNotice(const std::string& key, const std::string& text);
  void FlushNotices() noexcept;
  std::function<void(int)> OpenFailureNotice(const std::string& directory);
  std::shared_ptr<IJournalWriter> Journal() const;

  IClock& Clock;
  std::atomic<TLogLevels> FLevels{AllLogLevels};
  std::atomic<bool> FExtraLogs{false};
  std::unique_ptr<TState> S;
};

// The process-wide center, created at its first use and living until the process ends. Any thread.
TLoggerCenter& GlobalLoggerCenter();

// Shorthands for GlobalLoggerCenter().Log / .LogNumber. Any thread.
void LogMessage(const std::string& message, int level);
void LogNumber(const std::string& portName, const INumberDisplayData& call);

// Building blocks of the lines, used by the center and its tests.
std::string FormatLogTime(const TDateTime& t);              // "yyyy/mm/dd hh:mm:ss"
std::string DailyLogFileName(const TDateTime& t);           // "vanesrv.yyyymmdd.log"
std::string NumberLogText(const INumberDisplayData& call);  // number text or kind word
std::string FormatCallLine(const TDateTime& now, const std::string& portName,
                           const INumberDisplayData& call);
// The journal's fields for a message: ADAPTOR=<index> for an adapter's line ("Adaptors[0] ..."),
// CLIENT=<address>:<port> for a TCP client's ("[127.0.0.1(50312)] ...", also after a
// dispatcher's "(TCP) "); none for any other.
std::vector<TJournalField> JournalFieldsOf(std::string_view message);
// The journal's priority for a level: LOG_ERR, LOG_WARNING, or -1 for a level that stays out of
// the journal.
int JournalPriorityOf(int level);

}  // namespace rv
