/*
 * Checks the search for adapter ports: a list of port names is passed through a probe, and the
 * names it accepts are kept. The first test replaces both steps with lambdas; the later ones run
 * the real probe on an emulated adapter, whose CTS line decides the answer. Settings shared by the
 * whole process are reset before a test ends.
 */
#include <gtest/gtest.h>

#include "AlohaPC1Comm/LineFixture.h"

namespace rv {
namespace {

TEST(PortDiscovery, FindAdaptorPortsKeepsTheAnsweringPortsInOrder) {
  std::vector<std::string> probed;
  TPortDiscovery d;
  d.ListPorts = [](std::vector<std::string>& l) { l = {"ttyS0", "ttyUSB0", "ttyUSB1"}; };
  d.Probe = [&](const std::string& p) {
    probed.push_back(p);
    return p != "ttyUSB0";
  };
  // The entry already present shows that results are appended: "x" stays in front and the refused
  // ttyUSB0 leaves no gap.
  std::vector<std::string> found{"x"};
  FindAdaptorPorts(found, d);
  EXPECT_EQ(found, (std::vector<std::string>{"x", "ttyS0", "ttyUSB1"}));
  EXPECT_EQ(probed.size(), 3u);

  probed.clear();
  d.ListPorts = [](std::vector<std::string>&) {};
  // FindAdaptorPorts without a second argument takes the discovery installed here.
  SetPortDiscovery(d);
  found.clear();
  FindAdaptorPorts(found);
  EXPECT_TRUE(found.empty());
  EXPECT_TRUE(probed.empty());
  SetPortDiscovery({});
}

TEST_F(LineTest, ProbePortAnswersOnlyWhereAnAdapterIs) {
  adapter->SetCts(true);
  EXPECT_TRUE(ProbePort(*comm, "ttyUSB0"));
  EXPECT_FALSE(comm->Active());
  EXPECT_EQ(adapter->Frames().back(), (std::vector<uint8_t>{0x02, 0x4D, 0x30, 0x31, 0x03}));

  adapter->SetCts(false);  // no adapter behind the port
  EXPECT_FALSE(ProbePort(*comm, "ttyUSB1"));
  EXPECT_FALSE(comm->Active());
  EXPECT_FALSE(adapter->IsOpen());
  EXPECT_TRUE(log.Has("trace:CTSがOFFのためメモリ読み出しできません。"));
}

TEST_F(LineTest, DefaultProbeUsesOneTemporaryComponent) {
  adapter->SetCts(true);
  TAlohaPC1Comm::SetDefaultDeviceFactory(adapter->Factory());
  TAlohaPC1Comm::SetDefaultClock(&clock);
  TPortDiscovery d;
  d.ListPorts = [](std::vector<std::string>& l) { l = {"ttyACM0", "ttyACM1"}; };
  std::vector<std::string> found;
  FindAdaptorPorts(found, d);
  TAlohaPC1Comm::SetDefaultDeviceFactory(nullptr);
  TAlohaPC1Comm::SetDefaultClock(nullptr);
  EXPECT_EQ(found, (std::vector<std::string>{"ttyACM0", "ttyACM1"}));
  EXPECT_EQ(adapter->OpenCount(), 2);
  EXPECT_FALSE(adapter->IsOpen());
}

}  // namespace
}  // namespace rv
