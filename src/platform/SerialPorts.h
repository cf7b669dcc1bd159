#pragma once

#include <string>
#include <vector>

namespace rv {

// What the kernel tells about serial ports, read from sysClassTty (the kernel's own directory by
// default; tests pass a directory of their own). Any thread.
inline constexpr const char* kSysClassTty = "/sys/class/tty";

// Lists the serial ports with a real device behind them, as names without "/dev/" (ttyS0,
// ttyUSB0, ttyACM0), sorted, after what list holds already: entries of sysClassTty with a device
// link, leaving out the placeholders of absent UARTs (type 0) and the port that is the kernel's
// console. A directory that cannot be read lists nothing.
void GetSerialPortNames(std::vector<std::string>& list,
                        const std::string& sysClassTty = kSysClassTty);

// Whether the tty at devicePath (a link to it counts as the tty) is the kernel's console. Such a
// port is never opened as a serial line: changing its settings would break the console.
bool IsKernelConsole(const std::string& devicePath, const std::string& sysClassTty = kSysClassTty);

}  // namespace rv
