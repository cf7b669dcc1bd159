/*
 * Tests how a settings file is checked and how the server's information options answer, using
 * files written to temporary directories and the shipped sample. CheckSettingsFile returns a list
 * of problem texts, empty for a usable file, and several tests load the same file through
 * TRingvaneEnviron to compare the check with a real start. The option tests go through RunOption,
 * which captures status, standard output and standard error, and compare them with a table of
 * cases.
 */
#include "server/ServerCommandLine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/RingvaneEnv.h"
#include "common/Version.h"
#include "support/TempDir.h"

namespace rv {
namespace {

// Only the keys whose absence the server refuses; everything else takes its default.
const char kMinimal[] =
    "[Settings]\r\nlogDirName=\r\nlogLevel=2\r\nlogFileForcedWrites=false\r\n"
    "[NumberDisplayAdaptors]\r\nconnRetryInterval=60\r\n"
    "[Dispatch.TCP]\r\nenabled=false\r\n"
    "[Dispatch.Multicast]\r\nenabled=false\r\n";

TEST(CheckSettingsFile, TheShippedSampleAndAMinimalFileAreUsable) {
  EXPECT_EQ(CheckSettingsFile(RV_DATA_DIR "/vanesrv.ini.sample"), std::vector<std::string>{});

  test::TTempDir dir;
  test::WriteFile(dir.File("vanesrv.ini"), kMinimal);
  EXPECT_EQ(CheckSettingsFile(dir.File("vanesrv.ini")), std::vector<std::string>{});
  // What that minimal file gives a start: the defaults of everything it leaves out.
  TRingvaneEnviron env(dir.Path());
  env.Load();
  EXPECT_EQ(env.Adaptors.AdaptorCount, -1);
  EXPECT_EQ(env.Tcp.BindPort, 9876);
  EXPECT_EQ(env.Tcp.MaxClients, 10);
  EXPECT_EQ(env.Multicast.MCastAddr, "226.0.0.1");
  EXPECT_EQ(env.Multicast.Ttl, 1);
  EXPECT_FALSE(env.Mqtt.Enabled);
}

// The sample's commented adapter entries, switched on as a user would (the ";" taken off), are
// read as entries of every kind, each with its keys.
TEST(CheckSettingsFile, TheSamplesAdapterEntriesShowEveryKind) {
  std::FILE* in = std::fopen(RV_DATA_DIR "/vanesrv.ini.sample", "r");
  ASSERT_NE(in, nullptr);
  std::string text;
  int entries = 0;
  bool inEntry = false;
  char line[512];
  // A line longer than the buffer would arrive in pieces, and each later piece would be judged
  // here as a line of its own.
  while (std::fgets(line, sizeof line, in) != nullptr) {
    std::string l = line;
    // The dot matters: it tells a numbered entry such as ";[NumberDisplayAdaptor.0]" from the
    // plural section that holds adaptorCount.
    if (l.rfind(";[NumberDisplayAdaptor.", 0) == 0) {
      inEntry = true;
      // An entry lasts while its lines start with ";" and contain "=". A blank line, an active
      // line or a plain remark ends it, so remarks after an entry stay commented out.
      ++entries;
    } else if (inEntry && (l.size() < 2 || l[0] != ';' || l.find('=') == std::string::npos)) {
      inEntry = false;
    }
    // Within an entry only the leading ";" goes, the header's included. The adaptorCount line gets
    // a placeholder because the number of entries is known only once the whole file has been read.
    if (inEntry)
      l.erase(0, 1);
    else if (l.rfind("adaptorCount=", 0) == 0)
      l = "adaptorCount=@\n";
    text += l;
  }
  std::fclose(in);
  // Replaces the first "@" of the text, so none may stand in the sample before the adaptorCount
  // line. Without that line find gives npos and replace throws, which fails the test.
  text.replace(text.find('@'), 1, std::to_string(entries));
  test::TTempDir dir;
  test::WriteFile(dir.File("vanesrv.ini"), text);
  EXPECT_EQ(CheckSettingsFile(dir.File("vanesrv.ini")), std::vector<std::string>{});
  TRingvaneEnviron env(dir.Path());
  env.Load();
  std::vector<std::string> kinds;
  for (int i = 0; i < env.Adaptors.Count(); ++i) {
    const TNDAdaptor& a = env.Adaptors.Item(i);
    const size_t colon = a.CommPortName.find(':');
    // Cut at the first colon, so a host and port behind the prefix don't matter: "AMI:host:1"
    // gives "AMI". Letter case is kept, so the expected kinds must be spelled as in the sample.
    kinds.push_back(colon == std::string::npos ? "serial" : a.CommPortName.substr(0, colon));
    if (kinds.back() == "AMI") {
      EXPECT_FALSE(a.AmiUser.empty());
      EXPECT_FALSE(a.AmiSecret.empty());
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"serial", "MODEM", "FRITZ", "AMI"}));
}

TEST(CheckSettingsFile, NamesEveryProblemInTheOrderOfAStartTheFirstBeingTheStartsOwn) {
  test::TTempDir dir;
  const std::string file = dir.File("vanesrv.ini");
  // Three bad values in three sections, and a bad key of a disabled section, which a start
  // ignores too.
  test::WriteFile(file,
                  "[Settings]\r\nlogDirName=\r\nlogLevel=7\r\nlogFileForcedWrites=false\r\n"
                  "[NumberDisplayAdaptors]\r\nconnRetryInterval=60\r\n"
                  "[Dispatch.TCP]\r\nenabled=true\r\nbacklog=10\r\nbindAddr=\r\nbindPort=0\r\n"
                  "keepAliveTimeout=90\r\nmaxClients=10\r\nclientFilter=\r\nadminFilter=\r\n"
                  "[Dispatch.Multicast]\r\nenabled=false\r\nttl=900\r\n"
                  "[Dispatch.MQTT]\r\nenabled=yes\r\n");
  // logLevel=7, bindPort=0 and enabled=yes give one text each, in the order of their sections;
  // ttl=900 gives none.
  const std::vector<std::string> expected = {
      ErrorText("Settings", "logLevel"),
      ErrorText("Dispatch.TCP", "bindPort"),
      ErrorText("Dispatch.MQTT", "enabled"),
  };
  EXPECT_EQ(CheckSettingsFile(file), expected);

  TRingvaneEnviron env(dir.Path());
  try {
    env.Load();
    // Reached only if Load returns; without it the test would pass even when a start took the
    // file.
    ADD_FAILURE() << "a start accepted the file";
  } catch (const ERVEnvironError& e) {
    // Load stops at its first problem by throwing, while the check goes on and collects the rest,
    // so only the front of the list can be compared.
    EXPECT_EQ(e.what(), expected.front());
  }
}

TEST(CheckSettingsFile, WebPageSettingsThatAStartRefusesAreProblems) {
  // Each value alone is good; together a start of the web page refuses them.
  const struct {
    const char* Http;
    const char* Problem;  // "" when usable
  } cases[] = {
      {"bindAddr=127.0.0.1\r\ncertFile=cert.pem\r\n",
       "(HTTP) certFile と keyFile は両方とも指定してください。"},
      {"bindAddr=127.0.0.1\r\nkeyFile=key.pem\r\n",
       "(HTTP) certFile と keyFile は両方とも指定してください。"},
      {"bindAddr=0.0.0.0\r\n",
       "(HTTP) ループバック以外のアドレス 0.0.0.0 では TLS (certFile と keyFile) "
       "なしに起動しません "
       "(Basic 認証の資格情報を平文で送らせないため)。"},
      {"bindAddr=127.0.0.1\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Http);
    test::TTempDir dir;
    const std::string file = dir.File("vanesrv.ini");
    // The HTTP section comes last so that the keys of each case, appended behind it, belong to it.
    test::WriteFile(file, std::string("[Settings]\r\nlogDirName=\r\nlogLevel=3\r\n"
                                      "logFileForcedWrites=false\r\n"
                                      "[NumberDisplayAdaptors]\r\nconnRetryInterval=60\r\n"
                                      "[Dispatch.TCP]\r\nenabled=false\r\n"
                                      "[Dispatch.Multicast]\r\nenabled=false\r\n"
                                      "[Dispatch.HTTP]\r\nenabled=true\r\n") +
                              c.Http);
    const std::vector<std::string> problems = CheckSettingsFile(file);
    if (*c.Problem == '\0') {
      EXPECT_EQ(problems, std::vector<std::string>{});
    } else {
      // Compares the whole list, so a second problem reported beside the expected one fails too.
      EXPECT_EQ(problems, std::vector<std::string>{c.Problem});
    }
  }
}

TEST(CheckSettingsFile, AFileThatIsNotThereIsTheOneProblem) {
  test::TTempDir dir;
  EXPECT_EQ(CheckSettingsFile(dir.File("none.ini")),
            std::vector<std::string>{dir.File("none.ini") + " ファイルが存在しません。"});
}

// What the options print and return, through files standing for the terminal.
struct TOptionRun {
  // Empty when the arguments hold no information option and the program should carry on; otherwise
  // the exit status.
  std::optional<int> Status;
  std::string Out;
  std::string Err;
};

TOptionRun RunOption(const std::vector<std::string>& args) {
  test::TTempDir dir;
  std::FILE* out = std::fopen(dir.File("out").c_str(), "w+");
  std::FILE* err = std::fopen(dir.File("err").c_str(), "w+");
  TOptionRun run;
  run.Status = RunServerInfoOption({"vanesvc", "Usage: vanesvc\n"}, args, out, err);
  // Both files are closed before they are read back, since buffered output may reach them only
  // then.
  std::fclose(out);
  std::fclose(err);
  run.Out = test::ReadFile(dir.File("out"));
  run.Err = test::ReadFile(dir.File("err"));
  return run;
}

TEST(RunServerInfoOption, AnswersItsOptionsAndLeavesEverythingElseToTheProgram) {
  test::TTempDir dir;
  const std::string bad = dir.File("bad.ini");
  // kMinimal ends with a line break, so the added section starts on its own line. The value 1 is
  // refused for enabled, which makes this the file's one problem.
  test::WriteFile(bad, std::string(kMinimal) + "[Dispatch.MQTT]\r\nenabled=1\r\n");
  const std::string sample = RV_DATA_DIR "/vanesrv.ini.sample";

  // Status is 0 for an answered request, 1 for a file with problems, 2 for a missing file name and
  // empty for arguments left to the program.
  struct TCase {
    const char* Name;
    std::vector<std::string> Args;
    std::optional<int> Status;
    std::string Out;  // the start of standard output
    std::string Err;  // the start of standard error
  } cases[] = {
      {"help", {"--help"}, 0, "Usage: vanesvc\n", ""},
      {"help among switches", {"/install", "-h"}, 0, "Usage: vanesvc\n", ""},
      {"version", {"--version"}, 0, "vanesvc " + std::string(RingvaneVersion()) + "\n", ""},
      {"check a good file", {"--check-config", sample}, 0, "vanesvc: " + sample, ""},
      {"check, file after =", {"--check-config=" + sample}, 0, "vanesvc: " + sample, ""},
      {"check a bad file", {"--check-config", bad}, 1, "", ErrorText("Dispatch.MQTT", "enabled")},
      {"check= without a file", {"--check-config="}, 2, "", "vanesvc: "},
      {"the service's switches", {"/install", "/silent"}, std::nullopt, "", ""},
      {"nothing", {}, std::nullopt, "", ""},
  };
  for (const TCase& c : cases) {
    const TOptionRun run = RunOption(c.Args);
    EXPECT_EQ(run.Status, c.Status) << c.Name;
    // Only the start is compared, so "vanesvc: " and the path may be followed by any wording.
    // Output shorter than the expected start still fails.
    EXPECT_EQ(run.Out.substr(0, c.Out.size()), c.Out) << c.Name << ": " << run.Out;
    EXPECT_EQ(run.Err.substr(0, c.Err.size()), c.Err) << c.Name << ": " << run.Err;
    // An empty start matches any output, so a stream expected to stay silent needs this check of
    // its own.
    if (c.Out.empty()) {
      EXPECT_EQ(run.Out, "") << c.Name;
    }
    if (c.Err.empty()) {
      EXPECT_EQ(run.Err, "") << c.Name;
    }
  }
}

}  // namespace
}  // namespace rv
