// A 31-byte packet from an adapter (the serial line or the simulator) turned into a call: total
// for every byte value, and the number never carries a control character or a double quote
// (which the TCP data line could not carry) into the system.
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/TextUtil.h"
#include "server/NumberDisplayAdaptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t packet[31] = {};
  std::memcpy(packet, data, size < sizeof packet ? size : sizeof packet);
  rv::TDateTime today{2026, 12, 18, 12, 0, 0, 0};
  rv::PNumberDisplayData call = rv::PacketToRecord(0, packet, today);
  if (!call)
    std::abort();
  const std::string number = call->Number();
  if (number.find('"') != std::string::npos || rv::HasControlCharacters(number))
    std::abort();
  return 0;
}
