// A client's bytes as the TCP dispatcher takes them: cut into lines, each line looked at for a
// web request and parsed as a command. The parser must be total; a READ / WRITE it accepts must have parameters in range.
#include <cstdlib>

#include "common/TcpProtocol.h"
#include "common/TextSeparator.h"
#include "common/TextUtil.h"
#include "fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rv::fuzz::TFuzzInput in(data, size);
  rv::TCRLFTextSeparator separator(4096);
  while (!in.Empty()) {
    std::string_view piece = in.Piece(64);
    separator.AddText(piece.data(), static_cast<int32_t>(piece.size()));
    while (separator.HasLine()) {
      const std::string line = rv::Trim(separator.FetchLine());
      // The server looks for a web request before it parses a line: those looks are total too.
      const bool requestLine = rv::IsHttpRequestLine(line);
      if (requestLine && line.find(' ') == std::string::npos)
        std::abort();
      rv::IsHttpHostOrOriginLine(line);
      rv::TTcpCommandParams params;
      rv::ParseCommandLine(line, params);
      if (params.Kind == rv::TTcpCommandKind::Write && !params.ParamError &&
          params.WriteText.find_first_of("\r\n") != std::string::npos)
        std::abort();  // a WRITE text must never carry a line end
    }
  }
  return 0;
}
