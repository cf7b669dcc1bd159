// A server's bytes as the TCP receiver takes them: lines assembled into messages, each message
// classified and, when it is an event, read as a call.
#include "common/TcpProtocol.h"
#include "common/TextSeparator.h"
#include "fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rv::fuzz::TFuzzInput in(data, size);
  rv::TCRLFTextSeparator separator(4096);
  rv::TTcpMessageParser parser;
  while (!in.Empty()) {
    std::string_view piece = in.Piece(64);
    separator.AddText(piece.data(), static_cast<int32_t>(piece.size()));
    while (separator.HasLine()) {
      std::string error;
      auto message = parser.Feed(separator.FetchLine(), error);
      if (!message)
        continue;
      if (rv::ClassifyMessage(*message) == rv::TTcpMessageKind::Event) {
        rv::PNumberDisplayData call;
        rv::ReadPhoneDetectEvent(*message, call, error);
      }
      if (const auto* result = message->Headers().Find("Result")) {
        rv::ParseResult(result->Value);
      }
    }
  }
  return 0;
}
