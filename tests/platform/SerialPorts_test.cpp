#include "platform/SerialPorts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/TempDir.h"

namespace rv {
namespace {

namespace fs = std::filesystem;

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

TEST(SerialPorts, ListsOnlyPortsWithARealDevice) {
  test::TTempDir dir("rv-tty");
  AddTty(dir.Path(), "ttyS1", true, "4", "N");
  AddTty(dir.Path(), "ttyS0", true, "4", "Y");  // the kernel's console
  AddTty(dir.Path(), "ttyS2", true, "0", "N");  // a slot with no UART in it
  AddTty(dir.Path(), "ttyUSB0", true, nullptr, nullptr);
  AddTty(dir.Path(), "tty1", false, nullptr, nullptr);
  AddTty(dir.Path(), "ptmx", false, nullptr, nullptr);
  std::vector<std::string> list{"kept"};
  GetSerialPortNames(list, dir.Path());
  EXPECT_EQ(list, (std::vector<std::string>{"kept", "ttyS1", "ttyUSB0"}));

  std::vector<std::string> none;
  GetSerialPortNames(none, dir.File("missing"));
  EXPECT_TRUE(none.empty());
}

TEST(SerialPorts, TheKernelConsoleIsRecognisedByItsDeviceName) {
  test::TTempDir sys("rv-tty"), dev("rv-dev");
  AddTty(sys.Path(), "ttyS0", true, "4", "Y");
  AddTty(sys.Path(), "ttyS1", true, "4", "N");
  std::ofstream(dev.File("ttyS0")) << "";
  std::ofstream(dev.File("ttyS1")) << "";
  fs::create_symlink(dev.File("ttyS0"), dev.File("console-link"));
  EXPECT_TRUE(IsKernelConsole(dev.File("ttyS0"), sys.Path()));
  EXPECT_TRUE(IsKernelConsole(dev.File("console-link"), sys.Path()));
  EXPECT_FALSE(IsKernelConsole(dev.File("ttyS1"), sys.Path()));
  EXPECT_FALSE(IsKernelConsole(dev.File("ttyUSB9"), sys.Path()));
}

}  // namespace
}  // namespace rv
