#include "common/RingvaneEnv.h"

#include <filesystem>
#include <optional>

#include "common/TextUtil.h"
#include "platform/ProgramDir.h"

namespace rv {

std::atomic<bool> IgnoreEnvironErrors{false};
std::unique_ptr<TRingvaneEnviron> GlobalEnviron;

namespace {

// Text and Boolean keys are read with this as the missing-key result; a value that is exactly
// this text therefore also counts as missing.
constexpr char kMissing[] = "*";

// Longest keepAliveTimeout / connRetryInterval in seconds: the largest whole number of seconds
// whose milliseconds still fit a signed 32-bit integer.
constexpr int32_t kMaxSeconds = 2147483;

std::optional<bool> ParseBool(std::string_view text) {
  if (EqualsNoCase(text, "true"))
    return true;
  if (EqualsNoCase(text, "false"))
    return false;
  return std::nullopt;
}

bool InRange(int32_t v, int32_t lo, int32_t hi) {
  return v >= lo && v <= hi;
}

bool IsBlankText(std::string_view s) {
  return s.find_first_not_of(" \t") == std::string_view::npos;
}

}  // namespace

// ---- TSection

void TSection::RaiseError(std::string_view key) const {
  if (IgnoreEnvironErrors)
    return;
  throw ERVEnvironError("設定ファイルの [" + SectionName + "] " + std::string(key) +
                        " の値が正しくありません。（あるいはセクションまたはキーがありません。）");
}

// ---- TSettings

TSettings::TSettings() : TSection("Settings") {
  SetDefaults();
}

void TSettings::SetDefaults() {
  LogDirName = ProgramDir();
  LogLevel = 2;
  LogFileForcedWrites = false;
}

void TSettings::LoadFrom(const TIniFile& ini) {
  std::string dir = ini.ReadString(SectionName, "logDirName", kMissing);
  if (dir == kMissing) {
    RaiseError("logDirName");
  } else {
    LogDirName = dir;
  }
  int32_t level = ini.ReadInteger(SectionName, "logLevel", -1);
  if (!InRange(level, 1, 4)) {
    RaiseError("logLevel");
  } else {
    LogLevel = level;
  }
  std::optional<bool> forced =
      ParseBool(ini.ReadString(SectionName, "logFileForcedWrites", kMissing));
  if (!forced) {
    RaiseError("logFileForcedWrites");
  } else {
    LogFileForcedWrites = *forced;
  }
}

void TSettings::SaveTo(TIniFile& ini) const {
  ini.WriteString(SectionName, "logDirName", LogDirName);
  ini.WriteInteger(SectionName, "logLevel", LogLevel);
  ini.WriteBool(SectionName, "logFileForcedWrites", LogFileForcedWrites);
}

void TSettings::Assign(const TSettings& other) {
  SectionName = other.SectionName;
  LogDirName = other.LogDirName;
  LogLevel = other.LogLevel;
  LogFileForcedWrites = other.LogFileForcedWrites;
}

bool TSettings::SameAs(const TSettings& other) const {
  return EqualsNoCase(SectionName, other.SectionName) && EqualsNoCase(LogDirName, other.LogDirName) &&
         LogLevel == other.LogLevel && LogFileForcedWrites == other.LogFileForcedWrites;
}

// ---- TNDAdaptor

TNDAdaptor::TNDAdaptor(std::string sectionName) : TSection(std::move(sectionName)) {
  SetDefaults();
}

std::string TNDAdaptor::SectionNameFor(int index) {
  return "NumberDisplayAdaptor." + std::to_string(index);
}

void TNDAdaptor::SetDefaults() {
  CommPortName.clear();
}

void TNDAdaptor::LoadFrom(const TIniFile& ini) {
  std::string port = ini.ReadString(SectionName, "commPortName", kMissing);
  if (port == kMissing) {
    RaiseError("commPortName");
  } else {
    CommPortName = port;
  }
}

void TNDAdaptor::SaveTo(TIniFile& ini) const {
  ini.WriteString(SectionName, "commPortName", CommPortName);
}

void TNDAdaptor::Assign(const TNDAdaptor& other) {
  SectionName = other.SectionName;
  CommPortName = other.CommPortName;
}

bool TNDAdaptor::SameAs(const TNDAdaptor& other) const {
  return EqualsNoCase(SectionName, other.SectionName) && EqualsNoCase(CommPortName, other.CommPortName);
}

// ---- TNDAdaptors

TNDAdaptors::TNDAdaptors() : TSection("NumberDisplayAdaptors") {
  SetDefaults();
}

void TNDAdaptors::SetDefaults() {
  AdaptorCount = 0;
  ConnRetryInterval = 60;
}

void TNDAdaptors::LoadFrom(const TIniFile& ini) {
  int32_t count = ini.ReadInteger(SectionName, "adaptorCount", -1);
  if (count < -1) {
    RaiseError("adaptorCount");
  } else {
    AdaptorCount = count;
  }
  int32_t retry = ini.ReadInteger(SectionName, "connRetryInterval", -1);
  if (!InRange(retry, 0, kMaxSeconds)) {
    RaiseError("connRetryInterval");
  } else {
    ConnRetryInterval = retry;
  }
  Clear();
  // Bounded by the sections present: the loop ends at the first missing one, however large
  // AdaptorCount is.
  for (int32_t n = 0; n < AdaptorCount; ++n) {
    std::string name = TNDAdaptor::SectionNameFor(n);
    if (!ini.SectionExists(name))
      break;
    auto entry = std::make_unique<TNDAdaptor>(std::move(name));
    entry->LoadFrom(ini);
    Add(std::move(entry));
  }
}

void TNDAdaptors::SaveTo(TIniFile& ini) const {
  ini.WriteInteger(SectionName, "adaptorCount", AdaptorCount);
  ini.WriteInteger(SectionName, "connRetryInterval", ConnRetryInterval);
  for (const auto& entry : items_)
    entry->SaveTo(ini);
}

void TNDAdaptors::Assign(const TNDAdaptors& other) {
  if (&other == this)
    return;
  SectionName = other.SectionName;
  AdaptorCount = other.AdaptorCount;
  ConnRetryInterval = other.ConnRetryInterval;
  Clear();
  for (const auto& entry : other.items_)
    AddPort(entry->CommPortName);
}

bool TNDAdaptors::SameAs(const TNDAdaptors& other) const {
  if (!EqualsNoCase(SectionName, other.SectionName) || AdaptorCount != other.AdaptorCount ||
      ConnRetryInterval != other.ConnRetryInterval || items_.size() != other.items_.size()) {
    return false;
  }
  for (size_t i = 0; i < items_.size(); ++i) {
    if (!EqualsNoCase(items_[i]->CommPortName, other.items_[i]->CommPortName))
      return false;
  }
  return true;
}

void TNDAdaptors::Add(std::unique_ptr<TNDAdaptor> adaptor) {
  if (adaptor)
    items_.push_back(std::move(adaptor));
}

TNDAdaptor& TNDAdaptors::AddPort(std::string commPortName) {
  auto entry = std::make_unique<TNDAdaptor>(TNDAdaptor::SectionNameFor(Count()));
  entry->CommPortName = std::move(commPortName);
  items_.push_back(std::move(entry));
  return *items_.back();
}

void TNDAdaptors::Clear() {
  items_.clear();
}

// ---- TDispInterfaceEnv

void TDispInterfaceEnv::RaiseIfEnabled(std::string_view key) const {
  if (Enabled)
    RaiseError(key);
}

void TDispInterfaceEnv::LoadFrom(const TIniFile& ini) {
  std::optional<bool> enabled = ParseBool(ini.ReadString(SectionName, "enabled", kMissing));
  if (!enabled) {
    RaiseError("enabled");
  } else {
    Enabled = *enabled;
  }
  int32_t backlog = ini.ReadInteger(SectionName, "backlog", -1);
  if (InRange(backlog, 1, 255)) {
    Backlog = backlog;
  } else {
    RaiseIfEnabled("backlog");
  }
}

void TDispInterfaceEnv::SaveTo(TIniFile& ini) const {
  ini.WriteBool(SectionName, "enabled", Enabled);
  ini.WriteInteger(SectionName, "backlog", Backlog);
}

void TDispInterfaceEnv::AssignBase(const TDispInterfaceEnv& other) {
  SectionName = other.SectionName;
  Enabled = other.Enabled;
  Backlog = other.Backlog;
}

bool TDispInterfaceEnv::SameAsBase(const TDispInterfaceEnv& other) const {
  return EqualsNoCase(SectionName, other.SectionName) && Enabled == other.Enabled &&
         Backlog == other.Backlog;
}

// ---- TDispTcpEnv

TDispTcpEnv::TDispTcpEnv() : TDispInterfaceEnv("Dispatch.TCP") {
  SetDefaults();
}

void TDispTcpEnv::SetDefaults() {
  Enabled = false;
  Backlog = 10;
  BindAddr.clear();
  BindPort = 9876;
  KeepAliveTimeout = 90;
  MaxClients = 10;
  ClientFilter.clear();
  AdminFilter.clear();
}

void TDispTcpEnv::LoadFrom(const TIniFile& ini) {
  TDispInterfaceEnv::LoadFrom(ini);
  std::string addr = ini.ReadString(SectionName, "bindAddr", kMissing);
  if (addr == kMissing) {
    RaiseIfEnabled("bindAddr");
  } else {
    BindAddr = addr;
  }
  int32_t port = ini.ReadInteger(SectionName, "bindPort", 0);
  if (InRange(port, 1, 65535)) {
    BindPort = static_cast<uint16_t>(port);
  } else {
    RaiseIfEnabled("bindPort");
  }
  int32_t keepAlive = ini.ReadInteger(SectionName, "keepAliveTimeout", 0);
  if (InRange(keepAlive, 1, kMaxSeconds)) {
    KeepAliveTimeout = keepAlive;
  } else {
    RaiseIfEnabled("keepAliveTimeout");
  }
  int32_t maxClients = ini.ReadInteger(SectionName, "maxClients", -1);
  if (maxClients >= 0) {
    MaxClients = maxClients;
  } else {
    RaiseIfEnabled("maxClients");
  }
  std::string clientFilter = ini.ReadString(SectionName, "clientFilter", kMissing);
  if (clientFilter == kMissing) {
    RaiseIfEnabled("clientFilter");
  } else {
    ClientFilter = clientFilter;
  }
  std::string adminFilter = ini.ReadString(SectionName, "adminFilter", kMissing);
  if (adminFilter == kMissing) {
    RaiseIfEnabled("adminFilter");
  } else {
    AdminFilter = adminFilter;
  }
}

void TDispTcpEnv::SaveTo(TIniFile& ini) const {
  TDispInterfaceEnv::SaveTo(ini);
  ini.WriteString(SectionName, "bindAddr", BindAddr);
  ini.WriteInteger(SectionName, "bindPort", BindPort);
  ini.WriteInteger(SectionName, "keepAliveTimeout", KeepAliveTimeout);
  ini.WriteInteger(SectionName, "maxClients", MaxClients);
  ini.WriteString(SectionName, "clientFilter", ClientFilter);
  ini.WriteString(SectionName, "adminFilter", AdminFilter);
}

void TDispTcpEnv::Assign(const TDispTcpEnv& other) {
  AssignBase(other);
  BindAddr = other.BindAddr;
  BindPort = other.BindPort;
  KeepAliveTimeout = other.KeepAliveTimeout;
  MaxClients = other.MaxClients;
  ClientFilter = other.ClientFilter;
  AdminFilter = other.AdminFilter;
}

bool TDispTcpEnv::SameAs(const TDispTcpEnv& other) const {
  // Filter names are export names of the filter library, which are case-sensitive.
  return SameAsBase(other) && EqualsNoCase(BindAddr, other.BindAddr) && BindPort == other.BindPort &&
         KeepAliveTimeout == other.KeepAliveTimeout && MaxClients == other.MaxClients &&
         ClientFilter == other.ClientFilter && AdminFilter == other.AdminFilter;
}

// ---- TDispMulticastEnv

TDispMulticastEnv::TDispMulticastEnv() : TDispInterfaceEnv("Dispatch.Multicast") {
  SetDefaults();
}

void TDispMulticastEnv::SetDefaults() {
  Enabled = false;
  Backlog = 10;
  BindAddr.clear();
  BindPort = 0;
  MCastAddr = "226.0.0.1";
  MCastPort = 9876;
  Ttl = 1;
}

void TDispMulticastEnv::LoadFrom(const TIniFile& ini) {
  TDispInterfaceEnv::LoadFrom(ini);
  std::string addr = ini.ReadString(SectionName, "bindAddr", kMissing);
  if (addr == kMissing) {
    RaiseIfEnabled("bindAddr");
  } else {
    BindAddr = addr;
  }
  // Read as text: an empty value means "automatic" (0); only decimal is accepted.
  std::string portText = ini.ReadString(SectionName, "bindPort", kMissing);
  int32_t port = portText.empty() ? 0 : ParseIniInteger(portText, false).value_or(-1);
  if (InRange(port, 0, 65535)) {
    BindPort = static_cast<uint16_t>(port);
  } else {
    RaiseIfEnabled("bindPort");
  }
  std::string group = ini.ReadString(SectionName, "mcastAddr", kMissing);
  if (group == kMissing || IsBlankText(group)) {
    RaiseIfEnabled("mcastAddr");
  } else {
    MCastAddr = group;
  }
  int32_t groupPort = ini.ReadInteger(SectionName, "mcastPort", 0);
  if (InRange(groupPort, 1, 65535)) {
    MCastPort = static_cast<uint16_t>(groupPort);
  } else {
    RaiseIfEnabled("mcastPort");
  }
  int32_t ttl = ini.ReadInteger(SectionName, "ttl", -1);
  if (InRange(ttl, 0, 255)) {
    Ttl = ttl;
  } else {
    RaiseIfEnabled("ttl");
  }
}

void TDispMulticastEnv::SaveTo(TIniFile& ini) const {
  TDispInterfaceEnv::SaveTo(ini);
  ini.WriteString(SectionName, "bindAddr", BindAddr);
  ini.WriteInteger(SectionName, "bindPort", BindPort);
  ini.WriteString(SectionName, "mcastAddr", MCastAddr);
  ini.WriteInteger(SectionName, "mcastPort", MCastPort);
  ini.WriteInteger(SectionName, "ttl", Ttl);
}

void TDispMulticastEnv::Assign(const TDispMulticastEnv& other) {
  AssignBase(other);
  BindAddr = other.BindAddr;
  BindPort = other.BindPort;
  MCastAddr = other.MCastAddr;
  MCastPort = other.MCastPort;
  Ttl = other.Ttl;
}

bool TDispMulticastEnv::SameAs(const TDispMulticastEnv& other) const {
  return SameAsBase(other) && EqualsNoCase(BindAddr, other.BindAddr) && BindPort == other.BindPort &&
         EqualsNoCase(MCastAddr, other.MCastAddr) && MCastPort == other.MCastPort && Ttl == other.Ttl;
}

// ---- TRingvaneEnviron

TRingvaneEnviron::TRingvaneEnviron(const std::string& directory) {
  std::string dir = ResolveProgramPath(directory);
  if (!dir.empty() && dir.back() != '/')
    dir += '/';
  FileName = dir + kSettingsFileName;
}

void TRingvaneEnviron::Load() {
  std::error_code ec;
  if (!std::filesystem::exists(FileName, ec)) {
    throw ERVEnvironFileNotFound(FileName + " ファイルが存在しません。");
  }
  TIniFile ini(FileName);
  Settings.LoadFrom(ini);
  Adaptors.LoadFrom(ini);
  Tcp.LoadFrom(ini);
  Multicast.LoadFrom(ini);
}

void TRingvaneEnviron::Save() const {
  TIniFile ini(FileName);
  Settings.SaveTo(ini);
  Adaptors.SaveTo(ini);
  Tcp.SaveTo(ini);
  Multicast.SaveTo(ini);
  ini.UpdateFile();
}

void TRingvaneEnviron::Assign(const TRingvaneEnviron& other) {
  if (&other == this)
    return;
  FileName = other.FileName;
  Settings.Assign(other.Settings);
  Adaptors.Assign(other.Adaptors);
  Tcp.Assign(other.Tcp);
  Multicast.Assign(other.Multicast);
}

bool TRingvaneEnviron::SameAs(const TRingvaneEnviron& other) const {
  return EqualsNoCase(FileName, other.FileName) && Settings.SameAs(other.Settings) &&
         Adaptors.SameAs(other.Adaptors) && Tcp.SameAs(other.Tcp) &&
         Multicast.SameAs(other.Multicast);
}

// ---- host lists

void WriteHostList(TIniFile& ini, std::string_view section, const std::vector<std::string>& lines) {
  ini.EraseSection(section);
  for (const std::string& line : lines) {
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos)
      continue;
    size_t e = line.find_last_not_of(" \t");
    ini.WriteString(section, std::string_view(line).substr(b, e - b + 1), "");
  }
}

void WriteHostList(const std::string& fileName, std::string_view section,
                   const std::vector<std::string>& lines) {
  TIniFile ini(fileName);
  WriteHostList(ini, section, lines);
  ini.UpdateFile();
}

}  // namespace rv
