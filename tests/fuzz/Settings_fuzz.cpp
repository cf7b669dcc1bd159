// A settings file's bytes read as the server reads them: parsed, then every section of the
// settings model loaded from it (a strict load may refuse the values; it must never crash).
#include <string_view>

#include "common/IniFile.h"
#include "common/RingvaneEnv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ini = rv::TIniFile::FromText("/fuzz/vanesrv.ini", text);
  for (const std::string& section : ini->ReadSections())
    for (const std::string& key : ini->ReadSectionKeys(section))
      ini->ReadInteger(section, key, 0);
  // Each section on its own: a strict load refuses most inputs at its first bad value.
  rv::TRingvaneEnviron env("/fuzz/");
  auto load = [](auto& section, const rv::TIniFile& file) {
    try {
      section.LoadFrom(file);
    } catch (const std::exception&) {
    }
  };
  load(env.Settings, *ini);
  load(env.Adaptors, *ini);
  load(env.Tcp, *ini);
  load(env.Multicast, *ini);
  load(env.Mqtt, *ini);
  load(env.Phonebook, *ini);
  return 0;
}
