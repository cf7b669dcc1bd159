#include "common/Logger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <cstdio>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ProgramDir.h"
#include "support/Clocks.h"
#include "support/LogCenter.h"
#include "support/TempDir.h"

namespace rv {
namespace {

namespace fs = std::filesystem;
using test::Date;

using test::ReadFile;

// Each test gets a directory of its own, which also stands for the program's directory.
// Every case may touch the process-wide center (SetProgramDirForTesting and the forced-writes
// switch are process-wide too).
class LoggerTest : public test::TLogCenterTest {
 protected:
  void SetUp() override {
    Dir = Tmp.Path();
    ProgDir = Dir / "prog";
    fs::create_directory(ProgDir);
    SetProgramDirForTesting(ProgDir.string() + "/");
    // Process-wide, and one test below turns it on, so it is put back here for the next one.
    SetLogForcedWrites(false);
  }
  void TearDown() override { SetProgramDirForTesting(""); }

  std::string LogsDir() const { return (Dir / "logs").string(); }
  std::string Daily(const char* day = "20261231") const {
    return ReadFile(Dir / "logs" / (std::string("vanesrv.") + day + ".log"));
  }

  test::TTempDir Tmp{"rv-logger"};
  fs::path Dir;
  fs::path ProgDir;
  // Two seconds before the year ends, so that one step of the clock changes day, month and year in
  // the file name.
  test::TFakeClock Clock{Date(2026, 12, 31, 23, 59, 58)};
};

TEST_F(LoggerTest, LogLevelRowsChooseLevelsAndExtraFiles) {
  // Levels 3 and 4 let debug lines through; levels 2 and 4 add the errors and number files. An
  // error line goes to the daily file in each row, and also to the errors file where that is on.
  const struct {
    int LogLevel;
    bool DebugWritten;
    bool ExtraLogs;
  } rows[] = {{1, false, false}, {2, false, true}, {3, true, false}, {4, true, true}};
  PNumberDisplayData call = MakeNumberDisplayData(0, 2027, 1, 3, 0, 9, 5, ntValidNumber, "0123");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.LogLevel);
    // A directory for each row, since log files are appended to and the rows would otherwise mix.
    const std::string dir = LogsDir() + std::to_string(row.LogLevel);
    TLoggerCenter center(Clock);
    center.ApplySettings(dir, row.LogLevel, false);
    center.Log("dbg", lvDebug);
    center.Log("bad", lvError);
    center.LogNumber("ttyS0", *call);

    const std::string daily = ReadFile(dir + "/vanesrv.20261231.log");
    const std::string errorLine = "2026/12/31 23:59:58 [error] bad\r\n";
    EXPECT_EQ(daily, (row.DebugWritten ? "2026/12/31 23:59:58 [debug] dbg\r\n" : "") + errorLine);
    EXPECT_EQ(ReadFile(dir + "/vanesrv.errors.log"), row.ExtraLogs ? errorLine : "");
    EXPECT_EQ(ReadFile(dir + "/vanesrv.number.log"),
              row.ExtraLogs ? "2026/12/31 23:59:58 (ttyS0) [01/03 09:05] 0123\r\n" : "");
  }
}

TEST_F(LoggerTest, LevelsOutsideTheSetAreNotWritten) {
  TLoggerCenter center(Clock);
  center.SetLogDir(LogsDir());
  // Level 7 has no name of its own but can still be enabled. Its line is written with an empty
  // tag, which leaves two blanks after the time. Levels 8 and -1 must be dropped without
  // disturbing the set.
  center.SetLevels(LevelBit(lvWarning) | LevelBit(7));
  center.Log("no", lvComment);
  center.Log("no", 8);
  center.Log("no", -1);
  center.Log("seven", 7);
  center.Log("warn", lvWarning);
  EXPECT_EQ(Daily(), "2026/12/31 23:59:58  seven\r\n2026/12/31 23:59:58 [warng] warn\r\n");
}

TEST_F(LoggerTest, MidnightOpensNextDaysFileAndRestartAppends) {
  {
    TLoggerCenter center(Clock);
    center.SetLogDir(LogsDir());
    EXPECT_FALSE(fs::exists(Dir / "logs" / "vanesrv.20261231.log"));  // only at the first line
    center.Log("before", lvComment);
    Clock.Set(Date(2027, 1, 1, 0, 0, 0));
    center.Log("after", lvComment);
  }
  // The first centre is destroyed by now. That matters because a centre keeps its open file
  // locked, and a second one could not write to the same file while the lock was held.
  TLoggerCenter restarted(Clock);
  restarted.SetLogDir(LogsDir());
  restarted.Log("again", lvWarning);
  EXPECT_EQ(Daily("20261231"), "2026/12/31 23:59:58 [comnt] before\r\n");
  EXPECT_EQ(Daily("20270101"),
            "2027/01/01 00:00:00 [comnt] after\r\n2027/01/01 00:00:00 [warng] again\r\n");
}

TEST_F(LoggerTest, ControlBytesOfALineAreWrittenAsEscapes) {
  TLoggerCenter center(Clock);
  center.SetLogDir(LogsDir());
  // Unescaped, the CR LF in this text would start a second line that looks like a genuine error
  // entry. Control bytes become visible escapes, while the UTF-8 text and the single backslash
  // pass unchanged.
  center.Log("コマンド受信: READ 0\r\n2026/12/31 23:59:59 [error] forged\x1b[2J\t\\", lvComment);
  EXPECT_EQ(Daily(),
            "2026/12/31 23:59:58 [comnt] コマンド受信: READ 0\\r\\n2026/12/31 23:59:59 [error] "
            "forged\\x1B[2J\\t\\\r\n");
}

TEST(LoggerLines, CallLineNamesTheKindOfNumber) {
  const struct {
    int Kind;
    const char* Written;
  } kinds[] = {{0, "0312345678"},   {1, "非通知"}, {2, "表示圏外"}, {3, "公衆電話"},
               {4, "電話番号なし"}, {5, "エラー"}, {9, "???"}};
  for (const auto& k : kinds) {
    auto call = MakeNumberDisplayData(1, 2027, 1, 3, 0, 9, 5, static_cast<NumberType>(k.Kind),
                                      "0312345678");
    EXPECT_EQ(FormatCallLine(Date(2027, 1, 3, 9, 5, 7), "COM1", *call),
              std::string("2027/01/03 09:05:07 (COM1) [01/03 09:05] ") + k.Written);
  }
  // An unreadable month is printed as -1 rather than hidden, and the number text X gives way to
  // the label of the error kind.
  auto odd = MakeNumberDisplayData(0, -1, -1, 12, 0, 23, 59, ntError, "X");
  EXPECT_EQ(FormatCallLine(Date(2027, 1, 3), "p", *odd),
            "2027/01/03 12:00:00 (p) [-1/12 23:59] エラー");
}

TEST_F(LoggerTest, SetLogDirCreatesTreeResolvesRelativeAndFallsBack) {
  TLoggerCenter center(Clock);
  EXPECT_EQ(center.LogDir(), ProgDir.string() + "/");

  center.SetLogDir(LogsDir() + "/a/b/c");
  EXPECT_EQ(center.LogDir(), LogsDir() + "/a/b/c");
  EXPECT_TRUE(fs::is_directory(LogsDir() + "/a/b/c"));

  // A relative path is resolved against the program's directory, not the working directory.
  center.SetLogDir("rel/logs");
  EXPECT_EQ(center.LogDir(), ProgDir.string() + "/rel/logs");
  center.Log("here", lvComment);
  EXPECT_TRUE(fs::exists(ProgDir / "rel/logs/vanesrv.20261231.log"));

  // A plain file in the middle of the path makes it impossible to create the directory, whatever
  // rights the test runs with.
  std::ofstream(Dir / "plainfile") << "x";
  for (const std::string& bad : {(Dir / "plainfile" / "sub").string(), std::string()}) {
    // A good directory is set first, so the program's directory seen afterwards must come from the
    // failed change and not from the round before.
    center.SetLogDir(LogsDir());
    center.SetLogDir(bad);
    EXPECT_EQ(center.LogDir(), ProgDir.string() + "/") << bad;
  }
  center.Log("fallback", lvComment);
  EXPECT_NE(ReadFile(ProgDir / "vanesrv.20261231.log").find("fallback"), std::string::npos);
}

TEST_F(LoggerTest, FileHeldByAnotherWriterLosesLinesUntilReleased) {
  TLoggerCenter center(Clock);
  center.SetLogDir(LogsDir());
  fs::create_directories(LogsDir());
  const std::string path = LogsDir() + "/vanesrv.20261231.log";
  const int other = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(other, 0);
  // An flock lock belongs to the open file description, so a second open in the same process
  // conflicts just as another program would.
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);

  center.Log("lost", lvComment);
  EXPECT_EQ(Daily(), "");
  ::close(other);
  SetLogForcedWrites(true);
  // The centre tries the file again for this line. The earlier line was dropped, not queued, so it
  // does not turn up once the lock is gone.
  center.Log("kept", lvComment);
  EXPECT_EQ(Daily(), "2026/12/31 23:59:58 [comnt] kept\r\n");

  // And while the center holds the file, nobody else may take it.
  const int again = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(again, 0);
  EXPECT_NE(::flock(again, LOCK_EX | LOCK_NB), 0);
  ::close(again);
}

TEST_F(LoggerTest, UnusableDirectoryNeverReachesTheCaller) {
  TLoggerCenter center(Clock);
  // Level 4 turns on the extra files too, so the daily, errors and number files all meet the
  // unusable path.
  center.ApplySettings(LogsDir(), 4, true);
  fs::remove_all(LogsDir());
  // With a plain file where the directory was, no log file can be opened below it. Both calls must
  // return without an exception and leave that file's content alone.
  std::ofstream(LogsDir()) << "now a file";
  auto call = MakeNumberDisplayData(0, 2027, 1, 1, 5, 0, 0, ntNoNumber, "");
  center.Log("gone", lvError);
  center.LogNumber("ttyS0", *call);
  EXPECT_EQ(ReadFile(LogsDir()), "now a file");
}

// Stands for the system journal: what the center sends it.
class TRecordingJournal : public IJournalWriter {
 public:
  struct TEntry {
    int Priority;
    std::string Message;
    std::vector<TJournalField> Fields;
  };
  void Send(int priority, std::string_view message,
            const std::vector<TJournalField>& fields) noexcept override {
    std::lock_guard<std::mutex> lock(Lock);
    Entries.push_back({priority, std::string(message), fields});
  }
  std::vector<TEntry> Taken() {
    std::lock_guard<std::mutex> lock(Lock);
    return std::exchange(Entries, {});
  }

 private:
  std::mutex Lock;
  std::vector<TEntry> Entries;
};

TEST(LoggerLines, JournalFieldsNameTheAdapterOrTheClientALineConcerns) {
  struct TCase {
    const char* Line;
    std::vector<TJournalField> Fields;
  } cases[] = {
      {"Adaptors[0] = \"ttyUSB0\" をオープンできません。", {{"ADAPTOR", "0"}}},
      {"Adaptors[12]: 回線エラー(8)", {{"ADAPTOR", "12"}}},
      {"(TCP) [127.0.0.1(50312)] バックログのオーバーフロー", {{"CLIENT", "127.0.0.1:50312"}}},
      {"[pc1.example(9)] 切断", {{"CLIENT", "pc1.example:9"}}},
      {"(TCP) ＴＣＰ／ＩＰ転送を有効にできません。", {}},
      {"Adaptors[x] = \"\"", {}},
      {"Adaptors[", {}},
      {"[127.0.0.1] no port", {}},
      {"[a b(1)] a blank in the host", {}},
      {"[127.0.0.1(123456)] port too long", {}},
      {"((((((((((((( 二重起動エラー ))))))))))))", {}},
      {"", {}},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(JournalFieldsOf(c.Line), c.Fields) << c.Line;
}

TEST_F(LoggerTest, WarningsAndErrorsAlsoGoToTheJournalWithTheirPriorityAndSubject) {
  TLoggerCenter center(Clock);
  center.ApplySettings(LogsDir(), 4, false);
  auto journal = std::make_shared<TRecordingJournal>();
  center.SetJournal(journal);

  center.Log("Adaptors[1] = \"ttyUSB1\" をオープンできません。", lvError);
  center.Log(
      "(TCP) [127.0.0.1(4000)] クライアント数が上限 (maxClients=0) "
      "に達しているため接続を拒否しました。",
      lvWarning);
  center.Log("コメント", lvComment);
  center.Log("トレース", lvTrace);
  auto call = MakeNumberDisplayData(0, 2027, 1, 1, 5, 0, 0, ntValidNumber, "0312345678");
  center.LogNumber("ttyUSB1", *call);

  const auto entries = journal->Taken();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Priority, LOG_ERR);
  EXPECT_EQ(entries[0].Message, "Adaptors[1] = \"ttyUSB1\" をオープンできません。");
  EXPECT_EQ(entries[0].Fields, (std::vector<TJournalField>{{"ADAPTOR", "1"}}));
  EXPECT_EQ(entries[1].Priority, LOG_WARNING);
  EXPECT_EQ(entries[1].Fields, (std::vector<TJournalField>{{"CLIENT", "127.0.0.1:4000"}}));
  // The files have every line as before, the number log its call; the journal never the number.
  EXPECT_NE(Daily().find("コメント"), std::string::npos);
  EXPECT_NE(ReadFile(LogsDir() + "/vanesrv.number.log").find("0312345678"), std::string::npos);

  center.SetJournal(nullptr);
  center.Log("Adaptors[1]: 通信エラー", lvError);
  EXPECT_TRUE(journal->Taken().empty());
}

TEST_F(LoggerTest, ALogDirectoryThatCannotBeUsedIsSaidOnce) {
  TLoggerCenter center(Clock);
  auto journal = std::make_shared<TRecordingJournal>();
  center.SetJournal(journal);

  // A directory that exists but takes no file (not even from root): every line is lost there,
  // and that is said once, however many lines follow.
  center.ApplySettings("/proc/self", 4, false);
  for (int i = 0; i < 3; ++i) {
    center.Log("lost", lvComment);
    center.LogNumber("ttyS0", *MakeNumberDisplayData(0, 2027, 1, 1, 5, 0, 0, ntNoNumber, ""));
  }
  auto entries = journal->Taken();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Priority, LOG_ERR);
  EXPECT_NE(entries[0].Message.find("ログディレクトリ /proc/self に書き込めません"),
            std::string::npos)
      << entries[0].Message;

  // A name that cannot be made a directory: the program's directory stands in, and that is said
  // once too.
  std::ofstream(Dir / "plainfile") << "x";
  const std::string bad = (Dir / "plainfile" / "sub").string();
  center.SetLogDir(bad);
  center.SetLogDir(LogsDir());
  center.SetLogDir(bad);
  entries = journal->Taken();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].Message.find("ログディレクトリ " + bad + " を使えません"), std::string::npos)
      << entries[0].Message;
  EXPECT_NE(entries[0].Message.find(ProgDir.string() + "/ に書き込みます"), std::string::npos);
}

TEST_F(LoggerTest, LogFilesAreReadableByTheirOwnerAndGroupOnly) {
  const mode_t old = ::umask(0);
  {
    TLoggerCenter center(Clock);
    center.ApplySettings(LogsDir(), 4, false);
    center.Log("a", lvError);
    center.LogNumber("ttyS0", *MakeNumberDisplayData(0, 2027, 1, 1, 5, 0, 0, ntNoNumber, ""));
  }
  ::umask(old);
  for (const char* name : {"vanesrv.20261231.log", "vanesrv.errors.log", "vanesrv.number.log"}) {
    struct stat st {};
    ASSERT_EQ(::stat((LogsDir() + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0640u) << name;
  }
}

TEST_F(LoggerTest, ManyThreadsLoseAndInterleaveNoLine) {
  constexpr int kThreads = 8;
  constexpr int kLines = 1500;
  TLoggerCenter center(Clock);
  center.ApplySettings(LogsDir(), 4, false);
  auto call = MakeNumberDisplayData(0, 2027, 1, 3, 0, 9, 5, ntValidNumber, "0312345678");

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run.
    threads.emplace_back([&, t] {
      const std::string pad(t * 37, 'x');  // lines of different lengths
      for (int i = 0; i < kLines; ++i) {
        char head[32];
        std::snprintf(head, sizeof head, "t%d n%d ", t, i);
        // Odd lines are errors, so half of the 12000 lines must also appear in the errors file.
        center.Log(head + pad, i % 2 ? lvError : lvComment);
        center.LogNumber("port" + std::to_string(t), *call);
      }
    });
  }
  for (std::thread& th : threads) {
    th.join();
  }

  const std::regex lineRe(R"(2026/12/31 23:59:58 \[(comnt|error)\] t(\d) n(\d+) x*)");
  std::set<std::pair<int, int>> seen;
  std::istringstream daily(Daily());
  std::string line;
  while (std::getline(daily, line, '\n')) {
    // Splitting at the line feed leaves the carriage return at the end; a line without it was torn
    // or mixed with another.
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(line.back(), '\r');
    line.pop_back();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, lineRe)) << line;
    const int t = std::stoi(m[2]);
    // Counts the padding after the last character that is not x. Thread 2 must show 74 of them, so
    // a shortened line is noticed even though the pattern accepts any length.
    EXPECT_EQ(line.size() - line.find_last_not_of('x') - 1, static_cast<size_t>(t * 37));
    // A pair already in the set means a line was written twice. With duplicates ruled out, a final
    // size of 12000 shows that none was lost.
    EXPECT_TRUE(seen.emplace(t, std::stoi(m[3])).second) << line;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));

  const std::string errors = ReadFile(Dir / "logs" / "vanesrv.errors.log");
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), kThreads * kLines / 2);
  std::istringstream numbers(ReadFile(Dir / "logs" / "vanesrv.number.log"));
  int callLines = 0;
  const std::regex callRe(R"(2026/12/31 23:59:58 \(port\d\) \[01/03 09:05\] 0312345678\r)");
  while (std::getline(numbers, line, '\n')) {
    ASSERT_TRUE(std::regex_match(line, callRe)) << line;
    ++callLines;
  }
  EXPECT_EQ(callLines, kThreads * kLines);
}

TEST_F(LoggerTest, DirectoryChangeWhileCallsAreLoggedIsSafe) {
  TLoggerCenter center(Clock);
  center.ApplySettings(LogsDir() + "0", 2, false);
  auto call = MakeNumberDisplayData(0, 2027, 1, 3, 0, 9, 5, ntPublicPhone, "C");
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::thread caller([&] {
    while (!stop.load()) {
      center.LogNumber("ttyS0", *call);
      ++calls;
    }
  });
  // Keep changing the directory until the caller has logged a good while alongside.
  for (int i = 0; i < 200 || calls.load() < 200; ++i) {
    center.SetLogDir(LogsDir() + std::to_string(i % 2));
  }
  stop.store(true);
  caller.join();
  // Timing decides which directory a call lands in, so both files are read together and a single
  // call line is enough.
  const std::string lines =
      ReadFile(LogsDir() + "0/vanesrv.number.log") + ReadFile(LogsDir() + "1/vanesrv.number.log");
  EXPECT_NE(lines.find("公衆電話\r\n"), std::string::npos);
}

TEST_F(LoggerTest, GlobalCenterStartsInProgramDirectoryWithAllLevels) {
  // The fixture started the center afresh before SetUp chose this test's program directory:
  // start it again there.
  GlobalLoggerCenter().ResetForTesting();
  LogMessage("trace at start", lvTrace);
  const TDateTime now = SystemClock().Now();
  const std::string daily = ReadFile(ProgDir / DailyLogFileName(now));
  EXPECT_NE(daily.find(" [trace] trace at start\r\n"), std::string::npos);
  EXPECT_FALSE(GlobalLoggerCenter().ExtraLogs());
}

}  // namespace
}  // namespace rv
