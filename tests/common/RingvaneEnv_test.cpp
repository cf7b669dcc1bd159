/*
 * Checks how the server's settings file is read, checked, compared and saved. A table of file
 * texts is loaded through TRingvaneEnviron, and each row names either the expected error or a
 * check of the values. Further tests save and read back, and pin down what a save may touch in a
 * file edited by hand. The lower layers are tested directly: optional sections built from key
 * rows, the ini reader and writer, integer parsing and host lists. Two process-wide settings, the
 * lenient-load switch and the program directory, are changed by some tests and must be put back.
 */
#include "common/RingvaneEnv.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "common/IniFile.h"
#include "platform/ProgramDir.h"
#include "support/TempDir.h"

namespace rv {
namespace {

namespace fs = std::filesystem;

using test::ReadFile;
using test::TTempDir;
using test::WriteFile;

// The expected message is compared whole, so any change of wording in the program has to be made
// here too.
std::string ErrorText(const std::string& section, const std::string& key) {
  return "設定ファイルの [" + section + "] " + key +
         " の値が正しくありません。（あるいはセクションまたはキーがありません。）";
}

// Replaces the first `from` in `text`; the row must name text that is there.
std::string Sub(std::string text, const std::string& from, const std::string& to) {
  // A silent miss would leave the text valid and the row would test nothing; the throw makes a
  // stale pattern visible.
  size_t at = text.find(from);
  if (at == std::string::npos)
    throw std::logic_error("fixture text not found: " + from);
  return text.replace(at, from.size(), to);
}

// Sets IgnoreEnvironErrors for one test and puts it back.
class IgnoreErrors {
 public:
  // exchange sets the new value and hands back the old one in a single step.
  explicit IgnoreErrors(bool on) : old_(IgnoreEnvironErrors.exchange(on)) {}
  // Runs also when a failed ASSERT leaves the test early, so the lenient mode cannot leak into the
  // next test.
  ~IgnoreErrors() { IgnoreEnvironErrors = old_; }

 private:
  bool old_;
};

// A valid file that differs from the defaults everywhere, so a row shows which values it kept.
const std::string kSettings =
    "[Settings]\nlogDirName=/var/log/rv/\nlogLevel=3\nlogFileForcedWrites=true\n";
const std::string kAdaptors =
    "[NumberDisplayAdaptors]\nadaptorCount=1\nconnRetryInterval=30\n"
    "[NumberDisplayAdaptor.0]\ncommPortName=ttyS0\n";
const std::string kTcp =
    "[Dispatch.TCP]\nenabled=true\nbacklog=20\nbindAddr=127.0.0.1\nbindPort=9000\n"
    "keepAliveTimeout=60\nmaxClients=5\nclientFilter=local\nadminFilter=localhost\n";
const std::string kMcast =
    "[Dispatch.Multicast]\nenabled=true\nbacklog=30\nbindAddr=127.0.0.1\nbindPort=\n"
    "mcastAddr=239.1.2.3\nmcastPort=9001\nttl=0\n";
const std::string kGood = kSettings + kAdaptors + kTcp + kMcast;

struct LoadCase {
  std::string name;
  std::string file;
  std::string error;  // the expected ERVEnvironError message; empty: loads
  // Runs after a successful load and may be null.
  std::function<void(const TRingvaneEnviron&)> check;
  bool ignoreErrors = false;
};

// Gives the port names in list order, so one comparison covers both the number of entries and
// their content.
std::vector<std::string> Ports(const TRingvaneEnviron& env) {
  std::vector<std::string> ports;
  for (int i = 0; i < env.Adaptors.Count(); ++i)
    ports.push_back(env.Adaptors.Item(i).CommPortName);
  return ports;
}

using Ports_t = std::vector<std::string>;

// Most rows are the good text with one spot changed by Sub, so a failure points to that spot. Row
// names become test names and must be unique and made of letters and digits.
std::vector<LoadCase> LoadCases() {
  std::vector<LoadCase> c;
  c.push_back({"AllValuesRead", kGood, "", [](const TRingvaneEnviron& e) {
                 EXPECT_EQ(e.Settings.LogDirName, "/var/log/rv/");
                 EXPECT_EQ(e.Settings.LogLevel, 3);
                 EXPECT_TRUE(e.Settings.LogFileForcedWrites);
                 EXPECT_EQ(e.Adaptors.AdaptorCount, 1);
                 EXPECT_EQ(e.Adaptors.ConnRetryInterval, 30);
                 EXPECT_EQ(Ports(e), Ports_t{"ttyS0"});
                 EXPECT_EQ(e.Adaptors.Item(0).SectionName, "NumberDisplayAdaptor.0");
                 EXPECT_TRUE(e.Tcp.Enabled);
                 EXPECT_EQ(e.Tcp.Backlog, 20);
                 EXPECT_EQ(e.Tcp.BindAddr, "127.0.0.1");
                 EXPECT_EQ(e.Tcp.BindPort, 9000);
                 EXPECT_EQ(e.Tcp.KeepAliveTimeout, 60);
                 EXPECT_EQ(e.Tcp.MaxClients, 5);
                 EXPECT_EQ(e.Tcp.ClientFilter, "local");
                 EXPECT_EQ(e.Tcp.AdminFilter, "localhost");
                 EXPECT_TRUE(e.Multicast.Enabled);
                 EXPECT_EQ(e.Multicast.Backlog, 30);
                 EXPECT_EQ(e.Multicast.BindAddr, "127.0.0.1");
                 // The key is there with an empty value, which for this key reads as 0; leaving
                 // the key out is an error, as a later row shows.
                 EXPECT_EQ(e.Multicast.BindPort, 0);
                 EXPECT_EQ(e.Multicast.MCastAddr, "239.1.2.3");
                 EXPECT_EQ(e.Multicast.MCastPort, 9001);
                 EXPECT_EQ(e.Multicast.Ttl, 0);
               }});
  // Syntax of the file.
  {
    // Rewrites each LF as CR LF. The last value of the file is checked, since a CR left on it
    // would spoil the number 0.
    std::string crlf;
    for (char ch : kGood)
      crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    c.push_back({"CrLfLineEnds", crlf, "",
                 [](const TRingvaneEnviron& e) { EXPECT_EQ(e.Multicast.Ttl, 0); }});
  }
  // Blanks are allowed inside the brackets, before the key and on both sides of '='; a tab counts
  // as a blank.
  c.push_back({"NamesIgnoreCaseValuesTrimmed",
               Sub(Sub(kGood, "[Settings]\nlogDirName=/var/log/rv/\nlogLevel=3",
                       "[ SETTINGS ]\n LOGDIRNAME = /x/ \t\nLogLevel\t=  4  "),
                   "[Dispatch.TCP]", "[dispatch.tcp]"),
               "", [](const TRingvaneEnviron& e) {
                 EXPECT_EQ(e.Settings.LogDirName, "/x/");
                 EXPECT_EQ(e.Settings.LogLevel, 4);
                 EXPECT_EQ(e.Tcp.BindPort, 9000);
               }});
  // The first value wins. Here logLevel=1 stands before any section, 1 again after the valid 3,
  // and 4 in a comment and in a second [Settings]; the result must be 3.
  c.push_back({"CommentsJunkAndShadowedDuplicatesIgnored",
               "; comment\nlogLevel=1\n\x01\x02 junk\n" +
                   Sub(kSettings, "logLevel=3", "logLevel=3\nlogLevel=1\n;logLevel=4") +
                   "[Settings]\nlogLevel=4\n" + kAdaptors + kTcp + kMcast,
               "", [](const TRingvaneEnviron& e) { EXPECT_EQ(e.Settings.LogLevel, 3); }});
  // The four bytes are CP932 and no valid UTF-8, so the reader must decode the file to get the
  // name.
  c.push_back({"Cp932File", Sub(kGood, "/var/log/rv/", "/\x83\x8D\x83\x4F/"), "",
               [](const TRingvaneEnviron& e) { EXPECT_EQ(e.Settings.LogDirName, "/ログ/"); }});
  // The length 20 is given because the text holds NUL bytes, at which a plain C string would end.
  // Lines with lone brackets open no section that hides the good ones.
  c.push_back(
      {"BinaryBytesAroundSections",
       std::string("\xFF\0\0\xFEgarbage\n[\n]\n[[[\n", 20) + kGood + std::string("\0\xFF", 2), "",
       [](const TRingvaneEnviron& e) { EXPECT_EQ(e.Multicast.MCastPort, 9001); }});
  // A value of 5000 characters is cut, not refused.
  c.push_back(
      {"LongValueCutAt2047", Sub(kGood, "bindAddr=127.0.0.1", "bindAddr=" + std::string(5000, 'h')),
       "", [](const TRingvaneEnviron& e) { EXPECT_EQ(e.Tcp.BindAddr, std::string(2047, 'h')); }});
  // A lone '*' is treated as if the key were not there, unlike an empty value, which this key
  // accepts.
  c.push_back({"StarCountsAsMissing", Sub(kGood, "logDirName=/var/log/rv/", "logDirName=*"),
               ErrorText("Settings", "logDirName"), nullptr});
  // The message names the first key read, so this row also fixes where reading begins.
  c.push_back({"NoFileContent", "", ErrorText("Settings", "logDirName"), nullptr});
  // [Settings]
  c.push_back({"LogLevelHex", Sub(kGood, "logLevel=3", "logLevel=0x3"), "",
               [](const TRingvaneEnviron& e) { EXPECT_EQ(e.Settings.LogLevel, 3); }});
  // '$' is a second prefix for hexadecimal numbers.
  c.push_back({"LogLevelDollarHex", Sub(kGood, "logLevel=3", "logLevel=$4"), "",
               [](const TRingvaneEnviron& e) { EXPECT_EQ(e.Settings.LogLevel, 4); }});
  // The row above shows that 4 is accepted, so 5 is the first value past the range.
  c.push_back({"LogLevelFive", Sub(kGood, "logLevel=3", "logLevel=5"),
               ErrorText("Settings", "logLevel"), nullptr});
  c.push_back({"EmptyLogDirAllowed", Sub(kGood, "logDirName=/var/log/rv/", "logDirName="), "",
               [](const TRingvaneEnviron& e) { EXPECT_EQ(e.Settings.LogDirName, ""); }});
  // Switches take true and false; yes is refused.
  c.push_back({"ForcedWritesYes", Sub(kGood, "logFileForcedWrites=true", "logFileForcedWrites=yes"),
               ErrorText("Settings", "logFileForcedWrites"), nullptr});
  // [NumberDisplayAdaptors]
  c.push_back({"MissingAdaptorCountIsMinusOne", Sub(kGood, "adaptorCount=1\n", ""), "",
               [](const TRingvaneEnviron& e) {
                 EXPECT_EQ(e.Adaptors.AdaptorCount, -1);
                 // With no count, section 0 is not read although it is in the file.
                 EXPECT_EQ(e.Adaptors.Count(), 0);
               }});
  // Text that is no number is treated like a missing count, not as an error.
  c.push_back({"NonNumericAdaptorCountReadsAsMinusOne",
               Sub(kGood, "adaptorCount=1", "adaptorCount=two"), "", [](const TRingvaneEnviron& e) {
                 EXPECT_EQ(e.Adaptors.AdaptorCount, -1);
                 EXPECT_EQ(e.Adaptors.Count(), 0);
               }});
  // -1 already stands for a missing count and passes; -2 is the first value refused.
  c.push_back({"AdaptorCountBelowMinusOne", Sub(kGood, "adaptorCount=1", "adaptorCount=-2"),
               ErrorText("NumberDisplayAdaptors", "adaptorCount"), nullptr});
  // Entries are read from 0 upwards until one is missing. With sections 0 and 2 and a count of 3
  // the list holds one entry, while AdaptorCount keeps the 3 from the file.
  c.push_back({"EntriesStopAtMissingSection",
               Sub(kGood, "adaptorCount=1", "adaptorCount=3") +
                   "[NumberDisplayAdaptor.2]\ncommPortName=ttyS2\n",
               "", [](const TRingvaneEnviron& e) {
                 EXPECT_EQ(e.Adaptors.AdaptorCount, 3);
                 EXPECT_EQ(Ports(e), Ports_t{"ttyS0"});
               }});
  // A section holding just a comment has no keys and ends the list like a missing one.
  c.push_back(
      {"EntriesStopAtSectionWithoutKeys",
       Sub(kGood, "adaptorCount=1", "adaptorCount=3") +
           "[NumberDisplayAdaptor.1]\n; nothing\n[NumberDisplayAdaptor.2]\ncommPortName=x\n",
       "", [](const TRingvaneEnviron& e) { EXPECT_EQ(Ports(e), Ports_t{"ttyS0"}); }});
  // The empty name is kept as an entry of its own and does not end the list.
  c.push_back({"EmptyPortIsAutomatic", Sub(kGood, "commPortName=ttyS0", "commPortName="), "",
               [](const TRingvaneEnviron& e) { EXPECT_EQ(Ports(e), Ports_t{""}); }});
  // The other key keeps the section from being empty, so the entry is reached and its missing port
  // is an error.
  c.push_back({"MissingPortIsError", Sub(kGood, "commPortName=ttyS0", "comment=ttyS0"),
               ErrorText("NumberDisplayAdaptor.0", "commPortName"), nullptr});
  // 2147483 times 1000 still fits a signed 32-bit integer, 2147484 times 1000 does not; the next
  // row tests that neighbour.
  c.push_back(
      {"RetryIntervalUpperBound", Sub(kGood, "connRetryInterval=30", "connRetryInterval=2147483"),
       "", [](const TRingvaneEnviron& e) { EXPECT_EQ(e.Adaptors.ConnRetryInterval, 2147483); }});
  c.push_back({"RetryIntervalAboveBound",
               Sub(kGood, "connRetryInterval=30", "connRetryInterval=2147484"),
               ErrorText("NumberDisplayAdaptors", "connRetryInterval"), nullptr});
  // [Dispatch.TCP]
  c.push_back({"EnabledInCapitals", Sub(kGood, "enabled=true", "enabled=TRUE"), "",
               [](const TRingvaneEnviron& e) { EXPECT_TRUE(e.Tcp.Enabled); }});
  c.push_back({"EnabledYes", Sub(kGood, "enabled=true", "enabled=yes"),
               ErrorText("Dispatch.TCP", "enabled"), nullptr});
  c.push_back({"EnabledOne", Sub(kGood, "enabled=true", "enabled=1"),
               ErrorText("Dispatch.TCP", "enabled"), nullptr});
  // In a disabled section a bad or missing value falls back to its default: port 0 becomes 9876
  // and the missing maxClients 10.
  c.push_back({"DisabledTcpIgnoresBadValues",
               Sub(Sub(Sub(kGood, "enabled=true", "enabled=false"), "bindPort=9000", "bindPort=0"),
                   "maxClients=5\n", ""),
               "", [](const TRingvaneEnviron& e) {
                 EXPECT_FALSE(e.Tcp.Enabled);
                 EXPECT_EQ(e.Tcp.BindPort, 9876);
                 EXPECT_EQ(e.Tcp.MaxClients, 10);
                 EXPECT_EQ(e.Tcp.KeepAliveTimeout, 60);  // good values are still read
               }});
  // The same port 0 that the disabled section let pass is an error here.
  c.push_back({"EnabledTcpBindPortZero", Sub(kGood, "bindPort=9000", "bindPort=0"),
               ErrorText("Dispatch.TCP", "bindPort"), nullptr});
  // The same bound as for the retry interval, tested on both sides.
  c.push_back({"KeepAliveUpperBound", Sub(kGood, "keepAliveTimeout=60", "keepAliveTimeout=2147483"),
               "", [](const TRingvaneEnviron& e) { EXPECT_EQ(e.Tcp.KeepAliveTimeout, 2147483); }});
  c.push_back({"KeepAliveAboveBound", Sub(kGood, "keepAliveTimeout=60", "keepAliveTimeout=2147484"),
               ErrorText("Dispatch.TCP", "keepAliveTimeout"), nullptr});
  // An empty filter may be a valid setting, but the key itself has to be there.
  c.push_back({"MissingAdminFilter", Sub(kGood, "adminFilter=localhost\n", ""),
               ErrorText("Dispatch.TCP", "adminFilter"), nullptr});
  // [Dispatch.Multicast]
  c.push_back({"McastBindPortMissingWhenEnabled", Sub(kGood, "bindPort=\n", ""),
               ErrorText("Dispatch.Multicast", "bindPort"), nullptr});
  // The pattern "bindPort=" followed by a line end is found in the multicast section alone, since
  // the TCP port has a number. Unlike logLevel, this key takes no hexadecimal.
  c.push_back({"McastBindPortIsDecimalOnly", Sub(kGood, "bindPort=\n", "bindPort=0x10\n"),
               ErrorText("Dispatch.Multicast", "bindPort"), nullptr});
  c.push_back({"McastBindPortDecimal", Sub(kGood, "bindPort=\n", "bindPort=65535\n"), "",
               [](const TRingvaneEnviron& e) { EXPECT_EQ(e.Multicast.BindPort, 65535); }});
  // The blanks are trimmed first, so the value counts as empty, which an enabled section does not
  // accept.
  c.push_back({"BlankGroupWhenEnabled", Sub(kGood, "mcastAddr=239.1.2.3", "mcastAddr=   "),
               ErrorText("Dispatch.Multicast", "mcastAddr"), nullptr});
  // The pattern takes in backlog=30, so that the multicast switch is changed and not the TCP one
  // before it.
  c.push_back({"BlankGroupWhenDisabledKeepsDefault",
               Sub(Sub(kGood, "enabled=true\nbacklog=30", "enabled=false\nbacklog=30"),
                   "mcastAddr=239.1.2.3", "mcastAddr=   "),
               "", [](const TRingvaneEnviron& e) {
                 EXPECT_FALSE(e.Multicast.Enabled);
                 EXPECT_EQ(e.Multicast.MCastAddr, "226.0.0.1");
               }});
  // 0 is accepted in the good file and 256 is the first value too large.
  c.push_back({"TtlAbove255", Sub(kGood, "ttl=0", "ttl=256"),
               ErrorText("Dispatch.Multicast", "ttl"), nullptr});
  // The editor's lenient load: bad values keep their defaults and the load goes on.
  c.push_back(
      {"IgnoredErrorsKeepDefaults",
       Sub(Sub(Sub(Sub(kGood, "logLevel=3", "logLevel=9"), "commPortName=ttyS0", "comment=x"),
               "enabled=true", "enabled=maybe"),
           "ttl=0", "ttl=-5"),
       "",
       [](const TRingvaneEnviron& e) {
         // The bad 9 gives way to the default 2, while the good directory beside it is kept.
         EXPECT_EQ(e.Settings.LogLevel, 2);
         EXPECT_EQ(e.Settings.LogDirName, "/var/log/rv/");
         EXPECT_EQ(Ports(e), Ports_t{""});  // present section, missing key
         // "maybe" leaves the switch at its default, false, and the rest of the section is still
         // read.
         EXPECT_FALSE(e.Tcp.Enabled);
         EXPECT_EQ(e.Tcp.BindPort, 9000);
         EXPECT_EQ(e.Multicast.Ttl, 1);
         EXPECT_EQ(e.Multicast.MCastPort, 9001);
       },
       true});
  // [Phonebook] came later: a file without it, or without its key, has no phonebook.
  c.push_back({"PhonebookAbsentIsNone", kGood, "",
               [](const TRingvaneEnviron& e) { EXPECT_EQ(e.Phonebook.FileName, ""); }});
  // The section is there but lacks its key, and that is no error even in the strict load.
  c.push_back({"PhonebookWithoutItsKeyIsNone", kGood + "[Phonebook]\r\ncomment=x\r\n", "",
               [](const TRingvaneEnviron& e) { EXPECT_EQ(e.Phonebook.FileName, ""); }});
  // The name is trimmed and otherwise taken as written, with its relative path and Japanese
  // characters.
  c.push_back(
      {"PhonebookFileName", kGood + "[phonebook]\r\nfileName= Names/電話帳.csv \r\n", "",
       [](const TRingvaneEnviron& e) { EXPECT_EQ(e.Phonebook.FileName, "Names/電話帳.csv"); }});
  c.push_back({"IgnoredErrorsEmptyFile", "\xFF\xFF\xFF", "",
               [](const TRingvaneEnviron& e) {
                 // Built for the same directory, found by cutting the file name after its last
                 // slash, because SameAs compares file names too.
                 TRingvaneEnviron defaults(e.FileName.substr(0, e.FileName.rfind('/') + 1));
                 defaults.Adaptors.AdaptorCount = -1;  // a missing adaptorCount is no error
                 EXPECT_TRUE(e.SameAs(defaults));
               },
               true});
  return c;
}

// Shows a row by its name; the whole file text would make failures unreadable.
void PrintTo(const LoadCase& row, std::ostream* os) {
  *os << row.name;
}

class LoadTable : public ::testing::TestWithParam<LoadCase> {};

// Writes the row's text to a file of its own and loads it. The expected error decides the path:
// empty means that Load must succeed.
TEST_P(LoadTable, Loads) {
  const LoadCase& row = GetParam();
  TTempDir dir;
  WriteFile(dir.File("vanesrv.ini"), row.file);
  // Has to stand before Load and live until the test ends, since Load reads the switch while it
  // runs.
  IgnoreErrors ignore(row.ignoreErrors);
  TRingvaneEnviron env(dir.Path());
  if (row.error.empty()) {
    ASSERT_NO_THROW(env.Load());
    if (row.check)
      row.check(env);
  } else {
    try {
      env.Load();
      FAIL() << "loaded without error";
    } catch (const ERVEnvironError& e) {
      // The whole message is compared, so the section and key it names must be right.
      EXPECT_EQ(std::string(e.what()), row.error);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SettingsFiles, LoadTable, ::testing::ValuesIn(LoadCases()),
                         [](const auto& info) { return info.param.name; });

// A missing file has an exception type of its own, so a caller can tell it from a bad value.
TEST(RingvaneEnviron, MissingFileAndErrorTexts) {
  TTempDir dir;
  TRingvaneEnviron env(dir.Path());
  EXPECT_EQ(env.FileName, dir.Path() + "vanesrv.ini");
  try {
    env.Load();
    FAIL();
  } catch (const ERVEnvironFileNotFound& e) {
    EXPECT_EQ(std::string(e.what()), dir.Path() + "vanesrv.ini ファイルが存在しません。");
  }
  // With just [Settings] in the file, the missing adaptor count passes as -1, so connRetryInterval
  // is the first key to fail.
  WriteFile(env.FileName, kSettings);
  try {
    env.Load();
    FAIL();
  } catch (const ERVEnvironError& e) {
    EXPECT_STREQ(e.what(),
                 "設定ファイルの [NumberDisplayAdaptors] connRetryInterval の値が正しくありません。"
                 "（あるいはセクションまたはキーがありません。）");
  }
  // Values read before the failing one stay.
  EXPECT_EQ(env.Settings.LogLevel, 3);
}

TEST(RingvaneEnviron, DirectoryIsResolvedAgainstProgramDir) {
  TTempDir dir;
  // Relative directories, SettingsFilePath and the default log directory are resolved against
  // this, so it must be set before the objects below are made.
  SetProgramDirForTesting(dir.Path());
  // A missing slash between directory and file name is added; an absolute directory, further down,
  // is used as given.
  EXPECT_EQ(TRingvaneEnviron("conf").FileName, dir.Path() + "conf/vanesrv.ini");
  EXPECT_EQ(TRingvaneEnviron("").FileName, dir.Path() + "vanesrv.ini");
  EXPECT_EQ(TRingvaneEnviron("/etc/rv").FileName, "/etc/rv/vanesrv.ini");
  EXPECT_EQ(SettingsFilePath(), dir.Path() + "vanesrv.ini");
  // The default log directory is the program's own.
  EXPECT_EQ(TSettings().LogDirName, dir.Path());
  SetProgramDirForTesting("");
}

// Works for ASCII alone: each character becomes its byte followed by a zero byte. The settings
// texts passed in hold nothing else.
std::string Utf16Le(const std::string& ascii, bool bom) {
  std::string out = bom ? "\xFF\xFE" : "";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// A file that is there but cannot be read as a settings text is refused under its own name, not
// as the first key that then seems to be missing; the editor's lenient load takes it as empty.
TEST(RingvaneEnviron, FileThatCannotBeReadIsNamedAsSuch) {
  struct TCase {
    const char* Name;
    // Creates whatever the case needs at the path where the environment will look for its file.
    std::function<void(const std::string& path)> Make;
    bool NeedsNonRoot;
  };
  const TCase cases[] = {
      {"larger than the reader takes",
       [](const std::string& p) {
         // The filler alone is as long as the bound, so together with the settings the file is
         // past it. The settings in front are valid, so nothing but the size can be the reason.
         WriteFile(p, kGood + std::string(TIniFile::kMaxFileBytes, ';'));
       },
       false},
      // A FIFO must not block the open.
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      {"directory", [](const std::string& p) { fs::create_directory(p); }, false},
      {"utf-16 with mark", [](const std::string& p) { WriteFile(p, Utf16Le(kGood, true)); }, false},
      {"utf-16 without mark", [](const std::string& p) { WriteFile(p, Utf16Le(kGood, false)); },
       false},
      {"no read permission",
       [](const std::string& p) {
         WriteFile(p, kGood);
         // The content is good; just the permissions stand in the way.
         fs::permissions(p, fs::perms::none);
       },
       true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.NeedsNonRoot && ::geteuid() == 0)
      continue;  // permissions do not keep root out
    TTempDir dir;
    TRingvaneEnviron env(dir.Path());
    // Called after the object is made, because the object supplies the file name; nothing is read
    // before Load.
    c.Make(env.FileName);
    try {
      env.Load();
      ADD_FAILURE() << "loaded";
    } catch (const ERVEnvironError& e) {
      EXPECT_EQ(std::string(e.what()), env.FileName + " ファイルを読み込めません。");
    }
    // Begins after the strict load and ends with this pass of the loop, so the next case starts
    // strict again.
    IgnoreErrors ignore(true);
    // A new object, so that values from the failed load cannot stand in for defaults.
    TRingvaneEnviron lenient(dir.Path());
    EXPECT_NO_THROW(lenient.Load());
    EXPECT_EQ(lenient.Multicast.MCastAddr, "226.0.0.1");
  }
}

// Hostile files: none may crash, hang or grow without bound.
TEST(RingvaneEnviron, HostileFilesGiveErrorsOrDefaults) {
  TTempDir dir;
  TRingvaneEnviron env(dir.Path());
  // Thousands of entry sections and one very long line, within the bound: read in one pass.
  std::string many = Sub(kGood, "adaptorCount=1", "adaptorCount=2147483647");
  // A single line of 1 MiB made of opening brackets, which must not be taken for section headers.
  many += "junk=" + std::string(1 << 20, '[') + "\n";
  // Starts at 1, since section 0 comes from the good text: 1 to 19999 and that one make 20000.
  for (int i = 1; i < 20000; ++i) {
    many += "[NumberDisplayAdaptor." + std::to_string(i) + "]\ncommPortName=p" + std::to_string(i) +
            "\n";
  }
  WriteFile(env.FileName, many);
  ASSERT_NO_THROW(env.Load());
  // The count in the file is over two thousand million, so the sections present, not that number,
  // must decide how much is read.
  EXPECT_EQ(env.Adaptors.Count(), 20000);
  EXPECT_EQ(env.Adaptors.Item(19999).CommPortName, "p19999");
}

TEST(RingvaneEnviron, SaveOfDefaultsWritesTheDocumentedFile) {
  TTempDir dir;
  // The default log directory is taken from here, which makes the expected text predictable.
  SetProgramDirForTesting(dir.Path());
  TRingvaneEnviron env(dir.Path());
  env.Save();
  SetProgramDirForTesting("");
  // A new file gets CR LF line ends, sections in a fixed order and a line for each key of the four
  // sections. The phonebook section does not appear while it has no file name.
  EXPECT_EQ(ReadFile(env.FileName),
            "[Settings]\r\nlogDirName=" + dir.Path() +
                "\r\nlogLevel=2\r\nlogFileForcedWrites=false\r\n"
                "[NumberDisplayAdaptors]\r\nadaptorCount=0\r\nconnRetryInterval=60\r\n"
                "[Dispatch.TCP]\r\nenabled=false\r\nbacklog=10\r\nbindAddr=\r\nbindPort=9876\r\n"
                "keepAliveTimeout=90\r\nmaxClients=10\r\nclientFilter=\r\nadminFilter=\r\n"
                "[Dispatch.Multicast]\r\nenabled=false\r\nbacklog=10\r\nbindAddr=\r\nbindPort=0\r\n"
                "mcastAddr=226.0.0.1\r\nmcastPort=9876\r\nttl=1\r\n");
  // This is mode 0644, the owner writing and all others reading.
  EXPECT_EQ((fs::status(env.FileName).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  // Reading the file back must give the same values, so no default may be one that the strict load
  // refuses.
  TRingvaneEnviron back(dir.Path());
  back.Load();
  EXPECT_TRUE(back.SameAs(env));
}

TEST(RingvaneEnviron, APhonebookIsSavedOnceSetAndComparedWithCase) {
  TTempDir dir;
  TRingvaneEnviron env(dir.Path());
  env.Phonebook.FileName = "Names.csv";
  env.Save();
  const std::string text = ReadFile(env.FileName);
  // From the header to the end of the file, so this also shows that the section comes last and
  // holds one key.
  EXPECT_EQ(text.substr(text.find("[Phonebook]")), "[Phonebook]\r\nfileName=Names.csv\r\n");
  TRingvaneEnviron back(dir.Path());
  back.Load();
  EXPECT_TRUE(back.SameAs(env));
  // File names can differ by case alone, so this change must count, unlike one in the log
  // directory.
  back.Phonebook.FileName = "names.csv";
  EXPECT_FALSE(back.SameAs(env));
}

// Saving merges the values into the existing text. Comments, unknown sections, key spelling and
// line order have to survive.
TEST(RingvaneEnviron, SaveUpdatesInPlaceAndKeepsTheRest) {
  TTempDir dir;
  const std::string file = dir.File("vanesrv.ini");
  WriteFile(file,
            "; written by hand\n"
            "[settings]\nLOGLEVEL=4\n; keep me\nlogDirName=/old/\n\n"
            "[hosts.allow]\n127.0.0.1=\n"
            "[NumberDisplayAdaptor.0]\ncommPortName=old0\n"
            "[NumberDisplayAdaptor.1]\ncommPortName=old1\n");
  TRingvaneEnviron env(dir.Path());
  env.Settings.LogDirName = "/new/";
  env.Adaptors.AddPort("ttyUSB0");
  // Adding a port does not set this. With 1, the old section 1 is left out when the file is read
  // back.
  env.Adaptors.AdaptorCount = 1;
  env.Save();
  const std::string text = ReadFile(file);
  // Existing keys keep their line and spelling; missing ones follow the section's last key,
  // before its blank line; missing sections come at the end.
  EXPECT_EQ(text.substr(0, text.find("[hosts.allow]")),
            "; written by hand\n[settings]\nLOGLEVEL=2\n; keep me\nlogDirName=/new/\n"
            "logFileForcedWrites=false\n\n");
  EXPECT_NE(text.find("[hosts.allow]\n127.0.0.1=\n"), std::string::npos);
  EXPECT_NE(text.find("[NumberDisplayAdaptor.0]\ncommPortName=ttyUSB0\n"), std::string::npos);
  // The entry left over from a longer list stays in the file but is not read back.
  EXPECT_NE(text.find("[NumberDisplayAdaptor.1]\ncommPortName=old1\n"), std::string::npos);
  // [NumberDisplayAdaptors] was missing and is added at the end, so it stands after the entries it
  // governs.
  EXPECT_LT(text.find("[NumberDisplayAdaptor.1]"), text.find("[NumberDisplayAdaptors]"));
  TRingvaneEnviron back(dir.Path());
  back.Load();
  EXPECT_EQ(Ports(back), Ports_t{"ttyUSB0"});
  EXPECT_EQ(ReadHostList(file, kHostsAllowSection), Ports_t{"127.0.0.1"});
}

// A value is compared as it reads, not as it is spelled: 0x2 equals the level 2 and TRUE equals
// true, so those lines are left alone.
TEST(RingvaneEnviron, SaveRewritesOnlyTheLinesWhoseValueChanges) {
  auto ini =
      TIniFile::FromText("/x.ini",
                         "[Settings]\nlogDirName = /l/\nlogLevel=0x2\nlogFileForcedWrites=TRUE\n"
                         "[hosts.allow]\n; ours\nA.example=\n\n; on the next section\n"
                         "[Other]\nx=1\n");
  const std::string asRead = ini->Text();
  TSettings s;
  s.LogDirName = "/l/";
  s.LogFileForcedWrites = true;
  // Lines that read as the values, and a host list that reads back as given, stay as written.
  s.SaveTo(*ini);
  // Trimmed and without the empty item, the list equals the one in the file, so the section with
  // its comment is not rewritten.
  WriteHostList(*ini, kHostsAllowSection, {" A.example ", ""});
  EXPECT_EQ(ini->Text(), asRead);
  // Just the logLevel line changes, from 0x2 to 3; the blanks around '=' in the line above stay.
  s.LogLevel = 3;
  s.SaveTo(*ini);
  // A changed list is written anew at the end; what stood above the next header stays.
  WriteHostList(*ini, kHostsAllowSection, {"b.example"});
  // The comment "; ours" goes with the old list, while the blank line and the comment above
  // [Other] are kept as belonging to what follows.
  EXPECT_EQ(ini->Text(),
            "[Settings]\nlogDirName = /l/\nlogLevel=3\nlogFileForcedWrites=TRUE\n"
            "\n; on the next section\n[Other]\nx=1\n[hosts.allow]\nb.example=\n");
}

// Keys that came later and may be missing gain no line at their defaults: a file written before
// them saves as it was.
TEST(RingvaneEnviron, KeysThatMayBeMissingAreNotAddedAtTheirDefaults) {
  const std::string text =
      "[NumberDisplayAdaptors]\nadaptorCount=1\nconnRetryInterval=60\n"
      "[NumberDisplayAdaptor.0]\ncommPortName=ttyS0\n[Phonebook]\n; none yet\nother=1\n";
  auto ini = TIniFile::FromText("/x.ini", text);
  TNDAdaptors adaptors;
  // Loading first matters: the sections then hold what the file says, and the save has no
  // difference to write.
  adaptors.LoadFrom(*ini);
  TPhonebookEnv phonebook;
  phonebook.LoadFrom(*ini);
  adaptors.SaveTo(*ini);
  phonebook.SaveTo(*ini);
  EXPECT_EQ(ini->Text(), text);
  // Away from its default, the key has to be written.
  adaptors.Item(0).AmiUser = "vane";
  adaptors.SaveTo(*ini);
  std::string expected = text;
  // The offset 6 is the length of "ttyS0" with its line end, so the new line goes right after the
  // last key of the entry and before [Phonebook].
  expected.insert(expected.find("ttyS0\n") + 6, "amiUser=vane\n");
  EXPECT_EQ(ini->Text(), expected);
}

TEST(RingvaneEnviron, TheModemInitBelongsToItsEntryAlone) {
  // The semicolon in the init text stands inside a value and starts no comment.
  auto ini = TIniFile::FromText("/x.ini",
                                "[NumberDisplayAdaptors]\nadaptorCount=2\nconnRetryInterval=60\n"
                                "[NumberDisplayAdaptor.0]\ncommPortName=ttyS0\n"
                                "[NumberDisplayAdaptor.1]\ncommPortName=MODEM:/dev/ttyACM0\n"
                                "modemInit=ATZ;AT+VCID=1\n");
  TNDAdaptors list;
  list.LoadFrom(*ini);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Item(0).ModemInit, "");  // a file without the key reads as the default
  EXPECT_EQ(list.Item(1).ModemInit, "ATZ;AT+VCID=1");
  TNDAdaptors copy;
  // Assign has to carry this key too, or a copied list would lose the modem setup.
  copy.Assign(list);
  EXPECT_EQ(copy.Item(1).ModemInit, "ATZ;AT+VCID=1");
  EXPECT_TRUE(copy.SameAs(list));
  copy.Item(1).ModemInit = "AT+VCID=1";
  EXPECT_FALSE(copy.SameAs(list));
  // Saved, an entry without an init gets no empty key; one that had it keeps it, emptied.
  copy.Item(1).ModemInit = "";
  // Writing an empty value is needed where the file has a text, since leaving the line alone would
  // bring the old init back at the next load.
  copy.SaveTo(*ini);
  EXPECT_EQ(ini->ReadValue("NumberDisplayAdaptor.0", "modemInit"), std::nullopt);
  EXPECT_EQ(ini->ReadValue("NumberDisplayAdaptor.1", "modemInit"), "");
}

// In each case the save must throw and leave what was on disk unchanged.
TEST(RingvaneEnviron, FailedWritesNameTheFileAndLoseNothing) {
  TRingvaneEnviron nowhere("/nonexistent-rv-dir/sub");
  try {
    nowhere.Save();
    FAIL();
  } catch (const EIniFileError& e) {
    EXPECT_STREQ(e.what(), "/nonexistent-rv-dir/sub/vanesrv.ini に書き込めません");
  }
  // A file that could not be read whole is not replaced by a save.
  TTempDir dir;
  TRingvaneEnviron env(dir.Path());
  // One byte more than a reader takes.
  const std::string huge(TIniFile::kMaxFileBytes + 1, ';');
  WriteFile(env.FileName, huge);
  EXPECT_THROW(env.Save(), EIniFileError);
  // The size tells that the file was not replaced by a short one.
  EXPECT_EQ(fs::file_size(env.FileName), huge.size());
  // One item in the directory means that no temporary file was left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
  // Nor is a file written that no reader would take back: the old one stays.
  WriteFile(env.FileName, "[hosts.allow]\nkeep=\n");
  // Each line takes more than 1000 bytes and there are kMaxFileBytes / 1000 of them, so the
  // finished text must pass the bound.
  std::vector<std::string> tooMany;
  for (size_t i = 0; i < TIniFile::kMaxFileBytes / 1000; ++i)
    tooMany.push_back(std::string(1000, 'h') + std::to_string(i));
  // The size has to be checked on the finished text before the old file is touched.
  EXPECT_THROW(env.Save(tooMany, {}), EIniFileError);
  EXPECT_EQ(ReadFile(env.FileName), "[hosts.allow]\nkeep=\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

TEST(RingvaneEnviron, SaveThroughSymlinkReplacesTheTarget) {
  TTempDir dir;
  fs::create_directory(dir.File("etc"));
  WriteFile(dir.File("etc/real.ini"), "[hosts.deny]\nx=\n");
  // The settings path itself is the link, and its target lies in another directory.
  fs::create_symlink(dir.File("etc/real.ini"), dir.File("vanesrv.ini"));
  TRingvaneEnviron env(dir.Path());
  env.Save();
  // Replacing the link by a regular file would cut it off from its target; the new text must land
  // in real.ini.
  EXPECT_TRUE(fs::is_symlink(dir.File("vanesrv.ini")));
  // The host list shows that the target was read and merged, not started anew.
  EXPECT_EQ(ReadHostList(dir.File("etc/real.ini"), kHostsDenySection), Ports_t{"x"});
  TRingvaneEnviron back(dir.Path());
  EXPECT_NO_THROW(back.Load());
}

TEST(RingvaneEnviron, AssignAndSameAs) {
  TRingvaneEnviron a("/a/");
  a.Settings.LogDirName = "/Logs/";
  a.Settings.LogLevel = 4;
  a.Adaptors.AdaptorCount = 5;  // copied as a number, not derived from the list
  a.Adaptors.ConnRetryInterval = 0;
  // Added with an odd section number on purpose, to show the renumbering after Assign.
  a.Adaptors.Add(std::make_unique<TNDAdaptor>("NumberDisplayAdaptor.7"));
  a.Adaptors.AddPort("DEMO:127.0.0.1:9875");
  a.Adaptors.AddPort("AMI:192.0.2.5").AmiSecret = "s3cret";
  a.Tcp.Enabled = true;
  a.Tcp.ClientFilter = "allow";
  a.Multicast.BindPort = 1234;
  a.Multicast.MCastAddr = "239.0.0.9";

  TRingvaneEnviron b("/elsewhere/");
  // Must be gone after Assign: the list is replaced, not extended.
  b.Adaptors.AddPort("stale");
  EXPECT_FALSE(b.SameAs(a));
  b.Assign(a);
  EXPECT_TRUE(b.SameAs(a));
  // The file name is copied as well, so b now stands for the same file as a, although it was made
  // for another directory.
  EXPECT_EQ(b.FileName, "/a/vanesrv.ini");
  EXPECT_EQ(b.Adaptors.AdaptorCount, 5);
  ASSERT_EQ(b.Adaptors.Count(), 3);
  // The list is rebuilt, so entries are renumbered by position; each keeps all its keys.
  EXPECT_EQ(b.Adaptors.Item(0).SectionName, "NumberDisplayAdaptor.0");
  EXPECT_EQ(b.Adaptors.Item(1).SectionName, "NumberDisplayAdaptor.1");
  EXPECT_EQ(b.Adaptors.Item(1).CommPortName, "DEMO:127.0.0.1:9875");
  EXPECT_EQ(b.Adaptors.Item(2).AmiSecret, "s3cret");

  // Texts compare without regard to case, except the filter names.
  b.FileName = "/A/VANESRV.INI";
  // The next lines differ from a in case alone and must still count as the same.
  b.Settings.LogDirName = "/logs/";
  b.Adaptors.Item(1).CommPortName = "demo:127.0.0.1:9875";
  b.Multicast.MCastAddr = "239.0.0.9";
  EXPECT_TRUE(b.SameAs(a));
  // Each row changes one field to a value that differs from the one in a. A new setting needs a
  // row here, or SameAs could overlook it unnoticed.
  const std::vector<std::pair<const char*, std::function<void(TRingvaneEnviron&)>>> changes = {
      {"ClientFilter case", [](TRingvaneEnviron& e) { e.Tcp.ClientFilter = "Allow"; }},
      {"AdminFilter", [](TRingvaneEnviron& e) { e.Tcp.AdminFilter = "deny"; }},
      {"LogLevel", [](TRingvaneEnviron& e) { e.Settings.LogLevel = 3; }},
      {"ForcedWrites", [](TRingvaneEnviron& e) { e.Settings.LogFileForcedWrites = true; }},
      {"AdaptorCount", [](TRingvaneEnviron& e) { e.Adaptors.AdaptorCount = 2; }},
      {"ConnRetryInterval", [](TRingvaneEnviron& e) { e.Adaptors.ConnRetryInterval = 1; }},
      {"entry count", [](TRingvaneEnviron& e) { e.Adaptors.AddPort(""); }},
      {"port name", [](TRingvaneEnviron& e) { e.Adaptors.Item(0).CommPortName = "ttyS0"; }},
      {"modemInit", [](TRingvaneEnviron& e) { e.Adaptors.Item(0).ModemInit = "ATZ"; }},
      {"amiUser", [](TRingvaneEnviron& e) { e.Adaptors.Item(2).AmiUser = "vane"; }},
      {"amiSecret case", [](TRingvaneEnviron& e) { e.Adaptors.Item(2).AmiSecret = "S3cret"; }},
      {"amiMatch", [](TRingvaneEnviron& e) { e.Adaptors.Item(2).AmiMatch = "from-*"; }},
      {"Tcp.Enabled", [](TRingvaneEnviron& e) { e.Tcp.Enabled = false; }},
      {"Tcp.Backlog", [](TRingvaneEnviron& e) { e.Tcp.Backlog = 1; }},
      {"Tcp.BindAddr", [](TRingvaneEnviron& e) { e.Tcp.BindAddr = std::string("x"); }},
      {"Tcp.BindPort", [](TRingvaneEnviron& e) { e.Tcp.BindPort = 1; }},
      {"Tcp.KeepAliveTimeout", [](TRingvaneEnviron& e) { e.Tcp.KeepAliveTimeout = 1; }},
      {"Tcp.MaxClients", [](TRingvaneEnviron& e) { e.Tcp.MaxClients = 0; }},
      {"Multicast.BindAddr", [](TRingvaneEnviron& e) { e.Multicast.BindAddr = std::string("x"); }},
      {"Multicast.BindPort", [](TRingvaneEnviron& e) { e.Multicast.BindPort = 0; }},
      {"Multicast.MCastAddr",
       [](TRingvaneEnviron& e) { e.Multicast.MCastAddr = std::string("x"); }},
      {"Multicast.MCastPort", [](TRingvaneEnviron& e) { e.Multicast.MCastPort = 1; }},
      {"Multicast.Ttl", [](TRingvaneEnviron& e) { e.Multicast.Ttl = 2; }},
      {"Multicast.Enabled", [](TRingvaneEnviron& e) { e.Multicast.Enabled = true; }},
      {"FileName", [](TRingvaneEnviron& e) { e.FileName = "/b/vanesrv.ini"; }},
  };
  for (const auto& [what, change] : changes) {
    // A fresh copy for each row, so one change cannot hide behind an earlier one.
    TRingvaneEnviron c("/");
    c.Assign(a);
    change(c);
    EXPECT_FALSE(c.SameAs(a)) << what;
  }
  // Entry section names are not compared.
  TNDAdaptors x, y;
  // One entry each and the same empty port name, but section 3 against section 0.
  x.Add(std::make_unique<TNDAdaptor>("NumberDisplayAdaptor.3"));
  y.AddPort("");
  EXPECT_TRUE(x.SameAs(y));
}

// A section that a file may lack, built from rows alone as later sections are.
class TOptionalSection : public TSection {
 public:
  // SetDefaults runs after the member initialisers, so the row defaults win and Enabled ends up
  // true. It is called here because a virtual Keys() called from the base constructor would not
  // reach this class.
  TOptionalSection() : TSection("Extra") { SetDefaults(); }
  bool Enabled = false;
  std::string Host;
  int32_t Port = 0;
  // The span refers to a table that has to outlive the object; here it is a constant at namespace
  // scope.
  std::span<const TKeyRow> Keys() const override;
  bool Optional() const override { return true; }
};

// Each row ties a member to its key, default and check. The rows marked OnlyWhenEnabled are not
// enforced while the switch is off.
constexpr TKeyRow kOptionalKeys[] = {
    Key<&TOptionalSection::Enabled>("enabled").Default(true).Switch(),
    Key<&TOptionalSection::Host>("host").Default("localhost").NotBlankText().OnlyWhenEnabled(),
    Key<&TOptionalSection::Port>("port").Default(1883).Range(1, 65535).OnlyWhenEnabled(),
};

// Defined after the table, which in turn needs the complete class for its member pointers.
std::span<const TKeyRow> TOptionalSection::Keys() const {
  return kOptionalKeys;
}

TEST(SettingsRows, OptionalSectionReadsAsDefaultsWhenAbsent) {
  TOptionalSection s;
  // Absent, or present without keys: the defaults, no error.
  for (const char* text : {"[Other]\nport=7\n", "[Extra]\n; nothing\n"}) {
    // A stale value that the load must overwrite; otherwise the default expected below would prove
    // nothing.
    s.Port = 5;
    EXPECT_NO_THROW(s.LoadFrom(*TIniFile::FromText("/x.ini", text))) << text;
    EXPECT_EQ(s.Port, 1883) << text;
    EXPECT_EQ(s.Host, "localhost");
  }
  // Present: checked like any other section.
  EXPECT_NO_THROW(s.LoadFrom(*TIniFile::FromText("/x.ini", "[extra]\nenabled=false\nport=0\n")));
  // Port 0 is out of range, but the section is switched off, so the load passed.
  EXPECT_FALSE(s.Enabled);
  try {
    // Once the section has keys it is no longer optional as a whole: the missing port is an error
    // although the row has a default.
    s.LoadFrom(*TIniFile::FromText("/x.ini", "[Extra]\nenabled=true\nhost=h\n"));
    FAIL();
  } catch (const ERVEnvironError& e) {
    EXPECT_EQ(std::string(e.what()), ErrorText("Extra", "port"));
  }
  // Saved: not at all while it holds its defaults and the file has none; whole otherwise.
  auto ini = TIniFile::FromText("/x.ini", "");
  // Writing defaults here would change a file that does not use the section.
  TOptionalSection().SaveTo(*ini);
  EXPECT_EQ(ini->Text(), "");
  TOptionalSection changed;
  changed.Port = 8883;
  // One changed value brings in the whole section, so that a later strict load finds each key.
  changed.SaveTo(*ini);
  EXPECT_EQ(ini->Text(), "[Extra]\r\nenabled=true\r\nhost=localhost\r\nport=8883\r\n");
  // Back at the defaults, the section is in the file now, so its line must be updated or the old
  // 8883 would return.
  changed.Port = 1883;
  changed.SaveTo(*ini);
  EXPECT_EQ(ini->Text(), "[Extra]\r\nenabled=true\r\nhost=localhost\r\nport=1883\r\n");
}

// Names compare without case and the first section of a name is the one read. The writes that
// follow are checked together in one text, so their order matters.
TEST(IniFile, ReaderAndWriterRules) {
  auto ini = TIniFile::FromText("/x.ini",
                                "top=before any section\n[A]\nempty=\nspaced =  v w  \n[B]\n;c\n"
                                "[a]\nshadowed=1\n");
  EXPECT_EQ(ini->ReadValue("a", "EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(ini->ReadValue("A", "missing"), std::nullopt);
  EXPECT_EQ(ini->ReadValue("A", "spaced"), std::optional<std::string>("v w"));
  // The key stands in the second [a], which the reader passes over.
  EXPECT_EQ(ini->ReadValue("A", "shadowed"), std::nullopt);
  // A line before the first header belongs to no section, not even one with an empty name.
  EXPECT_EQ(ini->ReadValue("", "top"), std::nullopt);
  EXPECT_TRUE(ini->SectionExists("a"));
  EXPECT_FALSE(ini->SectionExists("B"));  // no keys
  // [B] is listed although SectionExists denies it, because that call asks for keys; the repeated
  // [a] is not listed again.
  EXPECT_EQ(ini->ReadSections(), (Ports_t{"A", "B"}));

  ini->WriteString("A", "EMPTY", "now");       // in place, keeps its spelling
  ini->WriteInteger("b", "n", -7);             // first key of a section that had none
  ini->WriteBool("New", "flag", true);         // new section at the end
  // CR and LF each become a blank, which gives the two blanks before "[A]" in the text below.
  ini->WriteString("New", "bad", "x\r\n[A]");  // a value cannot open lines
  EXPECT_EQ(ini->Text(),
            "top=before any section\n[A]\nempty=now\nspaced =  v w  \n[B]\nn=-7\n;c\n"
            "[a]\nshadowed=1\n[New]\nflag=true\nbad=x  [A]\n");
  // Removing just the first section would bring the shadowed one to light, and its old keys would
  // then be read.
  ini->EraseSection("a");  // every header of the name goes, with its lines
  EXPECT_EQ(ini->Text(),
            "top=before any section\n[B]\nn=-7\n;c\n[New]\nflag=true\n"
            "bad=x  [A]\n");
  EXPECT_EQ(ini->ReadInteger("B", "n", 0), -7);
}

// The writer keeps each line's end as the file has it; lines it adds end as the file's first line
// does (CR LF in a file that has no line end yet).
TEST(IniFile, WrittenTextKeepsTheFilesLineEnds) {
  // The same three writes run on each text: x is set to 9, z is added to [A], and [N] is created
  // with n.
  struct TCase {
    const char* Name;
    const char* Text;
    // In the mixed row x keeps its CR LF, while the added lines end in LF like the first line. In
    // the unended row y gains an end, since lines now follow it.
    const char* Written;  // after one value changed, one key and one section added
  } const cases[] = {
      {"LF", "; c\n[A]\nx=1\ny=2\n", "; c\n[A]\nx=9\ny=2\nz=3\n[N]\nn=4\n"},
      {"CR LF", "; c\r\n[A]\r\nx=1\r\ny=2\r\n",
       "; c\r\n[A]\r\nx=9\r\ny=2\r\nz=3\r\n[N]\r\nn=4\r\n"},
      {"mixed", "[A]\nx=1\r\ny=2\n", "[A]\nx=9\r\ny=2\nz=3\n[N]\nn=4\n"},
      {"last line unended", "[A]\r\nx=1\r\ny=2", "[A]\r\nx=9\r\ny=2\r\nz=3\r\n[N]\r\nn=4\r\n"},
      {"one line, no end", "[A]", "[A]\r\nx=9\r\nz=3\r\n[N]\r\nn=4\r\n"},
      {"empty", "", "[A]\r\nx=9\r\nz=3\r\n[N]\r\nn=4\r\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto ini = TIniFile::FromText("/x.ini", c.Text);
    EXPECT_EQ(ini->Text(), c.Text);  // nothing written: the same bytes
    ini->WriteString("A", "x", "9");
    ini->WriteString("A", "z", "3");
    // Creates the section at the end, so a last line without an end has to be closed first.
    ini->WriteString("N", "n", "4");
    EXPECT_EQ(ini->Text(), c.Written);
  }
  // The CR of a line's end is no part of its value.
  auto ini = TIniFile::FromText("/x.ini", "[A]\r\nx=1 \r\n");
  EXPECT_EQ(ini->ReadValue("A", "x"), std::optional<std::string>("1"));
  // A last line without an end stays so while it stays last and unchanged.
  ini = TIniFile::FromText("/x.ini", "[A]\nx=1\n[B]\ny=2");
  // The change is in the first section, so the last line must not gain an end.
  ini->WriteString("A", "x", "3");
  EXPECT_EQ(ini->Text(), "[A]\nx=3\n[B]\ny=2");
}

TEST(IniFile, IntegerValues) {
  // Text, whether hexadecimal is allowed, and the result, with nullopt for no number. A sign goes
  // before the prefix, so -0x10 is -16. 0x80000000 is 2147483648, one past the maximum, and is
  // refused instead of wrapping to a negative number.
  const std::vector<std::tuple<const char*, bool, std::optional<int32_t>>> rows = {
      {"10", true, 10},
      {"+7", true, 7},
      {"-1", true, -1},
      {"0x1F", true, 31},
      {"0X1f", true, 31},
      {"$ff", true, 255},
      {"-0x10", true, -16},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, INT32_MIN},
      {"2147483648", true, std::nullopt},
      {"0x80000000", true, std::nullopt},
      {"99999999999999999999", true, std::nullopt},
      {"", true, std::nullopt},
      {"0x", true, std::nullopt},
      {"$", true, std::nullopt},
      {"-", true, std::nullopt},
      {"12a", true, std::nullopt},
      {"1 2", true, std::nullopt},
      {"0x10", false, std::nullopt},
      {"$10", false, std::nullopt},
      {"0", false, 0},
  };
  for (const auto& [text, hex, expected] : rows) {
    EXPECT_EQ(ParseIniInteger(text, hex), expected) << text << " hex=" << hex;
  }
}

TEST(HostLists, ReadAndWrite) {
  TTempDir dir;
  const std::string file = dir.File("vanesrv.ini");
  EXPECT_TRUE(ReadHostList(file, kHostsAllowSection).empty());  // no file
  WriteFile(file, "[Settings]\nlogLevel=2\n[hosts.deny]\nbad.example=\n");
  EXPECT_TRUE(ReadHostList(file, kHostsAllowSection).empty());  // no section

  // Blank items are dropped and HOST.example repeats host.example, so three of the six remain, in
  // their first spelling.
  WriteHostList(file, kHostsAllowSection,
                {"  192.168.0.1 ", "", "\t", "host.example", "HOST.example", "10.0.0.1"});
  EXPECT_EQ(ReadHostList(file, kHostsAllowSection),
            (Ports_t{"192.168.0.1", "host.example", "10.0.0.1"}));
  // Section names ignore case here as well, and the other list is untouched by the write.
  EXPECT_EQ(ReadHostList(file, "HOSTS.DENY"), Ports_t{"bad.example"});
  // A list with nothing but blanks comes out empty, and an empty list removes its section.
  WriteHostList(file, kHostsDenySection, {" "});
  EXPECT_EQ(ReadFile(file),
            "[Settings]\nlogLevel=2\n[hosts.allow]\n192.168.0.1=\nhost.example=\n"
            "10.0.0.1=\n");

  // A long list is read whole by the cheap reader and by the full model alike, up to its last
  // host (a list cut short would let the hosts at its end past a deny list); both take the first
  // section of a name only.
  std::string text = "[hosts.deny]\n";
  Ports_t written;
  for (int i = 0; i < 20000; ++i)
    written.push_back("host" + std::to_string(i) + ".example");
  // Placed last, so that a list cut short anywhere would lose it.
  written.push_back("127.0.0.1");
  for (const std::string& host : written)
    text += host + "=\n";
  text += "[other]\nx=1\n[HOSTS.DENY]\nshadowed=\n";
  WriteFile(file, text);
  // The second [HOSTS.DENY] must add nothing; both readers have to agree on that.
  EXPECT_EQ(ReadHostList(file, kHostsDenySection), written);
  EXPECT_EQ(TIniFile(file).ReadSectionKeys(kHostsDenySection), written);
}

// The check has to agree with the real writer and reader, so each case is also written and read
// back.
TEST(HostLists, LinesThatDoNotReadBackAreFound) {
  // 9,003 bytes a key line: the 932nd takes the lines past the 8 MiB a reader takes.
  std::vector<std::string> many;
  // 8996 letters and a four-digit number make 9000 characters; '=' and CR LF bring the line to
  // 9003. 931 of them take 8381793 bytes, and the next passes 8388608.
  for (int i = 0; i < 1000; ++i)
    many.push_back(std::string(8996, 'h') + std::to_string(1000 + i));
  std::vector<std::string> repeated(500, " same.example ");  // one key, however often
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    THostListCheck::TFault fault;
    // Index into the lines as given, counted from 0 and including blank ones: the header case has
    // an empty line first and reports 1.
    size_t line;
  } cases[] = {
      {"Plain",
       {"  192.168.0.1 ", "", "\t", "host.example", "HOST.example"},
       THostListCheck::hlOk,
       0},
      {"BracketInside", {"a[b]", "x;y"}, THostListCheck::hlOk, 0},
      {"Equals", {"ok", "a=b"}, THostListCheck::hlNotAKey, 1},
      {"Header", {"", "  [hosts.deny]"}, THostListCheck::hlNotAKey, 1},
      {"Comment", {";host"}, THostListCheck::hlNotAKey, 0},
      {"Repeats", repeated, THostListCheck::hlOk, 0},
      {"TooMany", many, THostListCheck::hlTooLong, 931},
  };
  for (const Case& c : cases) {
    THostListCheck check = CheckHostList(c.lines);
    EXPECT_EQ(check.Fault, c.fault) << c.name;
    EXPECT_EQ(check.Line, c.line) << c.name;
    // What passes reads back from the file as written, each host once, trimmed, in order; what
    // fails does not (a list too long for the file is not even written).
    TTempDir dir;
    const std::string file = dir.File("vanesrv.ini");
    try {
      // May throw for the list that is too long. The file is then missing, which reads as an empty
      // list and so differs from the expected one.
      WriteHostList(file, kHostsAllowSection, c.lines);
    } catch (const EIniFileError&) {
    }
    // Works out the expected list independently of the code under test: trim blanks and tabs, drop
    // empty lines, keep the first of names equal but for case.
    std::vector<std::string> expected;
    for (const std::string& line : c.lines) {
      size_t b = line.find_first_not_of(" \t");
      if (b == std::string::npos)
        continue;
      std::string host = line.substr(b, line.find_last_not_of(" \t") - b + 1);
      bool seen = false;
      for (const std::string& e : expected)
        seen = seen || strcasecmp(e.c_str(), host.c_str()) == 0;
      if (!seen)
        expected.push_back(host);
    }
    // Two truth values are compared: the list must read back as expected exactly when the check
    // found no fault.
    EXPECT_EQ(ReadHostList(file, kHostsAllowSection) == expected, c.fault == THostListCheck::hlOk)
        << c.name;
  }
}

TEST(RingvaneEnviron, SaveWithHostListsWritesOneImage) {
  TTempDir dir;
  TRingvaneEnviron env(dir.Path());
  // [Broker] is unknown to the model, and both host lists hold an entry that the save has to
  // replace.
  WriteFile(env.FileName, "[Broker]\nhost=mq.example\n[hosts.allow]\nold=\n[hosts.deny]\nx=\n");
  env.Tcp.Enabled = true;
  // Both lists are passed in with the settings, so one write of the file covers them; the empty
  // second list drops [hosts.deny].
  env.Save({" a.example", "", "B.example "}, {});
  const std::string text = ReadFile(env.FileName);
  // Sections the model does not know stay as found; the host lists follow the model's sections.
  EXPECT_EQ(text.find("[Broker]\nhost=mq.example\n"), 0u);
  // Taken to the end of the file, so it shows both that the old entry is gone and that no
  // [hosts.deny] follows.
  EXPECT_EQ(text.substr(text.find("[hosts.allow]")), "[hosts.allow]\na.example=\nB.example=\n");
  EXPECT_LT(text.find("[Dispatch.Multicast]"), text.find("[hosts.allow]"));
  TRingvaneEnviron back(dir.Path());
  back.Load();
  EXPECT_TRUE(back.Tcp.Enabled);
  // A save that cannot replace the file writes nothing at all, host lists included.
  const std::string huge = "[hosts.allow]\nkeep=\n" + std::string(TIniFile::kMaxFileBytes, ';');
  // The filler alone reaches the bound, so the list in front makes the file too large to be read.
  WriteFile(env.FileName, huge);
  EXPECT_THROW(env.Save({"new"}, {"new"}), EIniFileError);
  EXPECT_EQ(ReadFile(env.FileName), huge);
}
}  // namespace
}  // namespace rv
