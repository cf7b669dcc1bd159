#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/WSock.h"
#include "support/Exports.h"
#include "support/TempDir.h"
#include "support/TestProcess.h"
#include "support/Wait.h"

namespace {

namespace fs = std::filesystem;

// A temporary program directory holding a copy of the probe and, when given, a vanesrv.ini.
class TProgramDir {
 public:
  TProgramDir() { fs::copy_file(FILTER_PROBE_PATH, Dir / "filter_probe"); }
  void WriteIni(const std::string& text) { rv::test::WriteFile(Tmp.File("vanesrv.ini"), text); }

  // Runs the probe; the answers, one per client address. Empty when the probe failed;
  // `status` is its exit code, `errors` what it wrote on standard error.
  std::vector<int> Ask(const std::string& func, const std::string& serverAddr,
                       const std::vector<std::string>& clients, bool netns = false,
                       int* status = nullptr, std::string* errors = nullptr) {
    std::vector<std::string> args = {(Dir / "filter_probe").string()};
    if (!HostsFile.empty())
      args.insert(args.end(), {"--hosts", HostsFile});
    else if (netns)
      args.push_back("--netns");
    args.insert(args.end(), {VANEFILT_PATH, func, serverAddr});
    args.insert(args.end(), clients.begin(), clients.end());
    rv::test::TProcessSetup setup;
    setup.Argv = args;
    setup.Environment = rv::test::CurrentEnvironment();
    const rv::test::TRun run = rv::test::RunToEnd(setup, rv::test::kWaitMs);
    if (errors)
      *errors = run.Err;
    if (status)
      *status = run.Status;
    const int code = run.Status;
    const std::string& text = run.Out;
    std::vector<int> answers;
    if (code != 0)
      return answers;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      answers.push_back(std::stoi(text.substr(pos, nl - pos)));
      pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    return answers;
  }

  // When set, the probe runs where this file is /etc/hosts (and without a network).
  std::string HostsFile;
  rv::test::TTempDir Tmp{"rv-filter"};
  fs::path Dir = Tmp.Path();
};

constexpr int kYes = -1;
constexpr int kNo = 0;

TEST(FilterLibrary, ExportsExactlyTheFiveFunctions) {
  EXPECT_EQ(rv::test::ExportedNames(VANEFILT_PATH),
            (std::set<std::string>{"server", "localhost", "local", "allow", "deny"}));
}

TEST(FilterLibrary, AddressFilters) {
  // The machine's own address other than loopback, if it has one.
  std::string lan;
  for (const auto& a : rv::LocalAddressList())
    if (a != "127.0.0.1")
      lan = a;
  TProgramDir dir;
  struct TCase {
    const char* Func;
    const char* Server;
    std::string Client;
    int Expected;
  };
  std::vector<TCase> cases = {
      {"server", "127.0.0.1", "127.0.0.1", kYes},   {"server", "127.0.0.1", "127.0.0.2", kNo},
      {"server", "127.0.0.1", "127.000.0.1", kNo},  // equality is textual
      {"localhost", "10.9.9.9", "127.0.0.1", kYes}, {"localhost", "127.0.0.1", "127.0.0.2", kNo},
      {"local", "127.0.0.1", "127.0.0.1", kYes},    {"local", "127.0.0.1", "192.0.2.55", kNo},
  };
  if (!lan.empty()) {
    cases.push_back({"localhost", "127.0.0.1", lan, kNo});
    cases.push_back({"local", "127.0.0.1", lan, kYes});
  }
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.Func) + " " + tc.Client);
    EXPECT_EQ(dir.Ask(tc.Func, tc.Server, {tc.Client}), std::vector<int>{tc.Expected});
  }
}

TEST(FilterLibrary, ListsThatCannotBeReadAdmitNobody) {
  // No file, a directory in its place, a file past the size limit: neither list admits anyone
  // (a deny list taken for empty would let the denied hosts in), and the reason is said once.
  const struct {
    const char* Name;
    std::function<void(TProgramDir&)> Make;
  } rows[] = {
      {"no settings file", [](TProgramDir&) {}},
      {"a directory", [](TProgramDir& d) { fs::create_directory(d.Dir / "vanesrv.ini"); }},
      {"too large",
       [](TProgramDir& d) {
         d.WriteIni("[hosts.deny]\r\n127.0.0.9=\r\n");
         fs::resize_file(d.Dir / "vanesrv.ini", 9u << 20);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    TProgramDir dir;
    row.Make(dir);
    for (const char* func : {"allow", "deny"}) {
      std::string errors;
      EXPECT_EQ(dir.Ask(func, "127.0.0.1", {"127.0.0.1", "127.0.0.2"}, false, nullptr, &errors),
                (std::vector<int>{kNo, kNo}))
          << func;
      EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
      EXPECT_NE(errors.find("vanesrv.ini を読み込めません。"), std::string::npos) << errors;
    }
  }
}

TEST(FilterLibrary, HostListsAreReadOnEveryCall) {
  TProgramDir dir;
  // A file with other sections only: allow admits nobody, deny admits everybody.
  dir.WriteIni("[Settings]\r\nlogLevel=2\r\n");
  EXPECT_EQ(dir.Ask("allow", "127.0.0.1", {"127.0.0.1"}), std::vector<int>{kNo});
  EXPECT_EQ(dir.Ask("deny", "127.0.0.1", {"127.0.0.1"}), std::vector<int>{kYes});
  // Entries added while "the server runs" count from the next call; a host name from the hosts
  // file stands for its address; 127.1 stays as written and matches no dotted client address.
  dir.WriteIni(
      "[hosts.allow]\r\nlocalhost=\r\n127.1=\r\n10.1.1.1=\r\n"
      "[hosts.deny]\r\n127.0.0.3=\r\n127.1=\r\n");
  EXPECT_EQ(dir.Ask("allow", "127.0.0.1", {"127.0.0.1", "10.1.1.1", "127.0.0.2", "127.1"}),
            (std::vector<int>{kYes, kYes, kNo, kYes}));
  EXPECT_EQ(dir.Ask("deny", "127.0.0.1", {"127.0.0.1", "127.0.0.3", "127.0.0.4"}),
            (std::vector<int>{kYes, kNo, kYes}));
}

TEST(FilterLibrary, NameWithoutAddressAdmitsNobodyAndDeniesEverybody) {
  TProgramDir dir;
  dir.WriteIni(
      "[hosts.allow]\r\nno-such-host.invalid=\r\n127.0.0.2=\r\n"
      "[hosts.deny]\r\nno-such-host.invalid=\r\n");
  int status = 0;
  // In a network namespace of its own, the probe's name lookup cannot leave the machine.
  std::vector<int> answers = dir.Ask(
      "allow", "127.0.0.1", {"127.0.0.1", "127.0.0.2", "no-such-host.invalid"}, true, &status);
  if (status == 77)
    GTEST_SKIP() << "no network namespace available";
  EXPECT_EQ(answers, (std::vector<int>{kNo, kYes, kNo}));
  // The name could be any client: the deny list refuses all of them, and says why once.
  std::string errors;
  EXPECT_EQ(dir.Ask("deny", "127.0.0.1", {"127.0.0.1", "10.0.0.1"}, true, nullptr, &errors),
            (std::vector<int>{kNo, kNo}));
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  EXPECT_NE(errors.find("[hosts.deny] の no-such-host.invalid をアドレスにできません"),
            std::string::npos)
      << errors;
}

TEST(FilterLibrary, ANameStandsForAllItsAddresses) {
  TProgramDir dir;
  dir.HostsFile = dir.Tmp.File("hosts");
  rv::test::WriteFile(dir.HostsFile,
                      "127.0.0.5 badhost.example\n127.0.0.6 badhost.example\n"
                      "fd00::6 badhost.example\n");
  dir.WriteIni("[hosts.allow]\r\nbadhost.example=\r\n[hosts.deny]\r\nbadhost.example=\r\n");
  const std::vector<std::string> clients = {"127.0.0.5", "127.0.0.6", "fd00::6", "127.0.0.7"};
  int status = 0;
  std::vector<int> denied = dir.Ask("deny", "127.0.0.1", clients, false, &status);
  if (status == 77)
    GTEST_SKIP() << "no mount and network namespace available";
  EXPECT_EQ(denied, (std::vector<int>{kNo, kNo, kNo, kYes}));
  EXPECT_EQ(dir.Ask("allow", "127.0.0.1", clients), (std::vector<int>{kYes, kYes, kYes, kNo}));
}

TEST(FilterLibrary, LongListIsReadToItsLastHost) {
  // 2,000 addresses (about 20 KB of names) and then 127.0.0.1: every one of them is listed.
  std::string ini = "[hosts.deny]\r\n";
  for (int i = 0; i < 2000; ++i)
    ini += "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "=\r\n";
  ini += "127.0.0.1=\r\n";
  TProgramDir dir;
  dir.WriteIni(ini);
  EXPECT_EQ(dir.Ask("deny", "127.0.0.1", {"127.0.0.1", "10.0.0.1", "10.0.7.250", "10.0.8.1"}),
            (std::vector<int>{kNo, kNo, kNo, kYes}));
}

TEST(FilterLibrary, LongListIsSearchedSortedWithTheSameAnswers) {
  // 100 entries are searched in file order, 101 after sorting; both must agree.
  std::vector<std::string> probes = {"10.0.0.1",  "10.0.0.50", "10.0.0.100", "10.0.0.101",
                                     "127.0.0.1", "10.0.0.7",  "10.0.1.1"};
  for (int count : {100, 101}) {
    SCOPED_TRACE(count);
    std::string ini = "[hosts.allow]\r\n";
    // Written in descending order so that file order and sorted order differ; one host name.
    for (int i = count; i >= 2; --i)
      ini += "10.0.0." + std::to_string(i) + "=\r\n";
    ini += "LocalHost=\r\n";
    TProgramDir dir;
    dir.WriteIni(ini);
    std::vector<int> expected;
    for (const auto& p : probes) {
      bool listed = p == "127.0.0.1";
      for (int i = 2; i <= count; ++i)
        if (p == "10.0.0." + std::to_string(i))
          listed = true;
      expected.push_back(listed ? kYes : kNo);
    }
    EXPECT_EQ(dir.Ask("allow", "127.0.0.1", probes), expected);
  }
}

}  // namespace
