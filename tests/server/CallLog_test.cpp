// The call log on a database of the test's own: what it stores, what the reads give back, the
// retention, a file it cannot use, an older file upgraded, and a stop with calls still queued.

#include "server/CallLog.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "DispatchTestSupport.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace rv {
namespace {

using test::TRecordingListener;

// 2027-01-01T12:34:56.789Z
constexpr int64_t kT0 = 1798806896789;
constexpr int64_t kDayMs = 24LL * 60 * 60 * 1000;

// The date fields are fixed and agree with kT0 at +09:00: 12:34 UTC is 21:34 local on 2027-01-01.
// They stand for what the line itself reported, so moving now_ changes the received time of a call
// but not these values.
PNumberDisplayData Call(int32_t adaptor, const std::string& number, NumberType kind = ntValidNumber,
                        const std::string& lineName = {}) {
  return MakeNumberDisplayData({adaptor, 2027, 1, 1, 5, 21, 34, kind, number}, lineName);
}

// Runs `sql` on the file directly, as another program (or an older release) would.
void Sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  // Creates the file when it is absent, which the NewerVersion case and the upgrade test rely on.
  // A failed ASSERT here leaves this helper, not the test that called it.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

// Gives the first column of the first row, or -1 when the statement cannot be prepared or yields
// no row. The read-only open cannot create a missing file, so a wrong path fails instead of
// reading an empty database.
int64_t SqlNumber(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  int64_t n = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW)
    n = sqlite3_column_int64(stmt, 0);
  // A null statement is a harmless no-op here. Finalizing has to come before the close, since
  // sqlite3_close refuses a connection that still has statements.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return n;
}

// Keeps the order of the calls, so comparing the result checks the sort order of a read as well as
// what it found.
std::vector<int64_t> Ids(const std::vector<TLoggedCall>& calls) {
  std::vector<int64_t> ids;
  for (const auto& c : calls)
    ids.push_back(c.Id);
  return ids;
}

// Fixture that runs a log on a file in its own temporary directory, with a clock the test moves by
// hand. A test changes settings_ and context_ first and then calls Start, which hands them over.
// Start and Stop can alternate on the same file to play a restart. Calls go in through Dispatch,
// and an observer collects them in stored_ as the log reports them, which is what WaitStored waits
// for.
class CallLog : public ::testing::Test {
 protected:
  CallLog() {
    settings_.Enabled = true;
    // Zero turns both limits off, so calls stay unless a test asks for retention.
    settings_.KeepDays = 0;
    settings_.MaxCalls = 0;
    context_.FilePath = dir_.File("calls.sqlite");
    context_.AdaptorPort = [](int32_t index) {
      return "127.0.0.1:" + std::to_string(9000 + index);
    };
    context_.NowUtcMs = [this] { return now_.load(); };
    // A fixed +09:00 keeps the expected local texts independent of the time zone of the machine.
    context_.UtcOffsetMinutes = [](int64_t) { return 540; };
    // A short pause between attempts lets the tests that repair or unlock a file see the log
    // resume quickly.
    context_.RetryMs = 20;
  }
  // Runs before the members are destroyed, so the log has ended before the listener, mutex and
  // observer data it uses go away, even when a failed ASSERT left the test early.
  ~CallLog() override { Stop(); }

  void Start() {
    {
      // Emptied on each start, so WaitStored counts the calls since the last Start and not those
      // in the file: after a restart on three stored calls, the next one is waited for with 1.
      std::lock_guard<std::mutex> lock(m_);
      stored_.clear();
    }
    log_ = CreateCallLog(&listener_, settings_, context_);
    subscription_ = log_->Subscribe([this](const TLoggedCall& call) {
      std::lock_guard<std::mutex> lock(m_);
      stored_.push_back(call);
      cv_.notify_all();
    });
  }
  // Does nothing without a log, so a test may stop the log itself and the destructor can still
  // call this. The log is released after WaitFor has seen it end.
  void Stop() {
    if (!log_)
      return;
    log_->Unsubscribe(subscription_);
    log_->Terminate();
    EXPECT_TRUE(log_->WaitFor(test::kWaitMs));
    log_.reset();
  }
  // Waits until the observer was told `n` calls in all.
  bool WaitStored(size_t n) {
    // Returns at once if the calls are already there. Running out of time is reported here and
    // gives false, so callers wrap it in ASSERT_TRUE to avoid reading results that are not
    // complete.
    std::unique_lock<std::mutex> lock(m_);
    if (cv_.wait_for(lock, test::kWaitBound, [&] { return stored_.size() >= n; }))
      return true;
    test::ReportWaitRanOut(std::to_string(n) + " calls stored");
    return false;
  }
  std::vector<TLoggedCall> Stored() {
    std::lock_guard<std::mutex> lock(m_);
    return stored_;
  }
  bool HasErrorContaining(const std::string& part) {
    for (const auto& e : listener_.ErrorsCopy()) {
      if (e.find(part) != std::string::npos)
        return true;
    }
    return false;
  }

  // Declared first and so destroyed last: the directory outlives the log that has a database open
  // in it.
  test::TTempDir dir_{"ringvane-calllog"};
  TRecordingListener listener_;
  TCallLogEnv settings_;
  TCallLogContext context_;
  // Atomic because the test moves the clock while the log is running and reading it.
  std::atomic<int64_t> now_{kT0};
  std::shared_ptr<TCallLog> log_;
  uint64_t subscription_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<TLoggedCall> stored_;
};

TEST_F(CallLog, StoresEveryFieldWithThePhonebooksNameBeforeTheLinesAndKeepsThemOverARestart) {
  // The phonebook writes the number with hyphens while the call brings 0312345678, so a match
  // needs the two forms compared without them. The name found there then wins over the line's
  // "YAMADA".
  std::ofstream(dir_.File("phonebook.csv")) << "03-1234-5678,山田太郎\n";
  context_.PhonebookFile = dir_.File("phonebook.csv");
  Start();
  log_->Dispatch(Call(0, "0312345678", ntValidNumber, "YAMADA"));
  // The clock moves as soon as Dispatch returns, without waiting for the write. The first call can
  // keep kT0 only if its time is taken when it is dispatched, not when it is stored.
  now_ += 1001;
  log_->Dispatch(Call(1, "0451112222", ntValidNumber, "SUZUKI"));
  log_->Dispatch(Call(1, "P", ntUnnotify));
  ASSERT_TRUE(WaitStored(3));

  TLoggedCall first;
  first.Id = 1;
  first.ReceivedUtcMs = kT0;
  first.ReceivedLocal = "2027-01-01T21:34:56.789+09:00";
  first.AdaptorPort = "127.0.0.1:9000";
  first.Values = {0, 2027, 1, 1, 5, 21, 34, ntValidNumber, "0312345678"};
  first.Name = "山田太郎";
  // Copying leaves the line's own date and time as they were, although the clock has moved: Call
  // always sends the same ones.
  TLoggedCall second = first;
  second.Id = 2;
  second.ReceivedUtcMs = kT0 + 1001;
  // The 1001 ms carry into the seconds: 56.789 + 1.001 = 57.790.
  second.ReceivedLocal = "2027-01-01T21:34:57.790+09:00";
  second.AdaptorPort = "127.0.0.1:9001";
  second.Values.AdaptorIndex = 1;
  second.Values.Number = "0451112222";
  second.Name = "SUZUKI";  // not in the phonebook: the line's name
  TLoggedCall third = second;
  third.Id = 3;
  third.Values.NumType = ntUnnotify;
  third.Values.Number = "P";
  third.Name = "";
  const std::vector<TLoggedCall> expected{first, second, third};
  EXPECT_EQ(Stored(), expected);  // the observer, in order
  EXPECT_EQ(log_->Find(1), first);

  Stop();
  Start();  // a new log on the same file
  // Nothing has been dispatched to this log yet, so these three calls come from the file, now
  // newest first.
  EXPECT_EQ(log_->Page(0, 10, ""), (std::vector<TLoggedCall>{third, second, first}));
  log_->Dispatch(Call(0, "0312345678"));
  ASSERT_TRUE(WaitStored(1));
  // Ids go on after the three from before the restart.
  EXPECT_EQ(Stored().back().Id, 4);
  EXPECT_TRUE(listener_.ErrorsCopy().empty());
}

TEST_F(CallLog, TimesInUtcAndLocalText) {
  EXPECT_EQ(CallLogUtcText(kT0), "2027-01-01T12:34:56.789Z");
  EXPECT_EQ(CallLogLocalText(kT0, 540), "2027-01-01T21:34:56.789+09:00");
  // An offset that is negative and not a whole hour: -150 minutes is -02:30, and 12:34 less 2:30
  // is 10:04. The sign has to apply to hours and minutes together.
  EXPECT_EQ(CallLogLocalText(kT0, -150), "2027-01-01T10:04:56.789-02:30");
  // One millisecond before the epoch has to round down to the previous second. Division that
  // truncates towards zero would give second 0 and a millisecond part of -1.
  EXPECT_EQ(CallLogUtcText(-1), "1969-12-31T23:59:59.999Z");
}

TEST_F(CallLog, RelativeFileNamesGoToTheStateDirectoryElseBesideTheSettings) {
  TCallLogEnv s;
  // Without a state directory the default name goes to the directory of the settings file, with
  // the name of the settings file itself dropped.
  EXPECT_EQ(CallLogPathOf(s, "/etc/ringvane/vanesrv.ini", ""), "/etc/ringvane/calls.sqlite");
  EXPECT_EQ(CallLogPathOf(s, "/etc/ringvane/vanesrv.ini", "/var/lib/ringvane"),
            "/var/lib/ringvane/calls.sqlite");
  s.FileName = "/srv/log.db";
  // An absolute name is taken as it stands and both directories are ignored.
  EXPECT_EQ(CallLogPathOf(s, "/etc/ringvane/vanesrv.ini", "/var/lib/ringvane"), "/srv/log.db");
}

// A log of twelve calls, read back every way the readers ask.
TEST_F(CallLog, HistoryReads) {
  struct TRow {
    int32_t Adaptor;
    const char* Number;
    const char* LineName;
  };
  // The position in this table, counted from 1, is the id the call gets, and the expected ids
  // below refer to it. Inserting a row anywhere but at the end shifts them.
  const TRow rows[] = {
      {0, "0312345678", "山田太郎"},  // 1
      {0, "0451112222", "Suzuki Ichiro"},
      {1, "09087654321", ""},
      {0, "P", ""},
      {1, "0312349999", "山田花子"},  // 5
      {0, "0120-333-444", "100%_Co"},
      {1, "0612345678", ""},
      {0, "0312345678", "山田太郎"},
      {1, "O", ""},
      {0, "0451112222", "Suzuki Ichiro"},  // 10
      {1, "0299998888", "NEAR(x) AND y*"},
      {0, "0312345678", "山田太郎"},
  };
  Start();
  for (const TRow& r : rows) {
    // The kind follows from the first character: "P" is a withheld number, "O" is ntOutOfRange,
    // and the rest are valid numbers.
    log_->Dispatch(
        Call(r.Adaptor, r.Number,
             r.Number[0] == 'P' ? ntUnnotify : (r.Number[0] == 'O' ? ntOutOfRange : ntValidNumber),
             r.LineName));
  }
  // The reads below expect the whole table, so nothing is read until the last row is in.
  ASSERT_TRUE(WaitStored(std::size(rows)));

  struct TCase {
    const char* Name;
    std::function<std::vector<TLoggedCall>(ICallHistory&)> Read;
    std::vector<int64_t> Ids;
  };
  // Page takes an id to stay below (0 starts at the newest), a limit and a search text, and
  // answers newest first: Page(5, 2) gives 4 and 3. After answers oldest first, and Recent gives
  // the newest of one adapter. Numbers are compared without hyphens and blanks: "03-" becomes
  // "03", which also finds call 6, because 0120-333-444 reads as 0120333444. Texts of one or two
  // characters have cases of their own because a trigram index cannot look them up.
  const TCase cases[] = {
      {"EveryCallNewestFirst",
       [](ICallHistory& h) { return h.Page(0, 50, ""); },
       {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
      {"APageBeforeAnId", [](ICallHistory& h) { return h.Page(5, 2, ""); }, {4, 3}},
      {"TheLastPage", [](ICallHistory& h) { return h.Page(3, 50, ""); }, {2, 1}},
      {"NothingBeforeTheFirst", [](ICallHistory& h) { return h.Page(1, 50, ""); }, {}},
      {"LimitZero", [](ICallHistory& h) { return h.Page(0, 0, ""); }, {}},
      {"BlankQueryIsEveryCall", [](ICallHistory& h) { return h.Page(0, 3, "  "); }, {12, 11, 10}},
      {"NumberPart", [](ICallHistory& h) { return h.Page(0, 50, "5678"); }, {12, 8, 7, 1}},
      {"NumberPartPaged", [](ICallHistory& h) { return h.Page(8, 50, "5678"); }, {7, 1}},
      {"HyphensAndBlanksIgnored",
       [](ICallHistory& h) { return h.Page(0, 50, "03-1234 5"); },
       {12, 8, 1}},
      {"HyphensOfTheStoredNumberIgnored",
       [](ICallHistory& h) { return h.Page(0, 50, "0333"); },
       {6}},
      {"FullWidthDigits", [](ICallHistory& h) { return h.Page(0, 50, "０４５１"); }, {10, 2}},
      {"ShortNumberPart", [](ICallHistory& h) { return h.Page(0, 50, "99"); }, {11, 5}},
      {"OneDigit", [](ICallHistory& h) { return h.Page(0, 50, "7"); }, {12, 8, 7, 3, 1}},
      {"OneDigitAtTheEnd",
       [](ICallHistory& h) { return h.Page(0, 50, "1"); },
       {12, 10, 8, 7, 6, 5, 3, 2, 1}},
      {"ShortNumberWithAHyphen",
       [](ICallHistory& h) { return h.Page(0, 50, "03-"); },
       {12, 8, 6, 5, 1}},
      {"OneCharacterOfAName", [](ICallHistory& h) { return h.Page(0, 50, "花"); }, {5}},
      {"TheLastCharacterOfAName", [](ICallHistory& h) { return h.Page(0, 50, "郎"); }, {12, 8, 1}},
      {"ShortNameIgnoresCase", [](ICallHistory& h) { return h.Page(0, 50, "SU"); }, {10, 2}},
      {"ShortNamePaged", [](ICallHistory& h) { return h.Page(8, 50, "山田"); }, {5, 1}},
      {"NamePart", [](ICallHistory& h) { return h.Page(0, 50, "山田太"); }, {12, 8, 1}},
      {"ShortNamePart", [](ICallHistory& h) { return h.Page(0, 50, "山田"); }, {12, 8, 5, 1}},
      {"NameIgnoresCase", [](ICallHistory& h) { return h.Page(0, 50, "suzuki"); }, {10, 2}},
      {"LikeWildcardsAreText", [](ICallHistory& h) { return h.Page(0, 50, "%_"); }, {6}},
      {"ShortWildcardIsText", [](ICallHistory& h) { return h.Page(0, 50, "_"); }, {6}},
      // The search index's own query language never applies to what is typed.
      {"OperatorsAreText", [](ICallHistory& h) { return h.Page(0, 50, "NEAR(x) AND"); }, {11}},
      {"StarIsText", [](ICallHistory& h) { return h.Page(0, 50, "y*"); }, {11}},
      {"QuoteIsText", [](ICallHistory& h) { return h.Page(0, 50, "\"NEAR"); }, {}},
      {"NoMatch", [](ICallHistory& h) { return h.Page(0, 50, "0000"); }, {}},
      {"AControlCharacterFindsNothing",
       [](ICallHistory& h) { return h.Page(0, 50, std::string("5678\0", 5)); },
       {}},
      {"ATooLongTextFindsNothing",
       [](ICallHistory& h) { return h.Page(0, 50, std::string(257, '1')); },
       {}},
      {"AfterAnId", [](ICallHistory& h) { return h.After(9, 50); }, {10, 11, 12}},
      {"AfterFromTheStart", [](ICallHistory& h) { return h.After(0, 2); }, {1, 2}},
      {"AfterTheNewest", [](ICallHistory& h) { return h.After(12, 50); }, {}},
      {"RecentOfOneAdapter", [](ICallHistory& h) { return h.Recent(1, 3); }, {11, 9, 7}},
      {"RecentOfAnAdapterWithout", [](ICallHistory& h) { return h.Recent(7, 3); }, {}},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(Ids(c.Read(*log_)), c.Ids) << c.Name;
  // The hyphens are ignored in searches but kept in the stored number.
  EXPECT_EQ(log_->Find(6).value().Values.Number, "0120-333-444");
  EXPECT_EQ(log_->Find(13), std::nullopt);
  EXPECT_EQ(log_->Find(0), std::nullopt);
}

TEST_F(CallLog, RetentionByCountAndAgeInSmallStepsAndIdsAreNeverReused) {
  // Twelve calls against a limit of five leave seven to remove, and at two per step that takes
  // several steps, so the test also covers a removal that has to continue.
  settings_.MaxCalls = 5;
  settings_.KeepDays = 2;
  context_.PruneStepCalls = 2;
  Start();
  for (int i = 0; i < 12; ++i)
    log_->Dispatch(Call(0, "03000000" + std::to_string(10 + i)));
  ASSERT_TRUE(WaitStored(12));
  // The five newest stay.
  ASSERT_TRUE(test::WaitUntil([&] { return Ids(log_->Page(0, 50, "")).size() == 5; }, "five"));
  // Twelve less the seven oldest leaves ids 8 to 12.
  EXPECT_EQ(Ids(log_->Page(0, 50, "")), (std::vector<int64_t>{12, 11, 10, 9, 8}));
  // The removed calls are gone from the search index too.
  EXPECT_EQ(Ids(log_->Page(0, 50, "0300000010")), std::vector<int64_t>{});

  // Three days on, the next call finds the others older than two days.
  now_ += 3 * kDayMs;
  // This call arrives at kT0 + 3 days, which puts the age limit at kT0 + 1 day. The five calls
  // left were all received at kT0 and go. The count limit alone would have kept 9 to 13.
  log_->Dispatch(Call(0, "0311112222"));
  ASSERT_TRUE(WaitStored(13));
  ASSERT_TRUE(test::WaitUntil([&] { return Ids(log_->Page(0, 50, "")).size() == 1; }, "one"));
  EXPECT_EQ(Ids(log_->Page(0, 50, "")), std::vector<int64_t>{13});

  // A log started on the file goes on with new ids after every one handed out before.
  Stop();
  // With the table empty, an id worked out from the remaining rows would start again at 1. Getting
  // 14 shows that the highest id handed out is remembered apart from the rows.
  Sql(context_.FilePath, "DELETE FROM calls");
  Start();
  log_->Dispatch(Call(0, "0311112222"));
  ASSERT_TRUE(WaitStored(1));
  EXPECT_EQ(Stored().back().Id, 14);
}

// The age limit is looked at while no call comes too.
TEST_F(CallLog, OldCallsGoWithoutANewCall) {
  settings_.KeepDays = 1;
  // Nothing is dispatched after the clock jumps, so the removal has to come from this periodic
  // check.
  context_.PruneIntervalMs = 10;
  Start();
  log_->Dispatch(Call(0, "0312345678"));
  ASSERT_TRUE(WaitStored(1));
  now_ += 2 * kDayMs;
  EXPECT_TRUE(test::WaitUntil([&] { return log_->Page(0, 50, "").empty(); }, "the old call gone"));
}

TEST_F(CallLog, AFileThatCannotBeUsedIsReportedAndWritingResumesOnceItCan) {
  // Spoil makes the path unusable before the log starts, Mend repairs it while the log is running,
  // and Reason is a part of the error text that tells the causes apart.
  struct TCase {
    const char* Name;
    std::function<void(const std::string& path)> Spoil;
    std::function<void(const std::string& path)> Mend;
    const char* Reason;
  };
  const TCase cases[] = {
      {"ParentIsAFile",
       [](const std::string& path) { std::ofstream(path.substr(0, path.rfind('/'))); },
       [](const std::string& path) {
         const std::string parent = path.substr(0, path.rfind('/'));
         std::filesystem::remove(parent);
         std::filesystem::create_directory(parent);
       },
       "Not a directory"},
      {"NotADatabase",
       [](const std::string& path) { std::ofstream(path) << std::string(4096, 'x'); },
       [](const std::string& path) { std::filesystem::remove(path); }, "not a database"},
      {"NewerVersion",
       [](const std::string& path) {
         // One version above the present one is enough to be refused. Sql creates the otherwise
         // empty database that carries it.
         Sql(path, "PRAGMA user_version=" + std::to_string(kCallLogSchemaVersion + 1));
       },
       [](const std::string& path) { std::filesystem::remove(path); },
       "はこのプログラムより新しいものです"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string sub = dir_.File(c.Name);
    std::filesystem::create_directory(sub);
    context_.FilePath = sub + "/db/calls.sqlite";
    // In the ParentIsAFile case Spoil puts a plain file where this directory would be, so the
    // directory must not exist yet.
    if (std::string(c.Name) != "ParentIsAFile")
      std::filesystem::create_directory(sub + "/db");
    c.Spoil(context_.FilePath);
    // Errors of the case before would otherwise count in the checks below.
    listener_.Clear();
    Start();
    log_->Dispatch(Call(0, "0312345678"));
    ASSERT_TRUE(test::WaitUntil([&] { return HasErrorContaining(c.Reason); }, c.Reason));
    EXPECT_TRUE(HasErrorContaining("着信履歴 " + context_.FilePath + " を開けません")) << [&] {
      std::string all;
      for (const auto& e : listener_.ErrorsCopy())
        all += e + "\n";
      return all;
    }();
    // The readers are told why too.
    EXPECT_THROW(log_->Page(0, 10, ""), EError);
    // The same failure again is not an error again.
    const size_t errors = listener_.ErrorsCopy().size();
    log_->Dispatch(Call(0, "0451112222"));
    c.Mend(context_.FilePath);
    ASSERT_TRUE(WaitStored(2));
    // Both calls were dispatched while the file was unusable. They were kept and got their ids in
    // the order they came.
    EXPECT_EQ(Ids(log_->Page(0, 10, "")), (std::vector<int64_t>{2, 1}));
    EXPECT_EQ(listener_.ErrorsCopy().size(), errors);
    Stop();
  }
}

// Another program holding the database for writing (an administrator's shell in the middle of a
// transaction): the batch waits, is reported once, and goes in as soon as the file is free.
TEST_F(CallLog, AWriteThatFailsKeepsItsCallsAndResumes) {
  // Keeps the wait for the lock short, so that the write is refused soon and the retries follow
  // quickly.
  context_.BusyTimeoutMs = 10;
  Start();
  log_->Dispatch(Call(0, "0300000001"));
  // The file and its tables have to exist before the other connection takes its lock, so that it
  // is a write that fails and not the opening.
  ASSERT_TRUE(WaitStored(1));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(context_.FilePath.c_str(), &other), SQLITE_OK);
  // Takes the write lock at once, where a plain BEGIN would wait for the first statement.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  log_->Dispatch(Call(0, "0300000002"));
  log_->Dispatch(Call(0, "0300000003"));
  const std::string failure =
      "着信履歴 " + context_.FilePath + " に書き込めません (database is locked)";
  EXPECT_TRUE(test::WaitUntil([&] { return listener_.HasError(failure); }, "the write refused"));
  // The same failure on the next attempt is a trace.
  EXPECT_TRUE(test::WaitUntil([&] { return listener_.TraceCount(failure) > 0; }, "a retry"));
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_TRUE(WaitStored(3));
  EXPECT_EQ(Ids(log_->Page(0, 10, "")), (std::vector<int64_t>{3, 2, 1}));
  EXPECT_EQ(log_->Find(3).value().Values.Number, "0300000003");
  // The whole list is compared: however many attempts failed, there is one error and nothing else.
  EXPECT_EQ(listener_.ErrorsCopy(), std::vector<std::string>{failure});
}

// The layouts of earlier versions, each with two calls (ids 1 and 7), are brought up to the
// present one in place.
TEST_F(CallLog, OlderDatabasesAreUpgradedInPlace) {
  // The columns both old layouts share. Version 1 appends the name and the search key to them.
  const std::string columns =
      "id INTEGER PRIMARY KEY AUTOINCREMENT, received_ms INTEGER NOT NULL,"
      " received_local TEXT NOT NULL, adapter INTEGER NOT NULL, port TEXT NOT NULL,"
      " year INTEGER NOT NULL, month INTEGER NOT NULL, day INTEGER NOT NULL,"
      " day_of_week INTEGER NOT NULL, hour INTEGER NOT NULL, minute INTEGER NOT NULL,"
      " kind INTEGER NOT NULL, number TEXT NOT NULL";
  // The value lists are left without their closing parenthesis, so that each layout can add the
  // values of its own further columns.
  const std::string calls =
      " (1, 1798806896789, '2027-01-01T21:34:56.789+09:00', 0, 'ttyS0', 2027, 1, 1, 5, 21, 34, 0,"
      " '03-1234-5678'";
  // The gap between 1 and 7 is deliberate: the next call gets 8 if the upgrade keeps the ids, but
  // 3 if it numbers the rows anew.
  const std::string withheld =
      " (7, 1798806900000, '2027-01-01T21:35:00.000+09:00', 1, 'ttyS1', 2027, 1, 1, 5, 21, 35, 1,"
      " 'P'";
  struct TCase {
    int32_t Version;
    std::string Layout;
    const char* OldName;  // what call 1 reads as after the upgrade
  };
  // The first layout sets no user_version because SQLite reports 0 for a database where it was
  // never set.
  const TCase cases[] = {
      // Neither the name nor a search index.
      {0,
       "CREATE TABLE calls(" + columns + ");INSERT INTO calls VALUES" + calls +
           ");INSERT INTO calls VALUES" + withheld + ");",
       ""},
      // The name, and trigram indexes of numbers and names only.
      {1,
       "CREATE TABLE calls(" + columns +
           ", name TEXT NOT NULL DEFAULT '', number_key TEXT NOT NULL DEFAULT '');"
           "CREATE INDEX calls_by_adapter ON calls(adapter, id);"
           "CREATE INDEX calls_by_time ON calls(received_ms);"
           "CREATE VIRTUAL TABLE calls_number USING fts5(number_key, content='calls',"
           " content_rowid='id', tokenize='trigram', columnsize=0);"
           "CREATE VIRTUAL TABLE calls_name USING fts5(name, content='calls', content_rowid='id',"
           " tokenize='trigram', columnsize=0);"
           "CREATE TRIGGER calls_text_insert AFTER INSERT ON calls BEGIN"
           " INSERT INTO calls_number(rowid, number_key) VALUES (new.id, new.number_key);"
           " INSERT INTO calls_name(rowid, name) SELECT new.id, new.name WHERE new.name <> '';"
           " END;"
           "CREATE TRIGGER calls_text_delete AFTER DELETE ON calls BEGIN"
           " INSERT INTO calls_number(calls_number, rowid, number_key)"
           " VALUES ('delete', old.id, old.number_key);"
           " INSERT INTO calls_name(calls_name, rowid, name)"
           " SELECT 'delete', old.id, old.name WHERE old.name <> ''; END;"
           "INSERT INTO calls VALUES" +
           calls + ", 'Old Name', '0312345678');INSERT INTO calls VALUES" + withheld +
           ", '', 'P');PRAGMA user_version=1;",
       "Old Name"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Version);
    context_.FilePath = dir_.File("v" + std::to_string(c.Version) + ".sqlite");
    Sql(context_.FilePath, c.Layout);
    // Makes sure the file really starts at the old version, since otherwise the checks below would
    // pass without an upgrade.
    ASSERT_EQ(SqlNumber(context_.FilePath, "PRAGMA user_version"), c.Version);
    listener_.Clear();
    Start();
    log_->Dispatch(Call(0, "0312345678", ntValidNumber, "山田太郎"));
    ASSERT_TRUE(WaitStored(1));
    EXPECT_TRUE(listener_.HasTrace("着信履歴 " + context_.FilePath + " をスキーマの版 " +
                                   std::to_string(c.Version) + " から " +
                                   std::to_string(kCallLogSchemaVersion) + " に更新しました"));
    EXPECT_EQ(SqlNumber(context_.FilePath, "PRAGMA user_version"), kCallLogSchemaVersion);
    // The old calls keep their ids (the next one comes after them) and their values, and every
    // search finds them.
    EXPECT_EQ(Stored().back().Id, 8);
    const auto old = log_->Find(1).value();
    EXPECT_EQ(old.Values.Number, "03-1234-5678");
    EXPECT_EQ(old.AdaptorPort, "ttyS0");
    EXPECT_EQ(old.Name, c.OldName);
    // Call 1 is stored as 03-1234-5678 and the version 0 layout has no column for a key without
    // hyphens, so the upgrade has to build one for the old rows.
    EXPECT_EQ(Ids(log_->Page(0, 50, "0312345678")), (std::vector<int64_t>{8, 1}));
    // Two characters are too few for a trigram index, so this covers the short search on upgraded
    // rows too.
    EXPECT_EQ(Ids(log_->Page(0, 50, "56")), (std::vector<int64_t>{8, 1}));
    // Finds the withheld call by its "P", without regard to case.
    EXPECT_EQ(Ids(log_->Page(0, 50, "p")), std::vector<int64_t>{7});
    EXPECT_EQ(Ids(log_->Page(0, 50, "山田太郎")), std::vector<int64_t>{8});
    EXPECT_EQ(Ids(log_->Page(0, 50, "田")), std::vector<int64_t>{8});
    EXPECT_TRUE(listener_.ErrorsCopy().empty());
    Stop();
  }
}

// A stop writes every call still queued, however far behind the writer is.
TEST_F(CallLog, AStopWritesEverythingQueued) {
  Start();
  std::mutex gate;
  // Locked before the observer is subscribed, so the first call reported is sure to wait.
  std::unique_lock<std::mutex> held(gate);
  std::atomic<bool> entered{false};
  // Holds up the log from inside its own notification. Only the first call waits for the gate:
  // exchange returns false once, and later calls pass straight through.
  const uint64_t blocker = log_->Subscribe([&](const TLoggedCall&) {
    if (!entered.exchange(true))
      std::lock_guard<std::mutex> wait(gate);
  });
  log_->Dispatch(Call(0, "0300000000"));
  // From here on the writer is known to be stuck, so the 299 calls that follow pile up behind it.
  ASSERT_TRUE(test::WaitUntil([&] { return entered.load(); }, "the writer held"));
  for (int i = 1; i < 300; ++i)
    log_->Dispatch(Call(0, "03" + std::to_string(10000000 + i)));
  // The stop is asked for while the writer is still held and the gate opens afterwards, so the
  // calls are still waiting when the stop begins.
  log_->Terminate();
  held.unlock();
  ASSERT_TRUE(log_->WaitFor(test::kWaitMs));
  log_->Unsubscribe(blocker);
  // Closes the database before it is counted, and leaves the fixture's Stop with nothing to do.
  log_.reset();
  EXPECT_EQ(SqlNumber(context_.FilePath, "SELECT count(*) FROM calls"), 300);
  // Together with the count of 300 this shows ids 1 to 300 without a gap.
  EXPECT_EQ(SqlNumber(context_.FilePath, "SELECT max(id) FROM calls"), 300);
  EXPECT_TRUE(listener_.ErrorsCopy().empty());
}

// It holds who called: the database and its write-ahead log are for the service's user alone.
TEST_F(CallLog, TheFileIsPrivateToItsUserInWalMode) {
  Start();
  log_->Dispatch(Call(0, "0312345678"));
  ASSERT_TRUE(WaitStored(1));
  // Checked while the log is running, because SQLite normally removes the -wal file when the last
  // connection closes.
  for (const std::string& file : {context_.FilePath, context_.FilePath + "-wal"}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    // The mask drops the file type bits from st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
}

// ---- [CallLog] in the settings file

const std::string kBase =
    "[Settings]\nlogDirName=/tmp/\nlogLevel=2\nlogFileForcedWrites=false\n"
    "[NumberDisplayAdaptors]\nadaptorCount=0\nconnRetryInterval=60\n"
    "[Dispatch.TCP]\nenabled=false\n"
    "[Dispatch.Multicast]\nenabled=false\n";
// Each value differs from its default, so a key that was not read shows up as the default in the
// checks.
const std::string kGood =
    "[CallLog]\nenabled=true\nfileName=log/Calls.db\nkeepDays=30\nmaxCalls=500\n";

// Replaces the first occurrence. A text that is not found fails the test, so a case cannot quietly
// run on unchanged settings.
std::string Sub(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos)
    text.replace(at, from.size(), to);
  return text;
}

TEST(CallLogSettings, LoadTable) {
  struct TCase {
    const char* Name;
    std::string Section;
    const char* Error;  // key of the expected load error; null: loads
    std::function<void(const TCallLogEnv&)> Check;
  };
  const auto defaults = [](const TCallLogEnv& c) {
    EXPECT_FALSE(c.Enabled);
    EXPECT_EQ(c.FileName, "calls.sqlite");
    EXPECT_EQ(c.KeepDays, 365);
    EXPECT_EQ(c.MaxCalls, 100000);
  };
  // A missing section gives the defaults, but an enabled section without a file name, or with a
  // blank one, is an error. Zero is accepted as "no limit", while -1 and 100001 days are refused.
  // With the log disabled, a bad value does not stop the load: keepDays=x falls back to 365, while
  // the readable maxCalls=500 is still taken.
  const std::vector<TCase> cases = {
      {"NoSection", "", nullptr, defaults},
      {"NoSwitch", "[CallLog]\nfileName=x.db\n", nullptr,
       [](const TCallLogEnv& c) { EXPECT_FALSE(c.Enabled); }},
      {"Values", kGood, nullptr,
       [](const TCallLogEnv& c) {
         EXPECT_TRUE(c.Enabled);
         EXPECT_EQ(c.FileName, "log/Calls.db");
         EXPECT_EQ(c.KeepDays, 30);
         EXPECT_EQ(c.MaxCalls, 500);
       }},
      {"NoLimits", Sub(Sub(kGood, "keepDays=30", "keepDays=0"), "maxCalls=500", "maxCalls=0"),
       nullptr,
       [](const TCallLogEnv& c) {
         EXPECT_EQ(c.KeepDays, 0);
         EXPECT_EQ(c.MaxCalls, 0);
       }},
      {"NegativeDays", Sub(kGood, "keepDays=30", "keepDays=-1"), "keepDays", nullptr},
      {"TooManyDays", Sub(kGood, "keepDays=30", "keepDays=100001"), "keepDays", nullptr},
      {"NegativeCount", Sub(kGood, "maxCalls=500", "maxCalls=-1"), "maxCalls", nullptr},
      {"BlankFileName", Sub(kGood, "fileName=log/Calls.db", "fileName= "), "fileName", nullptr},
      {"MissingFileName", Sub(kGood, "fileName=log/Calls.db\n", ""), "fileName", nullptr},
      {"DisabledIgnoresBadValues",
       Sub(Sub(kGood, "enabled=true", "enabled=false"), "keepDays=30", "keepDays=x"), nullptr,
       [](const TCallLogEnv& c) {
         EXPECT_FALSE(c.Enabled);
         EXPECT_EQ(c.KeepDays, 365);
         EXPECT_EQ(c.MaxCalls, 500);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    test::TTempDir dir;
    // Each case gets a directory of its own, so nothing is left over from the one before.
    test::WriteFile(dir.File("vanesrv.ini"), kBase + tc.Section);
    TRingvaneEnviron env(dir.Path());
    if (tc.Error != nullptr) {
      try {
        env.Load();
        ADD_FAILURE() << "loaded";
      } catch (const ERVEnvironError& e) {
        // The text is compared, not just the type, so an error that blames another key fails the
        // case.
        EXPECT_EQ(e.what(), ErrorText("CallLog", tc.Error));
      }
    } else {
      ASSERT_NO_THROW(env.Load());
      // The cases that expect an error have no Check, which is why it is called in this branch
      // alone.
      tc.Check(env.CallLog);
    }
  }
}

TEST(CallLogSettings, ASectionIsSavedOnlyOnceSetAndReadsBackTheSame) {
  test::TTempDir dir;
  test::WriteFile(dir.File("vanesrv.ini"), kBase);
  TRingvaneEnviron env(dir.Path());
  env.Load();
  env.Save();
  // Loading and saving settings that never had the section must not add it, although the loaded
  // object holds default values for it.
  EXPECT_EQ(test::ReadFile(env.FileName).find("[CallLog]"), std::string::npos);

  test::WriteFile(dir.File("vanesrv.ini"), kBase + kGood);
  TRingvaneEnviron loaded(dir.Path());
  loaded.Load();
  TRingvaneEnviron copy(dir.Path());
  copy.Assign(loaded);
  EXPECT_TRUE(copy.SameAs(loaded));
  // Differs from the loaded "log/Calls.db" in one letter's case, so a comparison that ignored case
  // would call the two the same.
  copy.CallLog.FileName = "log/calls.db";  // a path compares with its case
  EXPECT_FALSE(copy.SameAs(loaded));
  copy.Save();
  TRingvaneEnviron back(dir.Path());
  back.Load();
  // Goes through the file: copy was saved over the settings in the same directory, and back reads
  // them from there.
  EXPECT_TRUE(back.SameAs(copy));
  // Run outside a service: beside the settings file.
  if (std::getenv("STATE_DIRECTORY") == nullptr) {
    // With STATE_DIRECTORY set, the relative name would go there instead, so the path can be
    // foretold here only without it.
    EXPECT_EQ(CallLogContextOf(back).FilePath, dir.Path() + "log/calls.db");
  }
}

}  // namespace
}  // namespace rv
