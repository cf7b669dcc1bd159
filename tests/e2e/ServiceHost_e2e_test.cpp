// The service host's switches: the unit file (written into a directory of the test's own, never
// the machine's) and start/stop on a machine without a service manager on its bus.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "support/E2eSupport.h"
#include "support/Wait.h"

namespace rv::e2e {
namespace {

using test::kWaitMs;

class ServiceHostE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.AddProgram("vanesvc");
    unitDir_ = dir_.Path() + "units";
    std::filesystem::create_directory(unitDir_);
  }

  // Runs vanesvc with the switches to its end; its exit status.
  int Run(const std::vector<std::string>& args) {
    child_ = std::make_unique<TChild>(
        dir_.Path() + "vanesvc", args, dir_.Path() + "run",
        std::map<std::string, std::string>{{"RINGVANE_TEST_UNIT_DIR", unitDir_}});
    auto status = child_->WaitExit(kWaitMs);
    return status ? *status : -1;
  }
  std::string UnitPath() const { return unitDir_ + "/RingvaneService.service"; }

  TProgramDir dir_;
  std::string unitDir_;
  std::unique_ptr<TChild> child_;
};

TEST_F(ServiceHostE2e, InstallWritesTheUnitAndUninstallRemovesIt) {
  for (const char* install : {"/install", "-INSTALL", "/Install"}) {
    ASSERT_EQ(Run({install, "/silent"}), 0) << install << child_->Stderr();
    const std::string unit = ReadFile(UnitPath());
    EXPECT_NE(unit.find("Description=Quillmoor Ringvane Server\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("ExecStart=\"" + dir_.Path() + "vanesvc\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nLimitNOFILE=65536\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nUser=ringvane\n"), std::string::npos) << unit;
    EXPECT_EQ(unit.find("@VANESVC_PATH@"), std::string::npos) << unit;
    EXPECT_EQ(child_->Stdout(), "");  // silent
  }
  // From a directory that others may write (a clone in a home, say) it installs, and says why
  // that is unsafe.
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0777), 0);
  ASSERT_EQ(Run({"/install"}), 0) << child_->Stderr();
  EXPECT_NE(child_->Stderr().find(dir_.Path() + " may be written by others"), std::string::npos)
      << child_->Stderr();
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0700), 0);
  ASSERT_EQ(Run({"-uninstall"}), 0) << child_->Stderr();
  EXPECT_FALSE(std::filesystem::exists(UnitPath()));
  EXPECT_NE(Run({"/UNINSTALL"}), 0);  // nothing left to remove
  EXPECT_NE(child_->Stderr(), "");
}

// The information options answer and end at once: no settings file is read, nothing is
// logged, no server starts (the tray host also needs no display for them).
TEST_F(ServiceHostE2e, HelpVersionAndCheckConfigAnswerWithoutServing) {
  std::vector<std::string> programs = {"vanesvc"};
  if (std::filesystem::exists(std::string(RV_BIN_DIR) + "/vanesrv")) {
    dir_.AddProgram("vanesrv");
    programs.push_back("vanesrv");
  }
  for (const std::string& program : programs) {
    for (const char* option : {"--help", "--version", "--check-config"}) {
      const TRun run = RunToEnd(dir_.Path() + program, {option}, dir_.Path() + "info", kWaitMs,
                                {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
      const std::string what = program + " " + option;
      if (std::string(option) == "--check-config") {
        // No vanesrv.ini beside it: the one problem, and the status that says so.
        EXPECT_EQ(run.Status, 1) << what << run.Err;
        EXPECT_NE(run.Err.find(dir_.Path() + "vanesrv.ini ファイルが存在しません。\n"),
                  std::string::npos)
            << what << run.Err;
      } else {
        EXPECT_EQ(run.Status, 0) << what << run.Err;
        EXPECT_EQ(
            run.Out.rfind(std::string(option) == "--help" ? "Usage: " + program : program + " ", 0),
            0u)
            << what << run.Out;
      }
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() + TodayLogName()));
}

// The manager's own judges of a unit: it loads without a complaint, and its sandbox rates as
// exposed no more than 2.0 of 10.
TEST_F(ServiceHostE2e, TheInstalledUnitVerifiesAndIsSandboxed) {
  const std::string analyze = "/usr/bin/systemd-analyze";
  if (::access(analyze.c_str(), X_OK) != 0)
    GTEST_SKIP() << "systemd-analyze is not installed (package systemd): the unit is not judged";
  ASSERT_EQ(Run({"/install", "/silent"}), 0) << child_->Stderr();

  // The documentation it names is installed with the package, not here.
  const TRun verify =
      RunToEnd(analyze, {"verify", "--man=no", UnitPath()}, dir_.Path() + "verify", kWaitMs);
  EXPECT_EQ(verify.Status, 0) << verify.Out << verify.Err;
  EXPECT_EQ(verify.Err, "");

  const TRun security = RunToEnd(analyze, {"security", "--offline=yes", UnitPath()},
                                 dir_.Path() + "security", kWaitMs);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(security.Out, m,
                                std::regex("Overall exposure level for [^:]+: "
                                           "([0-9]+\\.[0-9])")))
      << security.Out << security.Err;
  EXPECT_LE(std::strtod(m[1].str().c_str(), nullptr), 2.0) << security.Out;
}

TEST_F(ServiceHostE2e, StartAndStopWithoutAServiceManagerReportTheManagerError) {
  struct TCase {
    std::vector<std::string> Args;
    std::string Stderr;
  } cases[] = {
      {{"/start"}, "OpenSCManager エラー\n"},
      {{"-STOP"}, "OpenSCManager エラー\n"},
      {{"/start", "/silent"}, ""},
      {{"-Silent", "/stop"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_NE(Run(c.Args), 0) << c.Args[0];
    EXPECT_EQ(child_->Stderr(), c.Stderr) << c.Args[0];
    EXPECT_EQ(child_->Stdout(), "") << c.Args[0];
  }
  // Neither switch serves: no settings file is needed, nothing was logged.
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() + TodayLogName()));
}

}  // namespace
}  // namespace rv::e2e
