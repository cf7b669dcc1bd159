#include "common/Logger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <utility>

#include "common/TextUtil.h"
#include "platform/ProgramDir.h"

namespace rv {

namespace {

std::atomic<bool> gForcedWrites{false};

const char kErrorsLogName[] = "vanesrv.errors.log";
const char kNumberLogName[] = "vanesrv.number.log";

std::string WithSlash(const std::string& dir) {
  if (!dir.empty() && dir.back() == '/') {
    return dir;
  }
  return dir + "/";
}

// "0" in front of the decimal value, last two characters kept (5 -> 05, 12 -> 12, -1 -> -1).
std::string TwoDigits(int32_t v) {
  char text[16];
  int n = std::snprintf(text, sizeof text, "0%d", static_cast<int>(v));
  return std::string(text + n - 2, 2);
}

bool SameDate(const TDateTime& a, const TDateTime& b) {
  return a.Year == b.Year && a.Month == b.Month && a.Day == b.Day;
}

}  // namespace

const char* LevelWord(int level) {
  static const char* const kWords[5] = {"[trace]", "[debug]", "[comnt]", "[warng]", "[error]"};
  return level >= 0 && level < 5 ? kWords[level] : "";
}

void SetLogForcedWrites(bool on) {
  gForcedWrites.store(on);
}
bool LogForcedWrites() {
  return gForcedWrites.load();
}

std::string FormatLogTime(const TDateTime& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", t.Year, t.Month, t.Day, t.Hour,
                t.Minute, t.Second);
  return buf;
}

std::string DailyLogFileName(const TDateTime& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "vanesrv.%04d%02d%02d.log", t.Year, t.Month, t.Day);
  return buf;
}

std::string NumberLogText(const INumberDisplayData& call) {
  switch (static_cast<int>(call.NumType())) {
    case ntValidNumber:
      return call.Number();
    case ntUnnotify:
      return "非通知";
    case ntOutOfRange:
      return "表示圏外";
    case ntPublicPhone:
      return "公衆電話";
    case ntNoNumber:
      return "電話番号なし";
    case ntError:
      return "エラー";
    default:
      return "???";
  }
}

std::string FormatCallLine(const TDateTime& now, const std::string& portName,
                           const INumberDisplayData& call) {
  return FormatLogTime(now) + " (" + portName + ") [" + TwoDigits(call.Month()) + "/" +
         TwoDigits(call.Day()) + " " + TwoDigits(call.Hour()) + ":" + TwoDigits(call.Minute()) +
         "] " + NumberLogText(call);
}

namespace {

bool IsDigits(std::string_view text) {
  if (text.empty())
    return false;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
  }
  return true;
}

bool IsHostText(std::string_view text) {
  if (text.empty())
    return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_' || c == ':';
    if (!ok)
      return false;
  }
  return true;
}

}  // namespace

std::vector<TJournalField> JournalFieldsOf(std::string_view message) {
  std::string_view rest = message;
  // A dispatcher's name in front: "(TCP) ", "(Multicast) ".
  while (rest.starts_with('(')) {
    const size_t close = rest.find(") ");
    if (close == std::string_view::npos || close > 16)
      break;
    rest.remove_prefix(close + 2);
  }
  constexpr std::string_view kAdaptor = "Adaptors[";
  if (rest.starts_with(kAdaptor)) {
    const size_t close = rest.find(']');
    if (close != std::string_view::npos) {
      const std::string_view index = rest.substr(kAdaptor.size(), close - kAdaptor.size());
      if (index.size() <= 10 && IsDigits(index))
        return {{"ADAPTOR", std::string(index)}};
    }
    return {};
  }
  if (rest.starts_with('[')) {
    const size_t close = rest.find(")]");
    if (close == std::string_view::npos || close > 300)
      return {};
    const size_t open = rest.rfind('(', close);
    if (open == std::string_view::npos || open < 1)
      return {};
    const std::string_view host = rest.substr(1, open - 1);
    const std::string_view port = rest.substr(open + 1, close - open - 1);
    if (IsHostText(host) && port.size() <= 5 && IsDigits(port))
      return {{"CLIENT", std::string(host) + ":" + std::string(port)}};
  }
  return {};
}

int JournalPriorityOf(int level) {
  switch (level) {
    case lvError:
      return LOG_ERR;
    case lvWarning:
      return LOG_WARNING;
    default:
      return -1;
  }
}

// --- TFileLogger ---

TFileLogger::TFileLogger(const std::string& directory, bool ownLock, const std::string& fileName,
                         std::function<void(int)> onOpenFailure)
    : FFileName(WithSlash(directory) + fileName), OnOpenFailure(std::move(onOpenFailure)) {
  if (ownLock) {
    OwnLock = std::make_unique<std::mutex>();
  }
}

TFileLogger::~TFileLogger() {
  if (Fd >= 0) {
    ::close(Fd);  // also releases the advisory lock
  }
}

bool TFileLogger::IsOpen() const {
  if (OwnLock) {
    std::lock_guard<std::mutex> lock(*OwnLock);
    return Fd >= 0;
  }
  return Fd >= 0;
}

void TFileLogger::WriteLine(const std::string& text) noexcept {
  if (OwnLock) {
    std::lock_guard<std::mutex> lock(*OwnLock);
    WriteLocked(text);
  } else {
    WriteLocked(text);
  }
}

void TFileLogger::WriteLocked(const std::string& text) noexcept {
  try {
    if (Fd < 0) {
      const int fd = ::open(FFileName.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
      if (fd < 0) {
        if (OnOpenFailure)
          OnOpenFailure(errno);
        return;
      }
      // Another writer holding the file makes it count as not openable: lose this line and
      // try again with the next one.
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return;
      }
      Fd = fd;
    }
    // One write per line, so a line reaches the file whole (O_APPEND puts it at the end even if
    // a reader-writer outside the lock protocol appended meanwhile). There is no buffer in this
    // process to flush; forced writes only add the flush of the platform's cache.
    // Texts from outside (numbers, commands, peers' words) end up in log lines: a control byte
    // in them is written as a visible escape, so it can neither forge a line nor reach the
    // terminal of whoever reads the log.
    std::string line;
    if (HasControlBytes(text)) {
      line = EscapeControlBytes(text);
    } else {
      line.reserve(text.size() + 2);
      line.append(text);
    }
    line.append("\r\n");
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      const ssize_t n = ::write(Fd, p, left);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;  // the line is lost
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    if (gForcedWrites.load()) {
      ::fdatasync(Fd);
    }
  } catch (...) {
    // Out of memory while building the line: the line is lost.
  }
}

// --- TLoggerCenter ---

struct TLoggerCenter::TState {
  std::mutex CenterLock;  // guards everything below except the number logger's own writes
  std::string LogDir;
  bool HasLogDate = false;
  TDateTime LogDate;
  std::unique_ptr<TFileLogger> DailyLogger;
  std::unique_ptr<TFileLogger> ErrorLogger;
  // Swapped only under NumberLoggerLock, which LogNumber holds just to copy the pointer.
  std::mutex NumberLoggerLock;
  std::shared_ptr<TFileLogger> NumberLogger;

  mutable std::mutex JournalLock;  // guards Journal; taken alone
  std::shared_ptr<IJournalWriter> Journal;

  std::mutex NoticeLock;  // guards the two below; taken last, under any other
  std::set<std::string> Noticed;
  std::vector<std::string> PendingNotices;
};

TLoggerCenter::TLoggerCenter(IClock& clock) : Clock(clock), S(std::make_unique<TState>()) {
  SetLogDir(ProgramDir());
}

TLoggerCenter::~TLoggerCenter() = default;

void TLoggerCenter::Log(const std::string& message, int level) noexcept {
  if (!Wants(level)) {
    return;
  }
  try {
    {
      std::lock_guard<std::mutex> lock(S->CenterLock);
      const TDateTime now = Clock.Now();
      if (!S->HasLogDate || !SameDate(S->LogDate, now)) {
        S->HasLogDate = true;
        S->LogDate = now;
        S->DailyLogger.reset();
        S->DailyLogger = std::make_unique<TFileLogger>(S->LogDir, false, DailyLogFileName(now),
                                                       OpenFailureNotice(S->LogDir));
      }
      const std::string line = FormatLogTime(now) + " " + LevelWord(level) + " " + message;
      if (S->DailyLogger) {
        S->DailyLogger->WriteLine(line);
      }
      if (level == lvError && FExtraLogs.load() && S->ErrorLogger) {
        S->ErrorLogger->WriteLine(line);
      }
    }
    FlushNotices();
    const int priority = JournalPriorityOf(level);
    if (priority >= 0) {
      if (const std::shared_ptr<IJournalWriter> journal = Journal())
        journal->Send(priority, message, JournalFieldsOf(message));
    }
  } catch (...) {
    // Logging never fails its caller.
  }
}

void TLoggerCenter::SetJournal(std::shared_ptr<IJournalWriter> journal) {
  std::lock_guard<std::mutex> lock(S->JournalLock);
  S->Journal = std::move(journal);
}

std::shared_ptr<IJournalWriter> TLoggerCenter::Journal() const {
  std::lock_guard<std::mutex> lock(S->JournalLock);
  return S->Journal;
}

void TLoggerCenter::QueueNotice(const std::string& key, const std::string& text) {
  try {
    std::lock_guard<std::mutex> lock(S->NoticeLock);
    if (S->Noticed.insert(key).second)
      S->PendingNotices.push_back(text);
  } catch (...) {
  }
}

void TLoggerCenter::FlushNotices() noexcept {
  try {
    std::vector<std::string> notices;
    {
      std::lock_guard<std::mutex> lock(S->NoticeLock);
      if (S->PendingNotices.empty())
        return;
      notices.swap(S->PendingNotices);
    }
    const std::shared_ptr<IJournalWriter> journal = Journal();
    for (const std::string& text : notices) {
      if (journal) {
        journal->Send(LOG_ERR, text, {});
      } else {
        std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, text.c_str());
        std::fflush(stderr);
      }
    }
  } catch (...) {
  }
}

std::function<void(int)> TLoggerCenter::OpenFailureNotice(const std::string& directory) {
  return [this, directory](int error) {
    QueueNotice(directory, "ログディレクトリ " + directory + " に書き込めません (" +
                               std::strerror(error) + ")。");
  };
}

void TLoggerCenter::LogNumber(const std::string& portName,
                              const INumberDisplayData& call) noexcept {
  if (!FExtraLogs.load()) {
    return;
  }
  try {
    std::shared_ptr<TFileLogger> logger;
    {
      std::lock_guard<std::mutex> lock(S->NumberLoggerLock);
      logger = S->NumberLogger;
    }
    if (logger) {
      logger->WriteLine(FormatCallLine(Clock.Now(), portName, call));
    }
    FlushNotices();
  } catch (...) {
  }
}

namespace {

// The directory the logs go to for the name asked for: relative names are taken from the
// program's directory; a missing tree is created; an unusable name gives the program's directory
// (and `problem` says why).
std::string UsableLogDir(const std::string& name, std::string& problem) {
  if (name.empty()) {
    return ProgramDir();
  }
  try {
    const std::string path = ResolveProgramPath(name);
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
      return path;
    }
    ec.clear();
    std::filesystem::create_directories(path, ec);
    if (!ec && std::filesystem::is_directory(path, ec)) {
      return path;
    }
    problem = ec ? ec.message() : std::string(std::strerror(ENOTDIR));
  } catch (...) {
    problem = "?";
  }
  return ProgramDir();
}

}  // namespace

void TLoggerCenter::SetLogDir(const std::string& directory) noexcept {
  try {
    std::lock_guard<std::mutex> lock(S->CenterLock);
    // Paths are case-sensitive here, so only the same resolved text is the same directory.
    if (!directory.empty() && !S->LogDir.empty() && ResolveProgramPath(directory) == S->LogDir) {
      return;
    }
    // The old loggers go first, so their files are closed before new ones may open them.
    S->DailyLogger.reset();
    S->ErrorLogger.reset();
    std::string problem;
    S->LogDir = UsableLogDir(directory, problem);
    if (!problem.empty()) {
      QueueNotice(ResolveProgramPath(directory),
                  "ログディレクトリ " + ResolveProgramPath(directory) + " を使えません (" +
                      problem + ")。ログは " + S->LogDir + " に書き込みます。");
    }
    S->HasLogDate = false;
    S->ErrorLogger = std::make_unique<TFileLogger>(S->LogDir, false, kErrorsLogName,
                                                   OpenFailureNotice(S->LogDir));
    // The number logger is swapped, never left empty: a call logged meanwhile still has a file,
    // and the old logger closes when its last LogNumber is done with it.
    auto numberLogger = std::make_shared<TFileLogger>(S->LogDir, true, kNumberLogName,
                                                      OpenFailureNotice(S->LogDir));
    std::lock_guard<std::mutex> nlock(S->NumberLoggerLock);
    S->NumberLogger.swap(numberLogger);
  } catch (...) {
  }
  FlushNotices();
}

std::string TLoggerCenter::LogDir() const {
  std::lock_guard<std::mutex> lock(S->CenterLock);
  return S->LogDir;
}

void TLoggerCenter::ApplyLogLevel(int logLevel) {
  switch (logLevel) {
    case 1:
      SetLevels(CommentAndAbove);
      SetExtraLogs(false);
      break;
    case 3:
      SetLevels(AllLogLevels);
      SetExtraLogs(false);
      break;
    case 4:
      SetLevels(AllLogLevels);
      SetExtraLogs(true);
      break;
    default:
      SetLevels(CommentAndAbove);
      SetExtraLogs(true);
      break;
  }
}

void TLoggerCenter::ApplySettings(const std::string& logDirName, int logLevel,
                                  bool forcedWrites) noexcept {
  SetLogDir(logDirName);
  ApplyLogLevel(logLevel);
  SetLogForcedWrites(forcedWrites);
}

void TLoggerCenter::ResetForTesting() noexcept {
  {
    // Forgotten first, so that SetLogDir opens the directory anew even when it is the same.
    std::lock_guard<std::mutex> lock(S->CenterLock);
    S->LogDir.clear();
  }
  SetLogDir(ProgramDir());
  SetLevels(AllLogLevels);
  SetExtraLogs(false);
  SetLogForcedWrites(false);
}

TLoggerCenter& GlobalLoggerCenter() {
  // Never destroyed: a thread still logging while the program's statics are torn down must not
  // meet a freed center. Lines go straight to the kernel, so nothing is lost when the process
  // ends and its files are closed by the system.
  static TLoggerCenter* const center = [] {
    auto* c = new TLoggerCenter();
    if (UnderJournal())
      c->SetJournal(SystemJournal());
    return c;
  }();
  return *center;
}

void LogMessage(const std::string& message, int level) {
  GlobalLoggerCenter().Log(message, level);
}

void LogNumber(const std::string& portName, const INumberDisplayData& call) {
  GlobalLoggerCenter().LogNumber(portName, call);
}

}  // namespace rv
