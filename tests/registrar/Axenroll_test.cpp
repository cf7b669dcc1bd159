// axenroll run as a program, without a display (its texts then go to the standard streams):
// the command line cases, the texts and the exit statuses (0 success, 1 failure, 2 bad command
// line), against vanecom.so and two libraries of the test's own.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "registrar/Registrar.h"
#include "support/TempDir.h"
#include "support/TestProcess.h"
#include "support/Wait.h"

namespace {

namespace fs = std::filesystem;

std::string Usage(const std::string& message) {
  return message +
         "\r\n\r\nusage: axenroll [/u] [/s] dllname\r\n/u - \t登録を解除します。\r\n"
         "/s - \tダイアログを表示しません。\r\n";
}

using rv::test::TRun;

class Axenroll : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"axenroll", "vanecom.so", "libvaneauto.so"})
      fs::copy_file(std::string(RV_BIN_DIR) + "/" + name, dir + name);
    fs::copy_file(RV_TEST_LIBS_DIR "/noexport.so", dir + "noexport.so");
    fs::copy_file(RV_TEST_LIBS_DIR "/failing.so", dir + "failing.so");
  }

  // Runs axenroll in the test directory (or in `cwd`, with the test directory as the library
  // path) with no display and the test's own store.
  TRun Run(const std::vector<std::string>& args, const std::string& cwd = {}) {
    rv::test::TProcessSetup setup;
    setup.Argv.push_back(dir + "axenroll");
    setup.Argv.insert(setup.Argv.end(), args.begin(), args.end());
    setup.Environment = rv::test::CurrentEnvironment();
    if (!cwd.empty())
      setup.Environment["LD_LIBRARY_PATH"] = dir;
    setup.Environment.erase("DISPLAY");
    setup.Environment.erase("WAYLAND_DISPLAY");
    setup.Environment["RINGVANE_AUTOMATION_STORE"] = dir + "store";
    setup.WorkDir = cwd.empty() ? dir : cwd;
    return rv::test::RunToEnd(setup, rv::test::kWaitMs);
  }

  bool Registered() {
    return rv::test::ReadFile(dir + "store").find("NumberReceiver.TcpReceiver/CLSID") !=
           std::string::npos;
  }

  rv::test::TTempDir tmp_{"ringvane-axenroll"};
  std::string dir = tmp_.Path();
};

struct TCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out, err;
};

TEST_F(Axenroll, CommandLineCases) {
  const TCase cases[] = {
      {"silent alone still asks for a name",
       {"/s"},
       2,
       "",
       Usage("DLL ファイル名を指定して下さい。")},
      {"nothing at all", {}, 2, "", Usage("DLL ファイル名を指定して下さい。")},
      {"unknown option after the name, silent after it",
       {"vanecom.so", "/x", "/s"},
       2,
       "",
       Usage("使用できないオプションです: /x")},
      {"unknown option after silent", {"/s", "vanecom.so", "-x"}, 2, "", ""},
      {"unknown option stops before the name",
       {"/q", "vanecom.so"},
       2,
       "",
       Usage("使用できないオプションです: /q")},
      {"library that cannot be loaded", {"missing.so"}, 1, "", "missing.so をロードできません。\n"},
      {"library without the export",
       {"noexport.so"},
       1,
       "",
       "noexport.so に DllRegisterServer 関数が見つかりません。\n"},
      {"removal from a library without the export",
       {"/u", "noexport.so"},
       1,
       "",
       "noexport.so に DllUnregisterServer 関数が見つかりません。\n"},
      {"failing export",
       {"failing.so"},
       1,
       "",
       "failing.so の DllRegisterServer 関数呼び出しでエラーが返されました。\n"},
      {"failing removal",
       {"-u", "failing.so"},
       1,
       "",
       "failing.so の DllUnregisterServer 関数呼び出しでエラーが返されました。\n"},
      // The one outcome that differs from a silent run ending with 0 whatever happened: the
      // failure still shows in the exit status.
      {"failing export, silent", {"/s", "failing.so"}, 1, "", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TRun run = Run(c.args);
    EXPECT_EQ(run.Status, c.status);
    EXPECT_EQ(run.Out, c.out);
    EXPECT_EQ(run.Err, c.err);
  }
  EXPECT_FALSE(Registered());
}

TEST_F(Axenroll, RegistersAndRemovesWithOptionsInEitherCase) {
  TRun run = Run({"missing.so", "vanecom.so"});  // only the second name counts
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Out, "vanecom.so を登録しました。\n");
  EXPECT_EQ(run.Err, "");
  EXPECT_TRUE(Registered());
  // The library registers its own absolute path, not the name as typed.
  EXPECT_NE(rv::test::ReadFile(dir + "store")
                .find("\t\t" + fs::canonical(dir + "vanecom.so").string() + "\n"),
            std::string::npos);

  run = Run({"/U", "/S", "vanecom.so"});
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Out + run.Err, "");
  EXPECT_FALSE(Registered());

  run = Run({"-S", dir + "vanecom.so"});  // an absolute path is a name, not an option
  EXPECT_EQ(run.Status, 0);
  EXPECT_TRUE(Registered());
  run = Run({"-U", dir + "vanecom.so"});
  EXPECT_EQ(run.Out, dir + "vanecom.so の登録を解除しました。\n");
  EXPECT_FALSE(Registered());

  // A bare name not in the current directory: found by the loader's search, and registered
  // with the path it was found at.
  const std::string elsewhere = dir + "elsewhere";
  fs::create_directory(elsewhere);
  run = Run({"vanecom.so"}, elsewhere);
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, "vanecom.so を登録しました。\n");
  EXPECT_NE(rv::test::ReadFile(dir + "store")
                .find("\t\t" + fs::canonical(dir + "vanecom.so").string() + "\n"),
            std::string::npos);
}

TEST_F(Axenroll, AStoreThatIsAFifoFailsTheRegistrationAtOnceAndStays) {
  // Nobody ever writes to the FIFO: a reader that opened it as a file would wait for ever.
  ASSERT_EQ(mkfifo((dir + "store").c_str(), 0600), 0);
  for (const char* option : {"", "/u"}) {
    SCOPED_TRACE(option);
    std::vector<std::string> args{"vanecom.so"};
    if (*option != 0)
      args.insert(args.begin(), option);
    const TRun run = Run(args);
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err, std::string("vanecom.so の ") +
                           (*option != 0 ? "DllUnregisterServer" : "DllRegisterServer") +
                           " 関数呼び出しでエラーが返されました。\n");
    EXPECT_EQ(fs::symlink_status(dir + "store").type(), fs::file_type::fifo);
  }
}

TEST(RegistrarExport, TheLibraryIsUnloadedAgainWhateverHappened) {
  for (const char* name : {"noexport.so", "failing.so"}) {
    const std::string path = std::string(RV_TEST_LIBS_DIR) + "/" + name;
    EXPECT_FALSE(rv::CallRegistrationExport(path, false).empty()) << name;
    EXPECT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << name << " still loaded";
  }
}

TEST(RegistrarCommand, ReadsArgumentsInOrder) {
  rv::TRegistrarCommand cmd = rv::ParseRegistrarCommand({"/u", "a.so", "/S", "b.so", "/x", "c"});
  EXPECT_TRUE(cmd.Unregister);
  EXPECT_TRUE(cmd.Silent);
  EXPECT_EQ(cmd.LibraryName, "b.so");
  EXPECT_TRUE(cmd.HasBadOption);
  EXPECT_EQ(cmd.BadOption, "/x");
  EXPECT_EQ(rv::ParseRegistrarCommand({"/"}).BadOption, "/");
  EXPECT_EQ(rv::ParseRegistrarCommand({"/opt/x.so"}).LibraryName, "/opt/x.so");
}

}  // namespace
