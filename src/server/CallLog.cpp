#include "server/CallLog.h"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <set>
#include <utility>

#include "common/Phonebook.h"
#include "common/TextUtil.h"
#include "platform/Clock.h"
#include "platform/WorkerLoop.h"
#include "server/Metrics.h"

namespace rv {

namespace {

// What the reads and the writer raise for a statement the database refused.
class ECallLogError : public EError {
 public:
  using EError::EError;
};

// The most rows one read returns, whatever it is asked for.
constexpr size_t kMaxReadRows = 10000;
// The longest search text that can find a call.
constexpr size_t kMaxQueryBytes = 256;
// Idle reading connections kept for the next reads.
constexpr size_t kMaxIdleReaders = 4;
constexpr int64_t kDayMs = 24LL * 60 * 60 * 1000;
// The writer thread's nice value (the process's threads run at 0).
constexpr int kWriterNice = 10;

// The layout of version 2. Two text indexes hold trigrams: of the number without its hyphens and
// blanks (number_key, the phonebook's matching form) and of the names, each apart, so that a
// search for a part of either reads no lists of the other (digits are in every number, rarely in
// a name); calls without a name are not in the second at all. A third one answers searches of
// one or two characters, which trigrams cannot: `grams` holds a word per character and per pair
// of characters of the number key and of the name, hex-coded with a letter for its field
// (ShortGrams), so that such a search is one word. None keeps sizes per call.
constexpr const char* kCreateCalls =
    "CREATE TABLE calls("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " received_ms INTEGER NOT NULL,"
    " received_local TEXT NOT NULL,"
    " adapter INTEGER NOT NULL,"
    " port TEXT NOT NULL,"
    " year INTEGER NOT NULL, month INTEGER NOT NULL, day INTEGER NOT NULL,"
    " day_of_week INTEGER NOT NULL, hour INTEGER NOT NULL, minute INTEGER NOT NULL,"
    " kind INTEGER NOT NULL,"
    " number TEXT NOT NULL,"
    " name TEXT NOT NULL DEFAULT '',"
    " number_key TEXT NOT NULL DEFAULT '',"
    " grams TEXT NOT NULL DEFAULT '')";
// Made where missing, so that each older layout comes up to this one.
constexpr const char* kCreateIndexes =
    "CREATE INDEX IF NOT EXISTS calls_by_adapter ON calls(adapter, id);"
    "CREATE INDEX IF NOT EXISTS calls_by_time ON calls(received_ms);"
    "CREATE VIRTUAL TABLE IF NOT EXISTS calls_number USING fts5(number_key, content='calls',"
    " content_rowid='id', tokenize='trigram', columnsize=0);"
    "CREATE VIRTUAL TABLE IF NOT EXISTS calls_name USING fts5(name, content='calls',"
    " content_rowid='id', tokenize='trigram', columnsize=0);"
    "CREATE VIRTUAL TABLE IF NOT EXISTS calls_grams USING fts5(grams, content='calls',"
    " content_rowid='id', tokenize='ascii', detail='none', columnsize=0);"
    "DROP TRIGGER IF EXISTS calls_text_insert;"
    "DROP TRIGGER IF EXISTS calls_text_delete;"
    "CREATE TRIGGER calls_text_insert AFTER INSERT ON calls BEGIN"
    " INSERT INTO calls_number(rowid, number_key) VALUES (new.id, new.number_key);"
    " INSERT INTO calls_name(rowid, name) SELECT new.id, new.name WHERE new.name <> '';"
    " INSERT INTO calls_grams(rowid, grams) VALUES (new.id, new.grams);"
    " END;"
    "CREATE TRIGGER calls_text_delete AFTER DELETE ON calls BEGIN"
    " INSERT INTO calls_number(calls_number, rowid, number_key)"
    " VALUES ('delete', old.id, old.number_key);"
    " INSERT INTO calls_name(calls_name, rowid, name)"
    " SELECT 'delete', old.id, old.name WHERE old.name <> '';"
    " INSERT INTO calls_grams(calls_grams, rowid, grams) VALUES ('delete', old.id, old.grams);"
    " END;";
// The calls already there when an index is made (an upgrade), by index.
constexpr const char* kFillNumberIndex =
    "INSERT INTO calls_number(rowid, number_key) SELECT id, number_key FROM calls";
constexpr const char* kFillNameIndex =
    "INSERT INTO calls_name(rowid, name) SELECT id, name FROM calls WHERE name <> ''";
constexpr const char* kFillGramsIndex =
    "INSERT INTO calls_grams(rowid, grams) SELECT id, grams FROM calls";

constexpr const char* kColumns =
    "id, received_ms, received_local, port, adapter, year, month, day, day_of_week, hour, "
    "minute, kind, number, name";

std::string SqliteReason(sqlite3* db, int rc) {
  std::string reason = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int sysErr = db != nullptr ? sqlite3_system_errno(db) : 0;
  if (sysErr != 0)
    reason += std::string(": ") + std::strerror(sysErr);
  return reason;
}

// Characters of a UTF-8 text (its bytes that do not continue a sequence).
size_t CharCount(std::string_view text) {
  return static_cast<size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<uint8_t>(c) & 0xC0) != 0x80; }));
}

// The characters of a UTF-8 text, each as its bytes (counted as CharCount counts them).
std::vector<std::string_view> Characters(std::string_view text) {
  std::vector<std::string_view> chars;
  size_t i = 0;
  while (i < text.size()) {
    size_t n = 1;
    while (i + n < text.size() && (static_cast<uint8_t>(text[i + n]) & 0xC0) == 0x80)
      ++n;
    chars.push_back(text.substr(i, n));
    i += n;
  }
  return chars;
}

// A word of the short-part index: the field's letter and the characters' bytes in hex, so that
// the index's tokenizer takes it whole whatever the characters are.
std::string GramWord(char field, std::string_view a, std::string_view b = {}) {
  static const char kHex[] = "0123456789abcdef";
  std::string word(1, field);
  for (std::string_view part : {a, b}) {
    for (char c : part) {
      word += kHex[static_cast<uint8_t>(c) >> 4];
      word += kHex[static_cast<uint8_t>(c) & 0x0F];
    }
  }
  return word;
}

constexpr char kNumberField = 'n';
constexpr char kNameField = 'm';

// The words of the short-part index for a call: every character and every pair of neighbouring
// characters, of the number key and of the name, without regard to ASCII case.
std::string ShortGrams(std::string_view numberKey, std::string_view name) {
  std::set<std::string> words;
  for (const auto& [field, text] :
       {std::pair{kNumberField, numberKey}, std::pair{kNameField, name}}) {
    const std::string folded = AsciiLowerCase(text);
    const std::vector<std::string_view> chars = Characters(folded);
    for (size_t i = 0; i < chars.size(); ++i) {
      words.insert(GramWord(field, chars[i]));
      if (i + 1 < chars.size())
        words.insert(GramWord(field, chars[i], chars[i + 1]));
    }
  }
  std::string grams;
  for (const std::string& w : words) {
    if (!grams.empty())
      grams += ' ';
    grams += w;
  }
  return grams;
}

// What the short-part index finds a text of one or two characters by, in its query language:
// the word of the character or of the pair.
std::string ShortGramQuery(char field, std::string_view text) {
  const std::string folded = AsciiLowerCase(text);
  const std::vector<std::string_view> chars = Characters(folded);
  if (chars.size() >= 2)
    return GramWord(field, chars[0], chars[1]);
  return GramWord(field, chars.empty() ? std::string_view() : chars[0]);
}

// A phrase of the text index's query language that stands for `text` as it is.
std::string QuotedPhrase(std::string_view text) {
  std::string q = "\"";
  for (char c : text) {
    q += c;
    if (c == '"')
      q += '"';
  }
  return q + "\"";
}

int32_t MachineUtcOffsetMinutes(int64_t utcMs) {
  const time_t secs = static_cast<time_t>(utcMs / 1000);
  struct tm local {};
  if (localtime_r(&secs, &local) == nullptr)
    return 0;
  return static_cast<int32_t>(local.tm_gmtoff / 60);
}

int64_t MachineNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The time still to go from `now` until `due` (0 when it has passed), on the wrapping tick.
uint32_t MsUntil(uint32_t due, uint32_t now) {
  const int32_t left = static_cast<int32_t>(due - now);
  return left > 0 ? static_cast<uint32_t>(left) : 0;
}

// "2027-01-01T12:34:56.789" of a moment shifted by `offsetMinutes`.
std::string IsoText(int64_t utcMs, int32_t offsetMinutes) {
  const int64_t ms = utcMs + static_cast<int64_t>(offsetMinutes) * 60000;
  int64_t secs = ms / 1000;
  int64_t frac = ms % 1000;
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  const time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(frac));
  return text;
}

}  // namespace

std::string CallLogUtcText(int64_t utcMs) {
  return IsoText(utcMs, 0) + "Z";
}

std::string CallLogLocalText(int64_t utcMs, int32_t utcOffsetMinutes) {
  const int32_t off = utcOffsetMinutes < 0 ? -utcOffsetMinutes : utcOffsetMinutes;
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", utcOffsetMinutes < 0 ? '-' : '+', off / 60,
                off % 60);
  return IsoText(utcMs, utcOffsetMinutes) + zone;
}

std::string CallLogPathOf(const TCallLogEnv& settings, const std::string& settingsFile,
                          const std::string& stateDir) {
  const std::string& name = settings.FileName;
  if (!name.empty() && name.front() == '/')
    return name;
  std::string dir = stateDir;
  if (dir.empty()) {
    const size_t slash = settingsFile.rfind('/');
    dir = slash == std::string::npos ? std::string() : settingsFile.substr(0, slash);
  }
  if (!dir.empty() && dir.back() != '/')
    dir += '/';
  return dir + name;
}

TCallLogContext CallLogContextOf(const TRingvaneEnviron& env) {
  TCallLogContext c;
  // systemd hands a list (one entry per StateDirectory= path, separated by ':'); the first is
  // the service's own.
  std::string stateDir;
  if (const char* state = std::getenv("STATE_DIRECTORY"); state != nullptr) {
    stateDir = state;
    stateDir = stateDir.substr(0, stateDir.find(':'));
  }
  c.FilePath = CallLogPathOf(env.CallLog, env.FileName, stateDir);
  if (!env.Phonebook.FileName.empty())
    c.PhonebookFile = ResolveProgramPath(env.Phonebook.FileName);
  return c;
}

// ---- the database connection

// One connection with its prepared statements. Used by one thread at a time.
class TCallLog::TDatabase {
 public:
  // A statement in use: bound, stepped, and reset when it goes out of scope.
  class TQuery {
   public:
    TQuery(TDatabase& db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    ~TQuery() {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
    TQuery(const TQuery&) = delete;
    TQuery& operator=(const TQuery&) = delete;

    TQuery& Bind(int n, int64_t v) {
      Check(sqlite3_bind_int64(stmt_, n, v));
      return *this;
    }
    TQuery& Bind(int n, std::string_view v) {
      Check(sqlite3_bind_text(stmt_, n, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
      return *this;
    }
    // True with a row, false at the end.
    bool Step() {
      const int rc = sqlite3_step(stmt_);
      if (rc == SQLITE_ROW)
        return true;
      if (rc == SQLITE_DONE)
        return false;
      throw ECallLogError(SqliteReason(db_.db_, rc), rc);
    }
    int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
    std::string Text(int col) const {
      const unsigned char* t = sqlite3_column_text(stmt_, col);
      return t == nullptr ? std::string()
                          : std::string(reinterpret_cast<const char*>(t),
                                        static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
    }

   private:
    void Check(int rc) const {
      if (rc != SQLITE_OK)
        throw ECallLogError(SqliteReason(db_.db_, rc), rc);
    }
    TDatabase& db_;
    sqlite3_stmt* stmt_;
  };

  // Raises ECallLogError with the reason. The writer creates a missing file (private to the
  // service's user: it holds who called); a reader needs it to be there.
  static std::unique_ptr<TDatabase> Open(const std::string& path, bool writer,
                                         int32_t busyTimeoutMs) {
    if (writer) {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0)
        throw ECallLogError(std::strerror(errno), errno);
      ::close(fd);
    }
    sqlite3* raw = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    std::unique_ptr<TDatabase> db(new TDatabase(raw));
    if (rc != SQLITE_OK)
      throw ECallLogError(SqliteReason(raw, rc), rc);
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, busyTimeoutMs);
    if (writer) {
      // WAL lets the readers run beside the writer; NORMAL syncs at each checkpoint, which keeps
      // every committed call over a crash of the process (not over a power loss).
      TQuery mode = db->Query("PRAGMA journal_mode=WAL");
      if (!mode.Step() || AsciiLowerCase(mode.Text(0)) != "wal")
        throw ECallLogError("WAL journal mode not available");
      db->Exec("PRAGMA synchronous=NORMAL");
    } else {
      db->Exec("PRAGMA query_only=1");
    }
    return db;
  }

  ~TDatabase() {
    for (auto& [sql, stmt] : statements_)
      sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }
  TDatabase(const TDatabase&) = delete;
  TDatabase& operator=(const TDatabase&) = delete;

  sqlite3* Handle() const { return db_; }

  void Exec(const char* sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
      std::string reason = message != nullptr ? message : sqlite3_errstr(rc);
      sqlite3_free(message);
      throw ECallLogError(reason, rc);
    }
  }

  // A statement of a literal, prepared once per connection.
  TQuery Query(const char* sql) { return TQuery(*this, Prepared(sql)); }

  int32_t UserVersion() {
    TQuery q = Query("PRAGMA user_version");
    return q.Step() ? static_cast<int32_t>(q.Int(0)) : 0;
  }
  bool HasTable(std::string_view name) {
    TQuery q = Query("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
    q.Bind(1, name);
    return q.Step();
  }
  bool HasColumn(std::string_view table, std::string_view column) {
    TQuery q = Query("SELECT 1 FROM pragma_table_info(?1) WHERE name=?2");
    q.Bind(1, table).Bind(2, column);
    return q.Step();
  }

 private:
  explicit TDatabase(sqlite3* db) : db_(db) {}

  sqlite3_stmt* Prepared(const char* sql) {
    auto it = statements_.find(sql);
    if (it != statements_.end())
      return it->second;
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK)
      throw ECallLogError(SqliteReason(db_, rc), rc);
    statements_.emplace(sql, stmt);
    return stmt;
  }

  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*> statements_;
};

namespace {

std::string_view ValueText(sqlite3_value* v) {
  const unsigned char* text = sqlite3_value_text(v);
  return text == nullptr ? std::string_view()
                         : std::string_view(reinterpret_cast<const char*>(text),
                                            static_cast<size_t>(sqlite3_value_bytes(v)));
}

// short_grams(number_key, name): the words of the short-part index, for the upgrade.
void ShortGramsFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const std::string grams = ShortGrams(ValueText(argv[0]), ValueText(argv[1]));
  sqlite3_result_text(ctx, grams.data(), static_cast<int>(grams.size()), SQLITE_TRANSIENT);
}

// number_key(text): the number as the phonebook matches it, for the upgrade of older files.
void NumberKeyFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const unsigned char* text = sqlite3_value_text(argv[0]);
  const std::string key = PhonebookNumberKey(
      text == nullptr ? std::string_view()
                      : std::string_view(reinterpret_cast<const char*>(text),
                                         static_cast<size_t>(sqlite3_value_bytes(argv[0]))));
  sqlite3_result_text(ctx, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
}

}  // namespace

// ---- a call as it is taken

// The call with what the log adds when the hub hands it over: the moment and the port name.
struct TCallLog::TTakenCall final : public INumberDisplayData {
  TTakenCall(PNumberDisplayData record, std::string port, int64_t utcMs)
      : Record(std::move(record)), Port(std::move(port)), UtcMs(utcMs) {}

  int32_t AdaptorIndex() const override { return Record->AdaptorIndex(); }
  int32_t Year() const override { return Record->Year(); }
  int32_t Month() const override { return Record->Month(); }
  int32_t Day() const override { return Record->Day(); }
  int32_t DayOfWeek() const override { return Record->DayOfWeek(); }
  int32_t Hour() const override { return Record->Hour(); }
  int32_t Minute() const override { return Record->Minute(); }
  NumberType NumType() const override { return Record->NumType(); }
  std::string Number() const override { return Record->Number(); }
  std::string LineName() const override { return Record->LineName(); }

  const PNumberDisplayData Record;
  const std::string Port;
  const int64_t UtcMs;
};

// ---- the dispatcher

std::shared_ptr<TCallLog> CreateCallLog(IDispatcherEventListener* listener,
                                        const TCallLogEnv& settings,
                                        const TCallLogContext& context) {
  std::shared_ptr<TCallLog> log(new TCallLog(listener, settings, context));
  // Before the thread runs: the writing connection passes to it with the launch.
  log->openedAtStart_ = log->EnsureOpen();
  TThread::Launch(log);
  return log;
}

TCallLog::TCallLog(IDispatcherEventListener* listener, const TCallLogEnv& settings,
                   const TCallLogContext& context)
    : TDispatcherThread(listener, context.Backlog), context_(context) {
  settings_.Assign(settings);
  if (!context.PhonebookFile.empty())
    phonebook_ = std::make_unique<TPhonebookFile>(context.PhonebookFile);
}

TCallLog::~TCallLog() = default;

int64_t TCallLog::NowMs() const {
  return context_.NowUtcMs ? context_.NowUtcMs() : MachineNowMs();
}

void TCallLog::Dispatch(const PNumberDisplayData& record) {
  if (!record || Ended())
    return;
  std::string port = context_.AdaptorPort ? context_.AdaptorPort(record->AdaptorIndex()) : "";
  TDispatcherThread::Dispatch(std::make_shared<TTakenCall>(record, std::move(port), NowMs()));
}

void TCallLog::ReleaseResources() noexcept {
  writer_.reset();
}

void TCallLog::Execute() {
  try {
    pthread_setname_np(pthread_self(), "rv-calllog");
    // The log is never in a hurry: when a call comes, the threads that hand it to the clients
    // go first on a busy processor. (A higher nice value is never refused.)
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kWriterNice);
    // A phonebook that cannot be used is told at the start, not at the first call.
    RefreshPhonebook(phonebook_.get());
    nextAgeCheck_ = GetTickCount();
    TWorkerLoop loop(Wake());
    loop.Run([&] {
      if (Terminated())
        return false;
      Round(loop);
      return !Terminated();
    });
    WriteRest();
  } catch (const std::exception& e) {
    ReportError(e.what());
  } catch (...) {
    ReportError("unknown error");
  }
}

void TCallLog::Round(TWorkerLoop& loop) {
  const uint32_t now = GetTickCount();
  if (!writer_) {
    if (retrying_ && MsUntil(retryAt_, now) > 0) {
      loop.SetDeadline(retryAt_);
      return;
    }
    if (!EnsureOpen()) {
      loop.SetDeadline(retryAt_);
      return;
    }
  }
  TakeQueued();
  if (!batch_.empty() && !WriteBatch()) {
    loop.SetDeadline(retryAt_);
    return;
  }
  if (MsUntil(nextAgeCheck_, now) == 0) {
    nextAgeCheck_ = now + context_.PruneIntervalMs;
    pruneDue_ = true;
  }
  if (pruneDue_ && !PruneStep()) {
    loop.SetDeadline(retryAt_);
    return;
  }
  // More to do goes on in the next round, after a look at the stop flag and the queue.
  if (pruneDue_ || !QueueEmpty())
    loop.SetDeadlineIn(0);
  else
    loop.SetDeadline(nextAgeCheck_);
}

void TCallLog::WriteRest() {
  if (!writer_)
    EnsureOpen();
  for (;;) {
    TakeQueued();
    if (batch_.empty() || !writer_ || !WriteBatch())
      break;
  }
  // What the database did not take is lost with the stop.
  size_t lost = batch_.size();
  batch_.clear();
  PNumberDisplayData record;
  while (NextRecord(record))
    ++lost;
  if (lost > 0)
    ReportError("着信履歴に書けなかった " + std::to_string(lost) + " 件の着信を破棄しました");
}

void TCallLog::Failed(const std::string& what, const std::string& reason) {
  // The first failure of a kind is an error; the same again while it lasts only a trace.
  const std::string text = what + " (" + reason + ")";
  if (text != lastFailure_)
    ReportError(text);
  else
    ReportTrace(text);
  lastFailure_ = text;
  writer_.reset();
  retrying_ = true;
  retryAt_ = GetTickCount() + context_.RetryMs;
}

bool TCallLog::EnsureOpen() {
  const std::string what = "着信履歴 " + context_.FilePath;
  try {
    std::unique_ptr<TDatabase> db =
        TDatabase::Open(context_.FilePath, true, context_.BusyTimeoutMs);
    const int32_t version = db->UserVersion();
    if (version > kCallLogSchemaVersion) {
      Failed(what + " を開けません",
             "スキーマの版 " + std::to_string(version) + " はこのプログラムより新しいものです");
      return false;
    }
    if (version < kCallLogSchemaVersion) {
      db->Exec("BEGIN IMMEDIATE");
      try {
        const bool upgrading = db->HasTable("calls");
        if (!upgrading) {
          db->Exec(kCreateCalls);
          db->Exec(kCreateIndexes);
        } else {
          // Version 0 kept neither the name nor a search index; version 1 had no index of
          // short parts.
          sqlite3_create_function(db->Handle(), "number_key", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                  nullptr, &NumberKeyFunction, nullptr, nullptr);
          sqlite3_create_function(db->Handle(), "short_grams", 2,
                                  SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &ShortGramsFunction,
                                  nullptr, nullptr);
          if (!db->HasColumn("calls", "name"))
            db->Exec("ALTER TABLE calls ADD COLUMN name TEXT NOT NULL DEFAULT ''");
          if (!db->HasColumn("calls", "number_key")) {
            db->Exec("ALTER TABLE calls ADD COLUMN number_key TEXT NOT NULL DEFAULT ''");
            db->Exec("UPDATE calls SET number_key = number_key(number)");
          }
          if (!db->HasColumn("calls", "grams")) {
            db->Exec("ALTER TABLE calls ADD COLUMN grams TEXT NOT NULL DEFAULT ''");
            db->Exec("UPDATE calls SET grams = short_grams(number_key, name)");
          }
          const bool hadNumbers = db->HasTable("calls_number");
          const bool hadNames = db->HasTable("calls_name");
          const bool hadGrams = db->HasTable("calls_grams");
          db->Exec(kCreateIndexes);
          if (!hadNumbers)
            db->Exec(kFillNumberIndex);
          if (!hadNames)
            db->Exec(kFillNameIndex);
          if (!hadGrams)
            db->Exec(kFillGramsIndex);
        }
        db->Exec(("PRAGMA user_version=" + std::to_string(kCallLogSchemaVersion)).c_str());
        db->Exec("COMMIT");
        if (upgrading) {
          ReportTrace(what + " をスキーマの版 " + std::to_string(version) + " から " +
                      std::to_string(kCallLogSchemaVersion) + " に更新しました");
        }
      } catch (...) {
        sqlite3_exec(db->Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
      }
    }
    {
      TDatabase::TQuery count = db->Query("SELECT count(*) FROM calls");
      count_ = count.Step() ? count.Int(0) : 0;
    }
    writer_ = std::move(db);
    retrying_ = false;
    // The file may have been replaced while it could not be used: the readers open it anew.
    std::vector<std::unique_ptr<TDatabase>> stale;  // closed outside the lock
    {
      std::lock_guard<std::mutex> lock(readersLock_);
      ++readersGeneration_;
      stale.swap(idleReaders_);
    }
    pruneDue_ = true;
    ReportTrace(what + " を開きました (" + std::to_string(count_) + " 件)");
    return true;
  } catch (const std::exception& e) {
    Failed(what + " を開けません", e.what());
    return false;
  }
}

void TCallLog::TakeQueued() {
  PNumberDisplayData record;
  while (batch_.size() < std::max<size_t>(1, context_.BatchCalls) && NextRecord(record)) {
    TLoggedCall call;
    const auto taken = std::dynamic_pointer_cast<const TTakenCall>(record);
    call.ReceivedUtcMs = taken ? taken->UtcMs : NowMs();
    if (taken)
      call.AdaptorPort = taken->Port;
    const int32_t offset = context_.UtcOffsetMinutes ? context_.UtcOffsetMinutes(call.ReceivedUtcMs)
                                                     : MachineUtcOffsetMinutes(call.ReceivedUtcMs);
    call.ReceivedLocal = CallLogLocalText(call.ReceivedUtcMs, offset);
    call.Values = ValuesOf(*record);
    call.Name = CallerName(phonebook_.get(), *record);
    batch_.push_back(std::move(call));
  }
}

bool TCallLog::WriteBatch() {
  std::vector<TLoggedCall> stored;
  try {
    writer_->Exec("BEGIN IMMEDIATE");
    try {
      for (const TLoggedCall& c : batch_) {
        TDatabase::TQuery insert = writer_->Query(
            "INSERT INTO calls(received_ms, received_local, adapter, port, year, month, day, "
            "day_of_week, hour, minute, kind, number, name, number_key, grams) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
        const TNumberDisplayValues& v = c.Values;
        const std::string key = PhonebookNumberKey(v.Number);
        insert.Bind(1, c.ReceivedUtcMs)
            .Bind(2, c.ReceivedLocal)
            .Bind(3, v.AdaptorIndex)
            .Bind(4, c.AdaptorPort)
            .Bind(5, v.Year)
            .Bind(6, v.Month)
            .Bind(7, v.Day)
            .Bind(8, v.DayOfWeek)
            .Bind(9, v.Hour)
            .Bind(10, v.Minute)
            .Bind(11, static_cast<int64_t>(v.NumType))
            .Bind(12, v.Number)
            .Bind(13, c.Name)
            .Bind(14, key)
            .Bind(15, ShortGrams(key, c.Name));
        insert.Step();
        stored.push_back(c);
        stored.back().Id = sqlite3_last_insert_rowid(writer_->Handle());
      }
      writer_->Exec("COMMIT");
    } catch (...) {
      sqlite3_exec(writer_->Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  } catch (const std::exception& e) {
    ServerMetrics().LogWriteError();
    // The batch stays and goes first once the database takes it again.
    Failed("着信履歴 " + context_.FilePath + " に書き込めません", e.what());
    return false;
  }
  batch_.clear();
  lastFailure_.clear();
  count_ += static_cast<int64_t>(stored.size());
  pruneDue_ = settings_.KeepDays > 0 || (settings_.MaxCalls > 0 && count_ > settings_.MaxCalls);
  ReportTrace(std::to_string(stored.size()) + " 件の着信を記録しました");
  Notify(stored);
  return true;
}

bool TCallLog::PruneStep() {
  const auto step = static_cast<int64_t>(std::max<size_t>(1, context_.PruneStepCalls));
  try {
    int64_t removed = 0;
    if (settings_.KeepDays > 0) {
      TDatabase::TQuery old = writer_->Query(
          "DELETE FROM calls WHERE id IN "
          "(SELECT id FROM calls WHERE received_ms < ?1 ORDER BY received_ms LIMIT ?2)");
      old.Bind(1, NowMs() - static_cast<int64_t>(settings_.KeepDays) * kDayMs).Bind(2, step);
      old.Step();
      removed = sqlite3_changes(writer_->Handle());
      count_ -= removed;
    }
    if (removed < step && settings_.MaxCalls > 0 && count_ > settings_.MaxCalls) {
      TDatabase::TQuery oldest = writer_->Query(
          "DELETE FROM calls WHERE id IN (SELECT id FROM calls ORDER BY id LIMIT ?1)");
      oldest.Bind(1, std::min(step - removed, count_ - settings_.MaxCalls));
      oldest.Step();
      const int64_t n = sqlite3_changes(writer_->Handle());
      removed += n;
      count_ -= n;
    }
    if (removed > 0)
      ReportTrace(std::to_string(removed) + " 件の古い着信を削除しました");
    // A full step leaves more for the next round.
    pruneDue_ = removed >= step;
    return true;
  } catch (const std::exception& e) {
    Failed("着信履歴 " + context_.FilePath + " に書き込めません", e.what());
    return false;
  }
}

// ---- observers

void TCallLog::Notify(const std::vector<TLoggedCall>& stored) {
  std::lock_guard<std::mutex> round(notifyLock_);
  std::vector<std::shared_ptr<TObserver>> observers;
  {
    std::lock_guard<std::mutex> lock(observersLock_);
    for (const auto& [id, observer] : observers_)
      observers.push_back(observer);
  }
  for (const TLoggedCall& call : stored) {
    for (const auto& observer : observers) {
      try {
        (*observer)(call);
      } catch (const std::exception& e) {
        ReportError(e.what());
      } catch (...) {
        ReportError("unknown error");
      }
    }
  }
}

uint64_t TCallLog::Subscribe(TObserver observer) {
  std::lock_guard<std::mutex> lock(observersLock_);
  const uint64_t id = nextSubscription_++;
  observers_.emplace(id, std::make_shared<TObserver>(std::move(observer)));
  return id;
}

void TCallLog::Unsubscribe(uint64_t subscription) {
  std::shared_ptr<TObserver> gone;  // released outside the lock
  {
    std::lock_guard<std::mutex> lock(observersLock_);
    auto it = observers_.find(subscription);
    if (it == observers_.end())
      return;
    gone = std::move(it->second);
    observers_.erase(it);
  }
  // A round that copied the list before the removal ends before this returns.
  std::lock_guard<std::mutex> round(notifyLock_);
}

// ---- reads

template <class F>
auto TCallLog::Read(F&& read) {
  std::unique_ptr<TDatabase> db;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(readersLock_);
    generation = readersGeneration_;
    if (!idleReaders_.empty()) {
      db = std::move(idleReaders_.back());
      idleReaders_.pop_back();
    }
  }
  if (!db)
    db = TDatabase::Open(context_.FilePath, false, context_.BusyTimeoutMs);
  auto result = read(*db);
  std::lock_guard<std::mutex> lock(readersLock_);
  // One of a file that the writer has opened again since is let go.
  if (generation == readersGeneration_ && idleReaders_.size() < kMaxIdleReaders)
    idleReaders_.push_back(std::move(db));
  return result;
}

namespace {

template <class Query>
TLoggedCall RowOf(const Query& q) {
  TLoggedCall c;
  c.Id = q.Int(0);
  c.ReceivedUtcMs = q.Int(1);
  c.ReceivedLocal = q.Text(2);
  c.AdaptorPort = q.Text(3);
  c.Values.AdaptorIndex = static_cast<int32_t>(q.Int(4));
  c.Values.Year = static_cast<int32_t>(q.Int(5));
  c.Values.Month = static_cast<int32_t>(q.Int(6));
  c.Values.Day = static_cast<int32_t>(q.Int(7));
  c.Values.DayOfWeek = static_cast<int32_t>(q.Int(8));
  c.Values.Hour = static_cast<int32_t>(q.Int(9));
  c.Values.Minute = static_cast<int32_t>(q.Int(10));
  c.Values.NumType = static_cast<NumberType>(static_cast<uint8_t>(q.Int(11)));
  c.Values.Number = q.Text(12);
  c.Name = q.Text(13);
  return c;
}

template <class Query>
std::vector<TLoggedCall> Rows(Query& q) {
  std::vector<TLoggedCall> rows;
  while (q.Step())
    rows.push_back(RowOf(q));
  return rows;
}

const std::string kSelect = std::string("SELECT ") + kColumns + " FROM calls ";

}  // namespace

std::vector<TLoggedCall> TCallLog::Page(int64_t beforeId, size_t limit, std::string_view query) {
  limit = std::min(limit, kMaxReadRows);
  if (limit == 0)
    return {};
  const int64_t before = beforeId > 0 ? beforeId : std::numeric_limits<int64_t>::max();
  const std::string_view text = TrimView(query, " \t");
  if (text.empty()) {
    static const std::string sql = kSelect + "WHERE id < ?1 ORDER BY id DESC LIMIT ?2";
    return Read([&](TDatabase& db) {
      auto q = db.Query(sql.c_str());
      q.Bind(1, before).Bind(2, static_cast<int64_t>(limit));
      return Rows(q);
    });
  }
  // No number or name the log keeps holds a control character (they are made safe when taken),
  // and none is near kMaxQueryBytes long: such a text finds nothing, without a look at the
  // indexes (the bound keeps a hostile text from reading hundreds of the indexes' lists).
  if (text.size() > kMaxQueryBytes || HasControlCharacters(text))
    return {};
  // The number is matched in the phonebook's form (without hyphens and blanks, digits in
  // ASCII), the name as typed. A part of three characters or more is looked up in its trigram
  // index, a shorter one in the short-part index (both fields in one query there); each lookup
  // gives its newest page, and the page is the newest of them.
  const std::string key = PhonebookNumberKey(text);
  struct TLookup {
    std::string Table;
    std::string Match;
  };
  std::vector<TLookup> lookups;
  std::string shortMatch;
  if (!key.empty()) {
    if (CharCount(key) >= 3)
      lookups.push_back({"calls_number", QuotedPhrase(key)});
    else
      shortMatch = ShortGramQuery(kNumberField, key);
  }
  if (CharCount(text) >= 3) {
    lookups.push_back({"calls_name", QuotedPhrase(text)});
  } else {
    shortMatch += (shortMatch.empty() ? "" : " OR ") + ShortGramQuery(kNameField, text);
  }
  if (!shortMatch.empty())
    lookups.push_back({"calls_grams", shortMatch});
  std::string sql = kSelect + "WHERE id IN (";
  for (size_t n = 0; n < lookups.size(); ++n) {
    const std::string& t = lookups[n].Table;
    sql += (n > 0 ? " UNION ALL " : "") + std::string("SELECT rowid FROM (SELECT rowid FROM ") + t +
           " WHERE " + t + " MATCH ?" + std::to_string(n + 3) +
           " AND rowid < ?1 ORDER BY rowid DESC LIMIT ?2)";
  }
  sql += ") ORDER BY id DESC LIMIT ?2";
  return Read([&](TDatabase& db) {
    auto q = db.Query(sql.c_str());
    q.Bind(1, before).Bind(2, static_cast<int64_t>(limit));
    for (size_t n = 0; n < lookups.size(); ++n)
      q.Bind(static_cast<int>(n + 3), lookups[n].Match);
    return Rows(q);
  });
}

std::optional<TLoggedCall> TCallLog::Find(int64_t id) {
  static const std::string sql = kSelect + "WHERE id = ?1";
  return Read([&](TDatabase& db) -> std::optional<TLoggedCall> {
    auto q = db.Query(sql.c_str());
    q.Bind(1, id);
    if (!q.Step())
      return std::nullopt;
    return RowOf(q);
  });
}

std::vector<TLoggedCall> TCallLog::After(int64_t afterId, size_t limit) {
  limit = std::min(limit, kMaxReadRows);
  if (limit == 0)
    return {};
  static const std::string sql = kSelect + "WHERE id > ?1 ORDER BY id LIMIT ?2";
  return Read([&](TDatabase& db) {
    auto q = db.Query(sql.c_str());
    q.Bind(1, afterId).Bind(2, static_cast<int64_t>(limit));
    return Rows(q);
  });
}

std::vector<TLoggedCall> TCallLog::Recent(int32_t adaptorIndex, size_t limit) {
  limit = std::min(limit, kMaxReadRows);
  if (limit == 0)
    return {};
  static const std::string sql = kSelect + "WHERE adapter = ?1 ORDER BY id DESC LIMIT ?2";
  return Read([&](TDatabase& db) {
    auto q = db.Query(sql.c_str());
    q.Bind(1, adaptorIndex).Bind(2, static_cast<int64_t>(limit));
    return Rows(q);
  });
}

}  // namespace rv
