#pragma once

// The settings model: one object per section of "vanesrv.ini", loaded with the checks the server
// relies on, and saved by the settings editor.
//
// Threads: the model has no locks. The server builds and loads GlobalEnviron on its start-up
// thread before any other thread exists; afterwards threads only read it, until the owner frees
// it after stopping them. The host list functions at the end may be called from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/IniFile.h"
#include "platform/ProgramDir.h"

namespace rv {

// A value fails its check, or its section or key is missing.
class ERVEnvironError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The settings file does not exist.
class ERVEnvironFileNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// While true, a value that fails its check keeps its current value instead of raising
// ERVEnvironError. False at start; the editor sets it before its load, the server never does.
extern std::atomic<bool> IgnoreEnvironErrors;

// The name of the settings file in the program's directory.
inline constexpr char kSettingsFileName[] = "vanesrv.ini";

// Abstract base of every section object. Concrete classes call SetDefaults() in their
// constructors, so every freshly built object holds the defaults.
class TSection {
 public:
  explicit TSection(std::string sectionName) : SectionName(std::move(sectionName)) {}
  virtual ~TSection() = default;
  TSection(const TSection&) = delete;
  TSection& operator=(const TSection&) = delete;

  std::string SectionName;

  virtual void SetDefaults() = 0;
  // Reads and checks the section; raises ERVEnvironError for the first bad value unless
  // IgnoreEnvironErrors is set.
  virtual void LoadFrom(const TIniFile& ini) = 0;
  virtual void SaveTo(TIniFile& ini) const = 0;

 protected:
  // Raises ERVEnvironError naming this section and `key`, unless IgnoreEnvironErrors is set.
  void RaiseError(std::string_view key) const;
};

// [Settings]
class TSettings : public TSection {
 public:
  TSettings();

  std::string LogDirName;  // default: the program's directory
  int32_t LogLevel = 2;    // 1..4
  bool LogFileForcedWrites = false;

  void SetDefaults() override;
  void LoadFrom(const TIniFile& ini) override;
  void SaveTo(TIniFile& ini) const override;
  void Assign(const TSettings& other);
  bool SameAs(const TSettings& other) const;
};

// [NumberDisplayAdaptor.n]: one adapter entry.
class TNDAdaptor : public TSection {
 public:
  explicit TNDAdaptor(std::string sectionName);
  // "NumberDisplayAdaptor.<index>"
  static std::string SectionNameFor(int index);

  std::string CommPortName;  // empty: search the serial ports

  void SetDefaults() override;
  void LoadFrom(const TIniFile& ini) override;
  void SaveTo(TIniFile& ini) const override;
  void Assign(const TNDAdaptor& other);
  bool SameAs(const TNDAdaptor& other) const;
};

// [NumberDisplayAdaptors] with its owned, ordered list of entries.
class TNDAdaptors : public TSection {
 public:
  TNDAdaptors();

  int32_t AdaptorCount = 0;        // entry sections to read; -1 and 0 mean none
  int32_t ConnRetryInterval = 60;  // seconds, 0..2147483; 0 = never retry

  // Sets AdaptorCount 0 and ConnRetryInterval 60; the list stays as it is.
  void SetDefaults() override;
  // Clears the list, then reads entries 0 .. AdaptorCount-1, stopping at the first section that
  // is missing or has no keys.
  void LoadFrom(const TIniFile& ini) override;
  // Writes AdaptorCount (the field, not the list's length) and each entry's section.
  void SaveTo(TIniFile& ini) const override;
  // Copies the section name and both numbers; rebuilds the list with AddPort.
  void Assign(const TNDAdaptors& other);
  bool SameAs(const TNDAdaptors& other) const;

  int Count() const { return static_cast<int>(items_.size()); }
  // 0 <= index < Count().
  TNDAdaptor& Item(int index) { return *items_.at(static_cast<size_t>(index)); }
  const TNDAdaptor& Item(int index) const { return *items_.at(static_cast<size_t>(index)); }
  void Add(std::unique_ptr<TNDAdaptor> adaptor);
  // Appends an entry named "NumberDisplayAdaptor.<Count()>" with the port name.
  TNDAdaptor& AddPort(std::string commPortName);
  void Clear();

 private:
  std::vector<std::unique_ptr<TNDAdaptor>> items_;
};

// Common part of the dispatch sections; has no defaults of its own.
class TDispInterfaceEnv : public TSection {
 public:
  using TSection::TSection;

  bool Enabled = false;
  int32_t Backlog = 10;  // 1..255

  void LoadFrom(const TIniFile& ini) override;
  void SaveTo(TIniFile& ini) const override;

 protected:
  // A failed check of a key after `enabled`: raises only while Enabled is true.
  void RaiseIfEnabled(std::string_view key) const;
  void AssignBase(const TDispInterfaceEnv& other);
  bool SameAsBase(const TDispInterfaceEnv& other) const;
};

// [Dispatch.TCP]
class TDispTcpEnv : public TDispInterfaceEnv {
 public:
  TDispTcpEnv();

  std::string BindAddr;           // empty: chosen automatically
  uint16_t BindPort = 9876;       // 1..65535
  int32_t KeepAliveTimeout = 90;  // seconds, 1..2147483
  int32_t MaxClients = 10;        // >= 0
  std::string ClientFilter;       // filter function name, case-sensitive; empty: all may connect
  std::string AdminFilter;        // filter function name, case-sensitive; empty: all are admins

  void SetDefaults() override;
  void LoadFrom(const TIniFile& ini) override;
  void SaveTo(TIniFile& ini) const override;
  void Assign(const TDispTcpEnv& other);
  bool SameAs(const TDispTcpEnv& other) const;
};

// [Dispatch.Multicast]
class TDispMulticastEnv : public TDispInterfaceEnv {
 public:
  TDispMulticastEnv();

  std::string BindAddr;                 // empty: automatic
  uint16_t BindPort = 0;                // 0..65535; 0: automatic
  std::string MCastAddr = "226.0.0.1";  // not blank
  uint16_t MCastPort = 9876;            // 1..65535
  int32_t Ttl = 1;                      // 0..255

  void SetDefaults() override;
  void LoadFrom(const TIniFile& ini) override;
  void SaveTo(TIniFile& ini) const override;
  void Assign(const TDispMulticastEnv& other);
  bool SameAs(const TDispMulticastEnv& other) const;
};

// The whole settings file.
class TRingvaneEnviron {
 public:
  // FileName = `directory` (given a trailing "/" if it lacks one; a relative directory is taken
  // relative to the program's directory) + "vanesrv.ini". Every section holds its defaults. No
  // file access.
  explicit TRingvaneEnviron(const std::string& directory);
  TRingvaneEnviron(const TRingvaneEnviron&) = delete;
  TRingvaneEnviron& operator=(const TRingvaneEnviron&) = delete;

  std::string FileName;
  TSettings Settings;
  TNDAdaptors Adaptors;
  TDispTcpEnv Tcp;
  TDispMulticastEnv Multicast;

  // Reads Settings, Adaptors, Tcp, Multicast in that order. Raises ERVEnvironFileNotFound
  // ("<FileName> ファイルが存在しません。") or ERVEnvironError for the first bad value; values
  // read before it stay.
  void Load();
  // Writes the four sections into the file (other sections and lines stay). Throws EIniFileError.
  void Save() const;
  void Assign(const TRingvaneEnviron& other);
  bool SameAs(const TRingvaneEnviron& other) const;
};

// The model a program works with. The server hub creates and loads it at start-up and resets it
// at shutdown; the editor creates it when its window opens.
extern std::unique_ptr<TRingvaneEnviron> GlobalEnviron;

// "vanesrv.ini" in the program's directory (inline for the same reason as ReadHostList). Any
// thread.
inline std::string SettingsFilePath() {
  return ProgramDir() + kSettingsFileName;
}

// Host lists: one host (dotted IPv4 address or host name) per key name, values empty.
inline constexpr char kHostsAllowSection[] = "hosts.allow";
inline constexpr char kHostsDenySection[] = "hosts.deny";

// The key names of a host list section in file order. A missing or unreadable file or section
// gives an empty list. Reads only the file's text, builds no model and never throws; defined
// here so that a shared library that reads host lists links the INI reader alone. Any thread.
inline std::vector<std::string> ReadHostList(const std::string& fileName,
                                             std::string_view section) noexcept {
  return ReadIniSectionKeys(fileName, section);
}
// The same, but nullopt when the settings file cannot be opened or read: a filter must then
// admit nobody rather than take the list for empty.
inline std::optional<std::vector<std::string>> TryReadHostList(const std::string& fileName,
                                                               std::string_view section) noexcept {
  return TryReadIniSectionKeys(fileName, section);
}
// Replaces a host list section: erases it, then writes one key with an empty value for each line
// that is not blank after trimming. Throws EIniFileError.
void WriteHostList(const std::string& fileName, std::string_view section,
                   const std::vector<std::string>& lines);
// Writes a host list section into an open file (nothing is written to disk).
void WriteHostList(TIniFile& ini, std::string_view section, const std::vector<std::string>& lines);

}  // namespace rv
