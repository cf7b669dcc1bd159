/*
 * Checks how adapter ports are found, from listing candidates to probing them. Listing and console
 * detection work on a directory tree built to look like the kernel's tty class directory, so the
 * machine's real ports play no part. Probing runs first with plain functions in a TPortDiscovery,
 * then with a real component on the emulated adapter. Discovery functions and default factories
 * are process-wide state, so the tests that set them also put them back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "AlohaPC1Comm/LineFixture.h"
#include "platform/TermiosSerialDevice.h"
#include "support/TempDir.h"

namespace rv {
namespace {

namespace fs = std::filesystem;

// Builds one entry of the tty directory. A null type or console leaves that file out altogether,
// which is different from an empty file.
void AddTty(const fs::path& root, const std::string& name, bool device, const char* type,
            const char* console) {
  fs::create_directories(root / name);
  if (device)
    fs::create_directory(root / name / "device");
  if (type)
    std::ofstream(root / name / "type") << type << "\n";
  if (console)
    std::ofstream(root / name / "console") << console << "\n";
}

TEST(PortDiscovery, ListsOnlyPortsWithARealDevice) {
  test::TTempDir dir("rv-tty");
  AddTty(dir.Path(), "ttyS1", true, "4", "N");
  AddTty(dir.Path(), "ttyS0", true, "4", "Y");  // the kernel's console
  AddTty(dir.Path(), "ttyS2", true, "0", "N");  // a slot with no UART in it
  AddTty(dir.Path(), "ttyUSB0", true, nullptr, nullptr);
  AddTty(dir.Path(), "tty1", false, nullptr, nullptr);
  AddTty(dir.Path(), "ptmx", false, nullptr, nullptr);
  // The list starts with an entry to show that names are appended and earlier content is kept.
  std::vector<std::string> list{"kept"};
  GetSerialPortNames(list, dir.Path());
  EXPECT_EQ(list, (std::vector<std::string>{"kept", "ttyS1", "ttyUSB0"}));

  std::vector<std::string> none;
  // A missing directory is no error: the list just stays empty.
  GetSerialPortNames(none, dir.File("missing"));
  EXPECT_TRUE(none.empty());
}

TEST(PortDiscovery, TheKernelConsoleIsRecognisedByItsDeviceName) {
  test::TTempDir sys("rv-tty"), dev("rv-dev");
  AddTty(sys.Path(), "ttyS0", true, "4", "Y");
  AddTty(sys.Path(), "ttyS1", true, "4", "N");
  std::ofstream(dev.File("ttyS0")) << "";
  std::ofstream(dev.File("ttyS1")) << "";
  // The link's own name has no entry in the tty directory, so it can be recognised only by
  // following it to ttyS0.
  fs::create_symlink(dev.File("ttyS0"), dev.File("console-link"));
  EXPECT_TRUE(IsKernelConsole(dev.File("ttyS0"), sys.Path()));
  EXPECT_TRUE(IsKernelConsole(dev.File("console-link"), sys.Path()));
  EXPECT_FALSE(IsKernelConsole(dev.File("ttyS1"), sys.Path()));
  // A port with neither a device file nor a tty entry counts as not being the console.
  EXPECT_FALSE(IsKernelConsole(dev.File("ttyUSB9"), sys.Path()));
}

TEST(PortDiscovery, FindAdaptorPortsKeepsTheAnsweringPortsInOrder) {
  std::vector<std::string> probed;
  TPortDiscovery d;
  d.ListPorts = [](std::vector<std::string>& l) { l = {"ttyS0", "ttyUSB0", "ttyUSB1"}; };
  d.Probe = [&](const std::string& p) {
    probed.push_back(p);
    return p != "ttyUSB0";
  };
  std::vector<std::string> found{"x"};
  FindAdaptorPorts(found, d);
  EXPECT_EQ(found, (std::vector<std::string>{"x", "ttyS0", "ttyUSB1"}));
  // The refusal of ttyUSB0 did not end the search: the port after it was probed too.
  EXPECT_EQ(probed.size(), 3u);

  probed.clear();
  d.ListPorts = [](std::vector<std::string>&) {};
  // Installs d as the discovery used by the overload without one. With no ports listed, Probe must
  // not be called.
  SetPortDiscovery(d);
  found.clear();
  FindAdaptorPorts(found);
  EXPECT_TRUE(found.empty());
  EXPECT_TRUE(probed.empty());
  // The installed Probe holds a reference to the local probed, so it must be replaced before this
  // test returns.
  SetPortDiscovery({});
}

// A probe opens the port, reads memory entry 1 (digits 30 31) and closes the port again, whether
// or not an adapter answered.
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
  // Probe is left unset, so the built-in one runs. It makes its own component, which takes its
  // device and clock from the defaults set above.
  TPortDiscovery d;
  d.ListPorts = [](std::vector<std::string>& l) { l = {"ttyACM0", "ttyACM1"}; };
  std::vector<std::string> found;
  FindAdaptorPorts(found, d);
  // The defaults are static and would outlive the fixture's clock, so they are cleared before the
  // results are checked.
  TAlohaPC1Comm::SetDefaultDeviceFactory(nullptr);
  TAlohaPC1Comm::SetDefaultClock(nullptr);
  EXPECT_EQ(found, (std::vector<std::string>{"ttyACM0", "ttyACM1"}));
  // One emulated adapter stands behind both names, hence two opens for two ports.
  EXPECT_EQ(adapter->OpenCount(), 2);
  EXPECT_FALSE(adapter->IsOpen());
}

}  // namespace
}  // namespace rv
