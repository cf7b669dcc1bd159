// The simulator link's records as each end reads them: a 21-byte request at the simulator
// (entry number, write text) and the 31-byte call packet inside a response at the adapter (the
// empty mark, the number field), and the adapter's response stream cut into records. A write
// text read back must fit a request again; a record handed over is of a known kind.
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

  // The whole input as a response stream, in pieces of the sizes its bytes name.
  rv::TVComResponseAssembler responses;
  for (size_t at = 0; at < size;) {
    size_t n = 1 + data[at] % responses.Wanted();
    if (n > size - at)
      n = size - at;
    std::memcpy(responses.Space(), data + at, n);
    if (responses.Added(n) == rv::TVComResponseAssembler::EResult::kRecord &&
        responses.Record()[0] != rv::vcomlink::kMemoryRead &&
        responses.Record()[0] != rv::vcomlink::kIncomingCall)
      std::abort();
    at += n;
  }
  return 0;
}
