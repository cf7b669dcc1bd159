#include "common/RingvaneEnv.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <filesystem>
#include <optional>
#include <set>
#include <type_traits>
#include <variant>

#include "common/PasswordHash.h"
#include "common/TextUtil.h"
#include "common/WSock.h"
#include "platform/ProgramDir.h"

namespace rv {

// Shared by the whole process: while it is true, RaiseError returns and loading goes on with the
// next key.
std::atomic<bool> IgnoreEnvironErrors{false};
std::unique_ptr<TRingvaneEnviron> GlobalEnviron;

namespace {

// Text and Boolean keys are read with this as the missing-key result; a value that is exactly
// this text therefore also counts as missing.
constexpr char kMissing[] = "*";

// An absent text and an unknown word both give nullopt. Only true and false count, in either case
// of letters, so "1" and "yes" are refused.
std::optional<bool> ParseBool(std::optional<std::string_view> text) {
  if (!text)
    return std::nullopt;
  if (EqualsNoCase(*text, "true"))
    return true;
  if (EqualsNoCase(*text, "false"))
    return false;
  return std::nullopt;
}

bool IsBlankText(std::string_view s) {
  return s.find_first_not_of(" \t") == std::string_view::npos;
}

// Rows only read through this on the const paths (save, compare, copy's source).
TKeyValueRef ValueOf(const TKeyRow& row, const TSection& section) {
  return row.Value(const_cast<TSection&>(section));
}

// Whether a row's value is its default.
template <class V>
bool HoldsDefault(const TKeyRow& row, const V& value) {
  if constexpr (std::is_same_v<V, std::string>)
    return value ==
           (row.DefaultTextOf != nullptr ? row.DefaultTextOf() : std::string(row.DefaultText));
  else if constexpr (std::is_same_v<V, bool>)
    return value == (row.DefaultNumber != 0);
  else
    return value == static_cast<V>(row.DefaultNumber);
}

}  // namespace

// ---- TKeyRow

int32_t TKeyRow::Number(std::optional<std::string_view> text) const {
  if (!text)
    return MissingAs;
  if (EmptyIsZero && text->empty())
    return 0;
  // Text that does not parse gives MissingAs, just like an absent key, and the range check in
  // Accepts decides what that means. With Min 0 and Max 10, a MissingAs of -1 makes both an error,
  // while a MissingAs of 5 makes both read as 5.
  return ParseIniInteger(*text, AllowHex).value_or(MissingAs);
}

bool TKeyRow::Accepts(std::optional<std::string_view> text) const {
  // From here on the marker is the same as no text: a Text or Bool row refuses it, and a numeric
  // row judges its MissingAs.
  if (text && *text == kMissing)
    text.reset();
  switch (Type) {
    case TKeyType::Text:
      // An empty text passes unless NotBlank or the row's own Check refuses it; Check is called
      // only with text that is present.
      return text && !(NotBlank && IsBlankText(*text)) && (Check == nullptr || Check(*text));
    case TKeyType::Bool:
      return ParseBool(text).has_value();
    case TKeyType::Integer:
    case TKeyType::Port: {
      int32_t v = Number(text);
      return v >= Min && v <= Max;
    }
  }
  return false;
}

std::string ErrorText(std::string_view section, std::string_view key) {
  return "設定ファイルの [" + std::string(section) + "] " + std::string(key) +
         " の値が正しくありません。（あるいはセクションまたはキーがありません。）";
}

// ---- TSection

namespace {
// Set while LoadCollectingErrors runs on this thread: errors are kept here instead of raised.
thread_local std::vector<std::string>* gCollectedErrors = nullptr;
}  // namespace

void TSection::RaiseError(std::string_view key) const {
  if (gCollectedErrors != nullptr) {
    gCollectedErrors->push_back(ErrorText(SectionName, key));
    return;
  }
  if (IgnoreEnvironErrors)
    return;
  throw ERVEnvironError(ErrorText(SectionName, key));
}

// Called from the constructors of the concrete sections. In TSection's own constructor the virtual
// Keys() would not yet reach the derived class's table.
void TSection::SetDefaults() {
  for (const TKeyRow& row : Keys()) {
    std::visit(
        [&row](auto* value) {
          using V = std::remove_pointer_t<decltype(value)>;
          // DefaultTextOf takes precedence over DefaultText and is called on each reset, so such a
          // default may depend on the machine.
          if constexpr (std::is_same_v<V, std::string>) {
            *value =
                row.DefaultTextOf != nullptr ? row.DefaultTextOf() : std::string(row.DefaultText);
          } else if constexpr (std::is_same_v<V, bool>) {
            *value = row.DefaultNumber != 0;
          } else {
            *value = static_cast<V>(row.DefaultNumber);
          }
        },
        row.Value(*this));
  }
}

void TSection::LoadFrom(const TIniFile& ini) {
  // An absent optional section goes back to its defaults, so values from an earlier load do not
  // linger.
  if (Optional() && !ini.SectionExists(SectionName)) {
    SetDefaults();
    return;
  }
  // Follows the section's switch row. It affects only the rows after it, so the switch must stand
  // before its WhenEnabled rows in the table. With the switch read as false, a bad value in a
  // later WhenEnabled row raises no error and the field keeps its value.
  bool enabled = true;
  for (const TKeyRow& row : Keys()) {
    std::optional<std::string> text = ini.ReadValue(SectionName, row.Key);
    if (row.MissingKeeps && (!text || *text == kMissing)) {
      // keeps the current value
    } else if (row.Accepts(text)) {
      // Accepts has already refused absent or unreadable text for strings and Booleans, so both
      // dereferences below have a value. A number may still be absent here, and Number() then
      // supplies MissingAs.
      std::visit(
          [&](auto* value) {
            using V = std::remove_pointer_t<decltype(value)>;
            if constexpr (std::is_same_v<V, std::string>) {
              *value = std::move(*text);
            } else if constexpr (std::is_same_v<V, bool>) {
              *value = *ParseBool(text);
            } else {
              *value = static_cast<V>(row.Number(text));
            }
          },
          row.Value(*this));
    } else if (enabled || !row.WhenEnabled) {
      // When this throws, the rows read before it keep their new values and the later ones stay
      // untouched. When errors are ignored it returns, and this field keeps what it held.
      RaiseError(row.Key);
    }
    // The switch's value as it stands after its own check, which may have kept the old one.
    if (row.IsSwitch)
      enabled = *std::get<bool*>(row.Value(*this));
  }
}

bool TSection::HoldsDefaults() const {
  for (const TKeyRow& row : Keys()) {
    bool same = std::visit([&row](const auto* value) { return HoldsDefault(row, *value); },
                           ValueOf(row, *this));
    if (!same)
      return false;
  }
  return true;
}

void TSection::SaveTo(TIniFile& ini) const {
  if (Optional() && !ini.SectionExists(SectionName) && HoldsDefaults())
    return;
  for (const TKeyRow& row : Keys()) {
    std::visit(
        [&](const auto* value) {
          using V = std::remove_cvref_t<decltype(*value)>;
          // A line that already reads as the value stays as written (its spacing, its spelling
          // such as 0x10 or TRUE), so a save touches only the lines whose value changes.
          std::optional<std::string> text = ini.ReadValue(SectionName, row.Key);
          // A key that may be missing and is, while it holds its default, reads back as it is:
          // a file written before the key existed gains no line for it.
          if (row.MissingKeeps && !text && HoldsDefault(row, *value))
            return;
          if constexpr (std::is_same_v<V, std::string>) {
            if (row.OmitEmpty && value->empty() && (!text || *text == kMissing))
              return;
          }
          if (text && *text != kMissing && row.Accepts(text)) {
            bool same;
            if constexpr (std::is_same_v<V, std::string>)
              same = *text == *value;
            else if constexpr (std::is_same_v<V, bool>)
              same = ParseBool(text) == *value;
            else
              same = row.Number(text) == static_cast<int32_t>(*value);
            if (same)
              return;
          }
          if constexpr (std::is_same_v<V, std::string>) {
            ini.WriteString(SectionName, row.Key, *value);
          } else if constexpr (std::is_same_v<V, bool>) {
            ini.WriteBool(SectionName, row.Key, *value);
          } else {
            ini.WriteInteger(SectionName, row.Key, *value);
          }
        },
        ValueOf(row, *this));
  }
}

// This object's rows are applied to both sides, so other must be of the same concrete class. The
// section name is copied along with the values.
void TSection::AssignKeys(const TSection& other) {
  if (&other == this)
    return;
  SectionName = other.SectionName;
  for (const TKeyRow& row : Keys()) {
    std::visit(
        [&](auto* value) {
          using V = std::remove_pointer_t<decltype(value)>;
          *value = *std::get<V*>(ValueOf(row, other));
        },
        row.Value(*this));
  }
}

bool TSection::SameKeys(const TSection& other) const {
  if (!EqualsNoCase(SectionName, other.SectionName))
    return false;
  for (const TKeyRow& row : Keys()) {
    bool same = std::visit(
        [&](const auto* value) {
          using V = std::remove_cvref_t<decltype(*value)>;
          const V& theirs = *std::get<V*>(ValueOf(row, other));
          if constexpr (std::is_same_v<V, std::string>) {
            // Text counts as equal regardless of letter case unless the row asks for ExactCase, so
            // a change of case alone does not make two sections differ.
            return row.ExactCase ? *value == theirs : EqualsNoCase(*value, theirs);
          } else {
            return *value == theirs;
          }
        },
        ValueOf(row, *this));
    if (!same)
      return false;
  }
  return true;
}

// ---- TSettings

TSettings::TSettings() : TSection("Settings") {
  SetDefaults();
}

std::span<const TKeyRow> TSettings::Keys() const {
  return kSettingsKeys;
}

// ---- TNDAdaptor

TNDAdaptor::TNDAdaptor(std::string sectionName) : TSection(std::move(sectionName)) {
  SetDefaults();
}

std::string TNDAdaptor::SectionNameFor(int index) {
  return "NumberDisplayAdaptor." + std::to_string(index);
}

std::span<const TKeyRow> TNDAdaptor::Keys() const {
  return kAdaptorKeys;
}

// ---- TNDAdaptors

TNDAdaptors::TNDAdaptors() : TSection("NumberDisplayAdaptors") {
  SetDefaults();
}

std::span<const TKeyRow> TNDAdaptors::Keys() const {
  return kAdaptorsKeys;
}

void TNDAdaptors::LoadFrom(const TIniFile& ini) {
  // The section's own keys come first because AdaptorCount limits the loop below. If they throw,
  // the previous list is still in place, since Clear() has not run yet.
  TSection::LoadFrom(ini);
  Clear();
  // Bounded by the sections present: the loop ends at the first missing one, however large
  // AdaptorCount is.
  for (int32_t n = 0; n < AdaptorCount; ++n) {
    std::string name = TNDAdaptor::SectionNameFor(n);
    // With AdaptorCount 5 and sections 0, 1 and 3 in the file, entries 0 and 1 are loaded and the
    // gap at 2 ends the loop. A count of zero or less leaves the list empty.
    if (!ini.SectionExists(name))
      break;
    auto entry = std::make_unique<TNDAdaptor>(std::move(name));
    entry->LoadFrom(ini);
    Add(std::move(entry));
  }
}

void TNDAdaptors::SaveTo(TIniFile& ini) const {
  TSection::SaveTo(ini);
  for (const auto& entry : items_)
    entry->SaveTo(ini);
}

void TNDAdaptors::Assign(const TNDAdaptors& other) {
  if (&other == this)
    return;
  AssignKeys(other);
  Clear();
  for (const auto& entry : other.items_) {
    TNDAdaptor& copy = AddPort(entry->CommPortName);
    const std::string position = copy.SectionName;  // entries are renumbered by position
    copy.Assign(*entry);
    copy.SectionName = position;
  }
}

bool TNDAdaptors::SameAs(const TNDAdaptors& other) const {
  if (!SameKeys(other) || items_.size() != other.items_.size())
    return false;
  for (size_t i = 0; i < items_.size(); ++i) {
    const TNDAdaptor& a = *items_[i];
    const TNDAdaptor& b = *other.items_[i];
    if (!EqualsNoCase(a.CommPortName, b.CommPortName) || a.ModemInit != b.ModemInit ||
        a.AmiUser != b.AmiUser || a.AmiSecret != b.AmiSecret || a.AmiMatch != b.AmiMatch)
      return false;
  }
  return true;
}

// A null pointer is dropped, which lets the loops over items_ dereference every entry unchecked.
// The entry keeps the section name it came with.
void TNDAdaptors::Add(std::unique_ptr<TNDAdaptor> adaptor) {
  if (adaptor)
    items_.push_back(std::move(adaptor));
}

TNDAdaptor& TNDAdaptors::AddPort(std::string commPortName) {
  // The name is formed before the entry is added, so the first port becomes
  // NumberDisplayAdaptor.0. The entry lives in its own allocation, and the returned reference
  // therefore survives later additions, until the entry is removed.
  auto entry = std::make_unique<TNDAdaptor>(TNDAdaptor::SectionNameFor(Count()));
  entry->CommPortName = std::move(commPortName);
  items_.push_back(std::move(entry));
  return *items_.back();
}

void TNDAdaptors::Clear() {
  items_.clear();
}

// ---- Dispatch sections

TDispTcpEnv::TDispTcpEnv() : TDispInterfaceEnv("Dispatch.TCP") {
  SetDefaults();
}

std::span<const TKeyRow> TDispTcpEnv::Keys() const {
  return kTcpKeys;
}

TDispMulticastEnv::TDispMulticastEnv() : TDispInterfaceEnv("Dispatch.Multicast") {
  SetDefaults();
}

std::span<const TKeyRow> TDispMulticastEnv::Keys() const {
  return kMulticastKeys;
}

TDispMqttEnv::TDispMqttEnv() : TDispInterfaceEnv("Dispatch.MQTT") {
  SetDefaults();
}

std::span<const TKeyRow> TDispMqttEnv::Keys() const {
  return kMqttKeys;
}

TDispHttpEnv::TDispHttpEnv() : TDispInterfaceEnv("Dispatch.HTTP") {
  SetDefaults();
}

std::span<const TKeyRow> TDispHttpEnv::Keys() const {
  return kHttpKeys;
}

TPhonebookEnv::TPhonebookEnv() : TSection("Phonebook") {
  SetDefaults();
}

std::span<const TKeyRow> TPhonebookEnv::Keys() const {
  return kPhonebookKeys;
}

TCallLogEnv::TCallLogEnv() : TDispInterfaceEnv("CallLog") {
  SetDefaults();
}

std::span<const TKeyRow> TCallLogEnv::Keys() const {
  return kCallLogKeys;
}

std::string DefaultMqttClientId() {
  return "ringvane-" + LocalHostName();
}

bool IsPublishTopicText(std::string_view text) {
  // MQTT reserves + and # as wildcards for subscriptions, so a topic to publish to cannot hold
  // them. The zero byte has its own search because a string literal passed to find_first_of would
  // end at it.
  return !IsBlankText(text) && text.find_first_of("+#") == std::string_view::npos &&
         text.find('\0') == std::string_view::npos;
}

bool IsHttpBindAddr(std::string_view text) {
  const std::string address(TrimView(text, " \t"));
  if (address == "localhost")
    return true;
  in6_addr buffer{};
  return inet_pton(AF_INET, address.c_str(), &buffer) == 1 ||
         inet_pton(AF_INET6, address.c_str(), &buffer) == 1;
}

bool IsUserListText(std::string_view text) {
  try {
    ParseUserList(text);
    return true;
  } catch (const EPasswordHash&) {
    return false;
  }
}

// ---- TRingvaneEnviron

TRingvaneEnviron::TRingvaneEnviron(const std::string& directory) {
  std::string dir = ResolveProgramPath(directory);
  // An empty directory gets no slash, which would otherwise turn the name into one at the file
  // system root.
  if (!dir.empty() && dir.back() != '/')
    dir += '/';
  FileName = dir + kSettingsFileName;
}

void TRingvaneEnviron::Load() {
  std::error_code ec;
  // The overload with an error code reports failure without throwing a filesystem exception. A
  // file not found here raises an error even when IgnoreEnvironErrors is set.
  if (!std::filesystem::exists(FileName, ec)) {
    throw ERVEnvironFileNotFound(FileName + " ファイルが存在しません。");
  }
  TIniFile ini(FileName);
  // A file that is there but cannot be taken as a settings text (a directory, a FIFO, too large,
  // UTF-16, no read permission) is named as such: its sections would all read as missing, and the
  // first of them would be blamed on a key that is not at fault.
  if (!ini.ReadComplete() && !IgnoreEnvironErrors)
    throw ERVEnvironError(FileName + " ファイルを読み込めません。");
  // Sections load one after another into the live object, so an exception in one leaves those
  // before it already updated.
  for (TSection* section : Sections())
    section->LoadFrom(ini);
}

std::vector<std::string> TRingvaneEnviron::LoadCollectingErrors() {
  std::vector<std::string> errors;
  struct TCollecting {
    explicit TCollecting(std::vector<std::string>* to) { gCollectedErrors = to; }
    ~TCollecting() { gCollectedErrors = nullptr; }
  } collecting(&errors);
  try {
    Load();
  } catch (const ERVEnvironFileNotFound& e) {
    errors.emplace_back(e.what());
  } catch (const ERVEnvironError& e) {
    errors.emplace_back(e.what());
  }
  return errors;
}

void TRingvaneEnviron::SaveTo(TIniFile& ini) const {
  for (const TSection* section : Sections())
    section->SaveTo(ini);
}

void TRingvaneEnviron::Save() const {
  // Opened on the existing file because SaveTo asks it whether an optional section is present.
  TIniFile ini(FileName);
  SaveTo(ini);
  ini.UpdateFile();
}

void TRingvaneEnviron::Save(const std::vector<std::string>& allowLines,
                            const std::vector<std::string>& denyLines) const {
  // Settings and both host lists go through the same TIniFile and one UpdateFile, so they are
  // written out together.
  TIniFile ini(FileName);
  SaveTo(ini);
  WriteHostList(ini, kHostsAllowSection, allowLines);
  WriteHostList(ini, kHostsDenySection, denyLines);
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
  Mqtt.Assign(other.Mqtt);
  Http.Assign(other.Http);
  Phonebook.Assign(other.Phonebook);
  CallLog.Assign(other.CallLog);
}

bool TRingvaneEnviron::SameAs(const TRingvaneEnviron& other) const {
  return EqualsNoCase(FileName, other.FileName) && Settings.SameAs(other.Settings) &&
         Adaptors.SameAs(other.Adaptors) && Tcp.SameAs(other.Tcp) &&
         Multicast.SameAs(other.Multicast) && Mqtt.SameAs(other.Mqtt) && Http.SameAs(other.Http) &&
         Phonebook.SameAs(other.Phonebook) && CallLog.SameAs(other.CallLog);
}

// ---- host lists

namespace {

// A host line as it is written: without the blanks at either end.
std::string_view HostName(std::string_view line) {
  return TrimView(line, " \t");
}

}  // namespace

void WriteHostList(TIniFile& ini, std::string_view section, const std::vector<std::string>& lines) {
  // The keys as a reader would take them back: trimmed, blank lines skipped, a repeat once.
  std::vector<std::string> hosts;
  std::set<std::string> seen;
  for (const std::string& line : lines) {
    std::string_view host = HostName(line);
    if (!host.empty() && seen.insert(AsciiLowerCase(host)).second)
      hosts.emplace_back(host);
  }
  // A list that reads back as it stands keeps its section where and as it is written, with its
  // comments.
  if (hosts == ini.ReadSectionKeys(section))
    return;
  ini.EraseSection(section);
  for (const std::string& host : hosts)
    ini.WriteString(section, host, "");
}

THostListCheck CheckHostList(const std::vector<std::string>& lines) {
  std::set<std::string> written;  // keys match without regard to case: a repeat is one key
  size_t used = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view host = HostName(lines[i]);
    if (host.empty())
      continue;
    if (host.find('=') != std::string_view::npos || host.front() == '[' || host.front() == ';')
      return {THostListCheck::hlNotAKey, i};
    if (!written.insert(AsciiLowerCase(host)).second)
      continue;
    // Each host is written as a line of its own: the name, "=" and CR LF.
    used += host.size() + 3;
    if (used > TIniFile::kMaxFileBytes)
      return {THostListCheck::hlTooLong, i};
  }
  return {};
}

void WriteHostList(const std::string& fileName, std::string_view section,
                   const std::vector<std::string>& lines) {
  TIniFile ini(fileName);
  WriteHostList(ini, section, lines);
  ini.UpdateFile();
}

}  // namespace rv
