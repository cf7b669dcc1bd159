#include "server/NumberDisplayAdaptorManager.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include "AlohaPC1Comm/AlohaPC1Comm.h"
#include "common/Logger.h"
#include "common/RingvaneEnv.h"
#include "server/AdaptorTestSupport.h"
#include "server/NDAAlohaPC1.h"
#include "server/NDAAsterisk.h"
#include "server/NDAFritzBox.h"
#include "server/NDAModem.h"
#include "server/NDAVirtual.h"
#include "simulator/SimHarness.h"
#include "support/E2eSupport.h"
#include "support/EmulatedAlohaPC1.h"
#include "support/EmulatedModem.h"
#include "support/FullBacklog.h"
#include "support/LoopbackPeer.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace rv {
namespace {

struct TLogLine {
  std::string Text;
  int Level;
  bool operator==(const TLogLine&) const = default;
};

// Collects the manager's log lines; any thread.
class TLogCapture {
 public:
  std::function<void(const std::string&, int)> Sink() {
    return [this](const std::string& m, int l) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back({m, l});
    };
  }
  std::vector<TLogLine> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  size_t Count(const std::string& text) {
    auto lines = Lines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const TLogLine& l) { return l.Text == text; }));
  }
  // Every line so far, one per line with its level (for a failure's message).
  std::string Text() {
    std::string text;
    for (const TLogLine& l : Lines())
      text += std::to_string(l.Level) + " " + l.Text + "\n";
    return text;
  }
  bool Has(const std::string& text, int level) {
    auto lines = Lines();
    return std::find(lines.begin(), lines.end(), TLogLine{text, level}) != lines.end();
  }

 private:
  std::mutex mutex_;
  std::vector<TLogLine> lines_;
};

// The [NumberDisplayAdaptors] section with these port names (kept alive for the test).
const TNDAdaptors& Settings(std::vector<std::string> ports, int32_t retrySeconds) {
  static std::vector<std::unique_ptr<TNDAdaptors>> kept;
  auto s = std::make_unique<TNDAdaptors>();
  s->AdaptorCount = static_cast<int32_t>(ports.size());
  s->ConnRetryInterval = retrySeconds;
  for (auto& p : ports) {
    s->AddPort(p);
  }
  kept.push_back(std::move(s));
  return *kept.back();
}

// Serial adapters run on one emulated AlohaPC1 that answers on whatever port is opened; a port
// counts as "answering" when the test's port list says so.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { TAlohaPC1Comm::SetDefaultDeviceFactory(device_->Factory()); }
  void TearDown() override {
    manager_.reset();
    TAlohaPC1Comm::SetDefaultDeviceFactory(nullptr);
  }
  TAdaptorManagerOptions Options(IClock* clock = nullptr) {
    TAdaptorManagerOptions o;
    o.Log = log_.Sink();
    o.Clock = clock;
    o.Discovery.ListPorts = [this](std::vector<std::string>& list) {
      list.insert(list.end(), answering_.begin(), answering_.end());
    };
    // A port held open (by this server or anybody) cannot be probed.
    o.Discovery.Probe = [this](const std::string&) { return !device_->IsOpen(); };
    return o;
  }

  std::shared_ptr<TEmulatedAlohaPC1> device_ = TEmulatedAlohaPC1::Create(SystemClock());
  std::vector<std::string> answering_;
  TLogCapture log_;
  test::TFakeClock fake_;  // outlives the manager (TearDown), unlike a clock of a test body
  std::unique_ptr<TNumberDisplayAdaptorManager> manager_;
};

TEST_F(ManagerTest, ZeroEntries) {
  manager_ = std::make_unique<TNumberDisplayAdaptorManager>(nullptr, Settings({}, 60), Options());
  EXPECT_EQ(manager_->Count(), 0);
  EXPECT_TRUE(manager_->TryOpenAll());
  EXPECT_FALSE(manager_->RetryThreadRunning());
  EXPECT_EQ(
      log_.Lines(),
      (std::vector<TLogLine>{{"ナンバーディスプレイアダプタ数が 0 になっています。", lvWarning}}));
}

TEST_F(ManagerTest, EntriesBecomeAdaptorsWithTheirStartUpLines) {
  test::TSimHarness sim;
  const std::string sim1 = sim.PortName();
  manager_ = std::make_unique<TNumberDisplayAdaptorManager>(
      nullptr, Settings({"demo:" + sim1, "ttyS4", "DEMO: 127.0.0.1:1", ""}, 0), Options());
  ASSERT_EQ(manager_->Count(), 4);
  EXPECT_NE(dynamic_cast<TNDAVirtual*>(manager_->GetAdaptor(0)), nullptr);
  EXPECT_NE(dynamic_cast<TNDAAlohaPC1*>(manager_->GetAdaptor(1)), nullptr);
  EXPECT_NE(dynamic_cast<TNDAVirtual*>(manager_->GetAdaptor(2)), nullptr);
  EXPECT_NE(dynamic_cast<TNDAAlohaPC1*>(manager_->GetAdaptor(3)), nullptr);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(manager_->GetAdaptor(i)->Index(), i);
  EXPECT_EQ(manager_->GetAdaptor(0)->GetPortName(), sim1);
  EXPECT_TRUE(manager_->GetAdaptor(0)->IsOpen());
  EXPECT_TRUE(manager_->GetAdaptor(1)->IsOpen());  // the emulated line answers any port
  EXPECT_FALSE(manager_->GetAdaptor(2)->IsOpen());
  EXPECT_FALSE(manager_->RetryThreadRunning());  // retrying is off

  auto lines = log_.Lines();
  std::vector<TLogLine> startUp(lines.begin(), lines.begin() + 4);
  EXPECT_EQ(startUp, (std::vector<TLogLine>{
                         {"Adaptors[0] = シミュレータ \"" + sim1 + "\"", lvTrace},
                         {"Adaptors[1] = \"ttyS4\"", lvTrace},
                         {"Adaptors[2] = シミュレータ \" 127.0.0.1:1\"", lvTrace},
                         {"Adaptors[3] = 自動検索", lvTrace},
                     }));
  EXPECT_TRUE(log_.Has("Adaptors[0] = \"" + sim1 + "\" をオープンしました。", lvTrace));
  EXPECT_TRUE(log_.Has("Adaptors[1] = \"ttyS4\" をオープンしました。", lvTrace));
  EXPECT_TRUE(log_.Has("Adaptors[2] = \" 127.0.0.1:1\" をオープンできません。", lvError));
  // The automatic entry finds no free port: the only line is held open.
  EXPECT_TRUE(log_.Has("ナンバーディスプレイアダプタに接続している通信ポートが見つかりません。",
                       lvWarning));
}

TEST_F(ManagerTest, NetworkSourcesComeFromTheirPrefixesAreNeverSearchedForAndOpenAgainAfterALoss) {
  test::TLoopbackPeer monitor;
  test::TTempDir dir;
  const std::string ini = dir.File("vanesrv.ini");
  test::WriteFile(ini, "");
  ASSERT_EQ(::chmod(ini.c_str(), 0644), 0);
  TNDAdaptors settings;
  settings.AdaptorCount = 3;
  settings.ConnRetryInterval = 60;
  settings.AddPort("fritz:127.0.0.1:" + std::to_string(monitor.Port()));
  // Nothing listens for the telephone system.
  const std::string pbx = "127.0.0.1:" + std::to_string(e2e::FreeTcpPort());
  settings.AddPort("AMI:" + pbx).AmiSecret = "pw";
  settings.AddPort("Ami:" + pbx);  // no secret: no warning
  TAdaptorManagerOptions options = Options(&fake_);
  options.SettingsFile = ini;
  answering_ = {"ttyS0"};  // a search would find this
  manager_ = std::make_unique<TNumberDisplayAdaptorManager>(nullptr, settings, options);
  ASSERT_EQ(manager_->Count(), 3);
  EXPECT_NE(dynamic_cast<TNDAFritzBox*>(manager_->GetAdaptor(0)), nullptr);
  EXPECT_NE(dynamic_cast<TNDAAsterisk*>(manager_->GetAdaptor(1)), nullptr);
  EXPECT_NE(dynamic_cast<TNDAAsterisk*>(manager_->GetAdaptor(2)), nullptr);
  EXPECT_EQ(manager_->GetAdaptor(1)->GetPortName(), pbx);
  EXPECT_TRUE(log_.Has(
      "Adaptors[0] = FRITZ!Box \"127.0.0.1:" + std::to_string(monitor.Port()) + "\"", lvTrace));
  EXPECT_TRUE(log_.Has("Adaptors[1] = Asterisk \"" + pbx + "\"", lvTrace));
  EXPECT_EQ(log_.Count("Adaptors[1]: 設定ファイル " + ini +
                       " は他のユーザーも読めます。パスワードを守るため、ファイルのモードを 0600 "
                       "にして下さい。"),
            1u);
  EXPECT_EQ(log_.Text().find("Adaptors[2]: 設定ファイル"), std::string::npos);
  EXPECT_EQ(log_.Count("自動ポート: [ttyS0]"), 0u);
  TNumberDisplayAdaptor* fritz = manager_->GetAdaptor(0);
  ASSERT_TRUE(monitor.WaitAccepted(1));
  EXPECT_TRUE(fritz->IsOpen());

  monitor.Drop();
  ASSERT_TRUE(test::WaitUntil([&] { return monitor.Accepted() == 2; })) << log_.Text();
  EXPECT_TRUE(test::WaitUntil([&] { return fritz->IsOpen(); }));
}

TEST_F(ManagerTest, AModemEntryIsAModemWithItsInitAndItsDeviceIsNeverSearched) {
  test::TTempDir dir;
  test::TEmulatedModem modem(dir.File("ttyACM0"));
  TNDAdaptors settings;
  settings.AdaptorCount = 2;
  settings.AddPort("modem: " + modem.Path()).ModemInit = "ATE0;AT+VCID=1";
  settings.AddPort("");
  // The system lists the modem's device, also under another name, as an answering port.
  answering_ = {modem.Path(), dir.Path() + "./ttyACM0"};
  manager_ = std::make_unique<TNumberDisplayAdaptorManager>(nullptr, settings, Options());
  auto* adaptor = dynamic_cast<TNDAModem*>(manager_->GetAdaptor(0));
  ASSERT_NE(adaptor, nullptr);
  EXPECT_EQ(adaptor->GetPortName(), modem.Path());
  EXPECT_TRUE(adaptor->IsOpen());
  EXPECT_EQ(modem.Received("ATE0"), 1);
  EXPECT_TRUE(modem.CallerIdOn());
  EXPECT_TRUE(log_.Has("Adaptors[0] = モデム \"" + modem.Path() + "\"", lvTrace));
  EXPECT_EQ(manager_->GetAdaptor(1)->GetPortName(), "");  // nothing found for the search
  // Closed, the modem still keeps its device out of the search.
  adaptor->Close();
  EXPECT_TRUE(manager_->FindFreePorts().empty());
}

TEST_F(ManagerTest, TwoAutomaticEntriesShareOneAnsweringPort) {
  answering_ = {"ttyUSB0"};
  manager_ =
      std::make_unique<TNumberDisplayAdaptorManager>(nullptr, Settings({"", ""}, 60), Options());
  EXPECT_EQ(manager_->GetAdaptor(0)->GetPortName(), "ttyUSB0");
  EXPECT_TRUE(manager_->GetAdaptor(0)->IsOpen());
  EXPECT_EQ(manager_->GetAdaptor(1)->GetPortName(), "");
  EXPECT_FALSE(manager_->GetAdaptor(1)->IsOpen());
  EXPECT_TRUE(log_.Has("自動ポート: [ttyUSB0]", lvTrace));
  EXPECT_TRUE(log_.Has("Adaptors[0] = \"ttyUSB0\" をオープンしました。", lvTrace));
  // The attempt failed; the retry thread keeps searching.
  EXPECT_TRUE(manager_->RetryThreadRunning());
  EXPECT_FALSE(manager_->TryOpenAll());
}

TEST_F(ManagerTest, AFixedEntryThatFailsFailsTheAttemptWhenTheAutomaticOnesOpen) {
  answering_ = {"ttyUSB0"};
  // Entry 0 cannot open (no port in its name); the automatic entry 1 opens on the free port.
  manager_ = std::make_unique<TNumberDisplayAdaptorManager>(
      nullptr, Settings({"DEMO:127.0.0.1", ""}, 60), Options());
  EXPECT_TRUE(log_.Has("Adaptors[0] = \"127.0.0.1\" をオープンできません。", lvError));
  EXPECT_TRUE(manager_->GetAdaptor(1)->IsOpen());
  EXPECT_FALSE(manager_->GetAdaptor(0)->IsOpen());
  // Entry 0 is still closed, so the retry thread must keep trying.
  EXPECT_TRUE(manager_->RetryThreadRunning());
}

TEST_F(ManagerTest, AReservedPortIsNotHandedToAnAutomaticEntry) {
  answering_ = {"ttyS0", "TTYS0", "ttyACM1", "ttyS10"};
  // The line is busy, so entry 0 cannot open its configured port.
  auto holder = device_->Connect();
  ASSERT_TRUE(holder->Open("elsewhere"));
  TAdaptorManagerOptions o = Options();
  o.Discovery.Probe = [](const std::string&) { return true; };
  manager_ = std::make_unique<TNumberDisplayAdaptorManager>(nullptr, Settings({"ttyS0", ""}, 0),
                                                            std::move(o));
  EXPECT_TRUE(log_.Has("Adaptors[0] = \"ttyS0\" をオープンできません。", lvError));
  // Sorted without regard to case, duplicates once, reserved ports left out.
  EXPECT_EQ(manager_->FindFreePorts(), (std::vector<std::string>{"ttyACM1", "ttyS10"}));
  EXPECT_EQ(log_.Count("自動ポート: [ttyS0]"), 0u);
  EXPECT_TRUE(log_.Has("自動ポート: [ttyACM1]", lvTrace));
  // The automatic entry could not open either, so it went back to searching.
  EXPECT_EQ(
      log_.Count(
          "Adaptors[1] = \"ttyACM1\" をオープンできません。(ttyACM1ポートをオープンできません。)"),
      1u);
  EXPECT_EQ(manager_->GetAdaptor(1)->GetPortName(), "");
  holder->Close();
}

TEST_F(ManagerTest, RetriesCountFromTheStartOfThePreviousAttempt) {
  test::TFakeClock clock;
  std::mutex mutex;
  std::vector<uint32_t> attempts;
  TAdaptorManagerOptions o = Options(&clock);
  // Each search takes 30 s of the clock and finds nothing.
  o.Discovery.ListPorts = [&](std::vector<std::string>&) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      attempts.push_back(clock.TickCount());
    }
    clock.Advance(30000);
  };
  manager_ = std::make_unique<TNumberDisplayAdaptorManager>(nullptr, Settings({""}, 60), o);
  EXPECT_TRUE(manager_->RetryThreadRunning());
  test::WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return attempts.size() >= 4;
  });
  manager_.reset();
  ASSERT_GE(attempts.size(), 4u);
  EXPECT_EQ(attempts[1] - attempts[0], 90000u);  // the thread's first wait starts after start-up
  EXPECT_EQ(attempts[2] - attempts[1], 60000u);
  EXPECT_EQ(attempts[3] - attempts[2], 60000u);
  EXPECT_GE(log_.Count("ナンバーディスプレイアダプタのオープンをリトライします。"), 3u);
  EXPECT_GE(log_.Count("リトライ処理終了"), 2u);
}

TEST_F(ManagerTest, RetryEndsWhenAllAreOpen) {
  test::TFakeClock clock;
  TAdaptorManagerOptions o = Options(&clock);
  std::atomic<int> searches{0};
  o.Discovery.ListPorts = [&](std::vector<std::string>& list) {
    if (++searches >= 3)
      list.push_back("ttyS1");
  };
  manager_ = std::make_unique<TNumberDisplayAdaptorManager>(nullptr, Settings({""}, 60), o);
  EXPECT_TRUE(test::WaitUntil([&] { return !manager_->RetryThreadRunning(); }));
  EXPECT_TRUE(manager_->GetAdaptor(0)->IsOpen());
  EXPECT_EQ(log_.Count("リトライ完了"), 1u);
  EXPECT_EQ(searches.load(), 3);
}

TEST_F(ManagerTest, StoppingDuringTheRetryWait) {
  // The real clock and an hour between attempts: only the stop can end the wait.
  manager_ =
      std::make_unique<TNumberDisplayAdaptorManager>(nullptr, Settings({""}, 3600), Options());
  EXPECT_TRUE(manager_->RetryThreadRunning());
  manager_.reset();
  EXPECT_EQ(log_.Count("ナンバーディスプレイアダプタのオープンをリトライします。"), 0u);
}

// --- adapters whose connection or device goes away ---

// The simulator started again on `port`: the port is free once the adapter has let go of
// its end of the old connection, shortly after it has reported the loss.
std::unique_ptr<test::TSimHarness> RestartedSimulator(int port) {
  std::unique_ptr<test::TSimHarness> sim;
  test::WaitUntil([&] {
    try {
      sim = std::make_unique<test::TSimHarness>("127.0.0.1", port);
    } catch (const EWSockError&) {
    }
    return sim != nullptr;
  });
  return sim;
}

TEST_F(ManagerTest, ASimulatorThatRestartsIsOpenedAgainAndAnswers) {
  // A port of its own, so the simulator's connections can leave it to a new start. Not one the
  // kernel hands out: while no simulator listens, another test running beside this one could be
  // given it for a listener or a connection of its own, and the adapter would open that.
  const int port = e2e::FreeTcpPort();
  auto sim = std::make_unique<test::TSimHarness>("127.0.0.1", port);
  const std::string name = sim->PortName();
  manager_ = std::make_unique<TNumberDisplayAdaptorManager>(nullptr, Settings({"DEMO:" + name}, 60),
                                                            Options(&fake_));
  TNumberDisplayAdaptor* a = manager_->GetAdaptor(0);
  ASSERT_TRUE(a->IsOpen());
  EXPECT_FALSE(manager_->RetryThreadRunning());

  sim.reset();  // the simulator ends: its connection is closed
  const std::string lost = "Adaptors[0] = \"" + name + "\" が切断されました。";
  ASSERT_TRUE(test::WaitUntil([&] { return log_.Has(lost, lvError); })) << log_.Text();
  EXPECT_FALSE(a->IsOpen());
  sim = RestartedSimulator(port);
  ASSERT_TRUE(sim);
  sim->Run([](TSimMemoryModel& m, TVComServer&) {
    m.SetEntry(1, {"0451112222", {2026, 1, 2}, {2026, 1, 2, 7, 8}});
    return 0;
  });
  // Attempts come at the interval (of the test's clock) until the simulator takes one.
  ASSERT_TRUE(test::WaitUntil([&] { return a->IsOpen(); }));
  EXPECT_TRUE(test::WaitUntil([&] { return !manager_->RetryThreadRunning(); }));
  EXPECT_GE(log_.Count("Adaptors[0] = \"" + name + "\" をオープンしました。"), 2u);
  EXPECT_EQ(log_.Count("リトライ完了"), 1u);
  // The answer takes real time: the test's clock must not run the response wait out meanwhile
  // (each wait of it would count as a whole poll interval).
  fake_.SetStopped(true);
  PNumberDisplayData data;
  ASSERT_NO_THROW(a->ReadMemory(1, data));
  EXPECT_EQ(data->Number(), "0451112222");
  fake_.SetStopped(false);

  // Lost a second time, the retry thread (ended by now) is started again.
  sim.reset();
  ASSERT_TRUE(test::WaitUntil([&] { return log_.Count(lost) == 2; })) << log_.Text();
  sim = RestartedSimulator(port);
  ASSERT_TRUE(sim);
  EXPECT_TRUE(test::WaitUntil([&] { return a->IsOpen(); }));
}

TEST_F(ManagerTest, AnUnpluggedAutomaticAdapterIsSearchedForAgain) {
  // Hung up (EIO) or gone from the system (ENODEV), the device comes back under another name.
  size_t round = 0;
  for (int error : {EIO, ENODEV}) {
    SCOPED_TRACE(error);
    ++round;
    answering_ = {"ttyUSB0"};
    manager_ = std::make_unique<TNumberDisplayAdaptorManager>(nullptr, Settings({""}, 60),
                                                              Options(&fake_));
    TNumberDisplayAdaptor* a = manager_->GetAdaptor(0);
    ASSERT_TRUE(a->IsOpen());
    answering_ = {"ttyUSB1"};  // read by the next search only, which runs on the retry thread
    device_->Unplug(error);
    ASSERT_TRUE(test::WaitUntil(
        [&] { return log_.Count("Adaptors[0] = \"ttyUSB0\" が切断されました。") == round; }));
    EXPECT_TRUE(log_.Has("Adaptors[0] = \"ttyUSB0\" が切断されました。", lvError));
    EXPECT_FALSE(a->IsOpen());
    device_->Replug();
    ASSERT_TRUE(test::WaitUntil([&] { return a->IsOpen(); }));
    EXPECT_EQ(a->GetPortName(), "ttyUSB1");
    EXPECT_TRUE(log_.Has("自動ポート: [ttyUSB1]", lvTrace));
    manager_.reset();
    EXPECT_FALSE(device_->IsOpen());
  }
}

TEST_F(ManagerTest, ALineErrorKeepsTheAdapterOpenAndIntervalZeroNeverReopens) {
  test::TRecordingAdaptorListener listener;
  manager_ = std::make_unique<TNumberDisplayAdaptorManager>(&listener, Settings({"ttyS0"}, 0),
                                                            Options(&fake_));
  TNumberDisplayAdaptor* a = manager_->GetAdaptor(0);
  ASSERT_TRUE(a->IsOpen());
  // A device that is still there: its line errors are only reported.
  device_->InjectLineError(CE_FRAME);
  ASSERT_TRUE(listener.WaitForKind("commerror"));
  EXPECT_TRUE(a->IsOpen());
  // Gone, with retrying off: said at error level, and closed for good.
  device_->Unplug(ENODEV);
  ASSERT_TRUE(test::WaitUntil(
      [&] { return log_.Has("Adaptors[0] = \"ttyS0\" が切断されました。", lvError); }));
  EXPECT_FALSE(a->IsOpen());
  EXPECT_FALSE(manager_->RetryThreadRunning());
  device_->Replug();
  EXPECT_EQ(log_.Count("ナンバーディスプレイアダプタのオープンをリトライします。"), 0u);
  EXPECT_EQ(device_->OpenCount(), 1);
}

TEST_F(ManagerTest, ASimulatorThatDoesNotAnswerCountsAsNotOpened) {
  test::TSilentHost silent;
  TAdaptorManagerOptions o = Options();
  o.ConnectTimeoutMs = 50;
  const std::string name = silent.PortName();
  manager_ = std::make_unique<TNumberDisplayAdaptorManager>(nullptr, Settings({"DEMO:" + name}, 60),
                                                            std::move(o));
  EXPECT_FALSE(manager_->GetAdaptor(0)->IsOpen());
  EXPECT_TRUE(log_.Has("Adaptors[0] = \"" + name + "\" をオープンできません。", lvError));
  EXPECT_TRUE(manager_->RetryThreadRunning());
  manager_.reset();
}

TEST_F(ManagerTest, AStopDuringTheStartUpAttemptEndsItsConnects) {
  test::TSilentHost silent;
  const std::string name = "DEMO:" + silent.PortName();
  std::stop_source stop;
  TAdaptorManagerOptions o = Options();
  o.StartCancel = stop.get_token();
  // Without the stop each connect would wait for its whole time-out.
  o.ConnectTimeoutMs = 20000;
  // Asked for while the adapters are made, just before they are opened.
  o.Log = [&, sink = log_.Sink()](const std::string& m, int l) {
    sink(m, l);
    if (m == "Adaptors[1] = シミュレータ \"" + name.substr(5) + "\"")
      stop.request_stop();
  };
  auto started = std::async(std::launch::async, [&] {
    return std::make_unique<TNumberDisplayAdaptorManager>(nullptr, Settings({name, name}, 0),
                                                          std::move(o));
  });
  ASSERT_EQ(started.wait_for(test::kWaitBound), std::future_status::ready);
  manager_ = started.get();
  EXPECT_FALSE(manager_->GetAdaptor(0)->IsOpen());
  EXPECT_FALSE(manager_->GetAdaptor(1)->IsOpen());
  EXPECT_EQ(log_.Count("Adaptors[1] = \"" + name.substr(5) + "\" をオープンできません。"), 1u);
}

}  // namespace
}  // namespace rv
