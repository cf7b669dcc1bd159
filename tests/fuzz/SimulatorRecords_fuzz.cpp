// The simulator link's records as each end reads them: a 21-byte request at the simulator
// (entry number, write text) and the 31-byte call packet inside a response at the adapter (the
// empty mark, the number field). A write text read back must fit a request again.
#include <cstdlib>
#include <cstring>

#include "common/CallPackets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t request[rv::vcomlink::kRequestSize] = {};
  std::memcpy(request, data, size < sizeof request ? size : sizeof request);
  rv::RequestEntry(request);
  std::string text = rv::RequestText(request);
  if (text.size() > rv::vcomlink::kWriteTextSize)
    std::abort();
  rv::BuildMemoryWriteRequest(text);

  uint8_t packet[rv::callpacket::kSize] = {};
  if (size > sizeof request)
    std::memcpy(packet, data + sizeof request,
                size - sizeof request < sizeof packet ? size - sizeof request : sizeof packet);
  rv::IsEmptyPacket(packet);
  rv::PacketNumber(packet);
  return 0;
}
