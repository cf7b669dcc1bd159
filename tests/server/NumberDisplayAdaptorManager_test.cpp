#include "server/NumberDisplayAdaptorManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "AlohaPC1Comm/AlohaPC1Comm.h"
#include "common/Logger.h"
#include "common/RingvaneEnv.h"
#include "server/AdaptorTestSupport.h"
#include "server/NDAAlohaPC1.h"
#include "server/NDAVirtual.h"
#include "simulator/SimHarness.h"
#include "support/EmulatedAlohaPC1.h"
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

}  // namespace
}  // namespace rv
