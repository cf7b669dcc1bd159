// A phonebook file's bytes read as vanectl and the server read them: decoded (UTF-8, else
// CP932) and parsed; every name found is looked up again by its line's number forms.
#include <string_view>

#include "common/Phonebook.h"
#include "common/TextUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  rv::TPhonebook book = rv::TPhonebook::FromBytes(bytes);
  if (book.Size() > rv::TPhonebook::kMaxEntries ||
      book.Problems().size() > rv::TPhonebook::kMaxProblems ||
      book.Problems().size() > book.ProblemCount())
    __builtin_trap();
  for (const auto& problem : book.Problems()) {
    if (problem.Line == 0 || problem.Reason.empty())
      __builtin_trap();
  }
  // Lookups with whatever the input holds, as a caller's number from the wire would be.
  for (size_t i = 0; i < size && i < 64; i += 8) {
    const std::string* name = book.Find(bytes.substr(i, 24));
    if (name != nullptr && (name->empty() || name->size() > rv::TPhonebook::kMaxNameBytes ||
                            rv::HasControlCharacters(*name)))
      __builtin_trap();
  }
  return 0;
}
