#pragma once

// The settings model: one object per section of "vanesrv.ini", loaded with the checks the server
// relies on, and saved by the settings editor.
//
// Threads: the model has no locks. The server builds and loads GlobalEnviron on its start-up
// thread before any other thread exists; afterwards threads only read it, until the owner frees
// it after stopping them. The host list functions at the end may be called from any thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/IniFile.h"
#include "platform/Error.h"
#include "platform/ProgramDir.h"

namespace rv {

// A value fails its check, or its section or key is missing.
class ERVEnvironError : public EError {
 public:
  using EError::EError;
};

// The settings file does not exist.
class ERVEnvironFileNotFound : public EError {
 public:
  using EError::EError;
};

// While true, a value that fails its check keeps its current value instead of raising
// ERVEnvironError. False at start; the editor sets it before its load, the server never does.
extern std::atomic<bool> IgnoreEnvironErrors;

// The name of the settings file in the program's directory.
inline constexpr char kSettingsFileName[] = "vanesrv.ini";

class TSection;

// ---- Keys as rows
//
// Each key of a section is one TKeyRow: its name, the member that holds its value, its default
// and the check its value must pass. A section object's defaults, load, save, copy and comparison
// are loops over its rows, and the settings editor builds its own checks from the same rows, so
// a key's facts stand in one place. The rows of each section follow the section classes below.

// Where a row's value lives in a section object; the alternative gives the key's type.
using TKeyValueRef = std::variant<std::string*, bool*, int32_t*, uint16_t*>;

enum class TKeyType : uint8_t {
  Text,     // stored as read
  Bool,     // "true" or "false" in any case
  Integer,  // signed 32 bits
  Port,     // 16-bit unsigned, read and checked as an integer
};

struct TKeyRow {
 private:
  // A copy with one field changed: the step of the builders below. Defined ahead of them, as a
  // template used in a constant expression must be.
  template <class V, class A>
  constexpr TKeyRow Set(V TKeyRow::*field, A value) const {
    TKeyRow r = *this;
    r.*field = value;
    return r;
  }

 public:
  std::string_view Key;
  TKeyType Type = TKeyType::Text;
  // The member of the section object that holds the value (see Field below).
  TKeyValueRef (*Value)(TSection&) = nullptr;

  std::string_view DefaultText;
  // A text default known only at run time (a directory); used instead of DefaultText when set.
  std::string (*DefaultTextOf)() = nullptr;
  int32_t DefaultNumber = 0;  // Integer and Port; Bool: 0 or 1

  // Integer and Port: the accepted range, and what a missing or non-numeric value reads as (chosen
  // per key so that such a value fails the range, except where a missing key is meant to pass).
  int32_t Min = std::numeric_limits<int32_t>::min();
  int32_t Max = std::numeric_limits<int32_t>::max();
  int32_t MissingAs = -1;
  bool AllowHex = true;      // "0x" and "$" prefixes are accepted
  bool EmptyIsZero = false;  // an empty value reads as 0 ("automatic")

  bool NotBlank = false;  // Text: a value of blanks only fails
  // Text: a further check of the value as read; null when any text passes.
  bool (*Check)(std::string_view) = nullptr;
  bool ExactCase = false;  // Text: compared with regard to case (filter function names)

  // The key switches its section on (Bool). A failed check of a WhenEnabled key counts only while
  // the switch read before it is on; otherwise the value is ignored and the current one stays.
  bool IsSwitch = false;
  bool WhenEnabled = false;
  // A missing key keeps the current value without an error (the switch of a section that came
  // after the original ones: a section written without it is off).
  bool MissingKeeps = false;
  // Text: an empty value is saved only where the file already has the key, so that a key of
  // some entries alone (the modem's init) does not appear empty in every other one.
  bool OmitEmpty = false;

  // What the settings editor says when its entry for this key fails the check; empty for keys the
  // editor does not check. (The load's own error text is the same for every key: ErrorText.)
  std::string_view Message;

  // Builders, so that a table reads as one line of facts per key.
  constexpr TKeyRow Default(int32_t v) const { return Set(&TKeyRow::DefaultNumber, v); }
  constexpr TKeyRow Default(std::string_view v) const { return Set(&TKeyRow::DefaultText, v); }
  constexpr TKeyRow DefaultOf(std::string (*f)()) const { return Set(&TKeyRow::DefaultTextOf, f); }
  constexpr TKeyRow Range(int32_t lo, int32_t hi) const {
    TKeyRow r = *this;
    r.Min = lo;
    r.Max = hi;
    return r;
  }
  constexpr TKeyRow AtLeast(int32_t lo) const { return Set(&TKeyRow::Min, lo); }
  constexpr TKeyRow Missing(int32_t v) const { return Set(&TKeyRow::MissingAs, v); }
  constexpr TKeyRow DecimalOnly() const { return Set(&TKeyRow::AllowHex, false); }
  constexpr TKeyRow EmptyMeansZero() const { return Set(&TKeyRow::EmptyIsZero, true); }
  constexpr TKeyRow NotBlankText() const { return Set(&TKeyRow::NotBlank, true); }
  constexpr TKeyRow Checked(bool (*f)(std::string_view)) const { return Set(&TKeyRow::Check, f); }
  constexpr TKeyRow MayBeMissing() const { return Set(&TKeyRow::MissingKeeps, true); }
  constexpr TKeyRow SavedOnlyWhenSet() const { return Set(&TKeyRow::OmitEmpty, true); }
  constexpr TKeyRow CaseSensitive() const { return Set(&TKeyRow::ExactCase, true); }
  constexpr TKeyRow Switch() const { return Set(&TKeyRow::IsSwitch, true); }
  constexpr TKeyRow OnlyWhenEnabled() const { return Set(&TKeyRow::WhenEnabled, true); }
  constexpr TKeyRow Says(std::string_view m) const { return Set(&TKeyRow::Message, m); }

  // The number a value gives an Integer or Port key: `text` as read (trimmed), nullopt for a
  // missing key. A missing or non-numeric value gives MissingAs.
  int32_t Number(std::optional<std::string_view> text) const;
  // Whether a value passes the key's check. A text of exactly "*" counts as a missing key.
  bool Accepts(std::optional<std::string_view> text) const;
};

// The load's error for `key` of `section`.
std::string ErrorText(std::string_view section, std::string_view key);

// The row of `key` among `rows` (names as written); null when there is none.
constexpr const TKeyRow* FindKey(std::span<const TKeyRow> rows, std::string_view key) {
  for (const TKeyRow& row : rows) {
    if (row.Key == key)
      return &row;
  }
  return nullptr;
}
// The defaults of a key, for code outside the model that starts from the same values (the
// dispatchers' own configurations). A key that is not among the rows does not compile.
consteval int32_t KeyDefault(std::span<const TKeyRow> rows, std::string_view key) {
  return FindKey(rows, key)->DefaultNumber;
}
consteval std::string_view KeyDefaultText(std::span<const TKeyRow> rows, std::string_view key) {
  return FindKey(rows, key)->DefaultText;
}

// Abstract base of every section object. Concrete classes call SetDefaults() in their
// constructors, so every freshly built object holds the defaults.
class TSection {
 public:
  explicit TSection(std::string sectionName) : SectionName(std::move(sectionName)) {}
  virtual ~TSection() = default;
  TSection(const TSection&) = delete;
  TSection& operator=(const TSection&) = delete;

  std::string SectionName;

  // The rows of the section's keys, in the order they are read and written.
  virtual std::span<const TKeyRow> Keys() const = 0;
  // An optional section may be absent from the file: it then reads as its defaults, without an
  // error. (A section without keys counts as absent.)
  virtual bool Optional() const { return false; }

  // Puts every row's default in place.
  virtual void SetDefaults();
  // Reads and checks the rows in order; raises ERVEnvironError for the first bad value unless
  // IgnoreEnvironErrors is set.
  virtual void LoadFrom(const TIniFile& ini);
  // Writes the rows in order. A key whose line already reads as its value keeps the line as it
  // is, and a key that may be missing (MayBeMissing) is not added while it holds its default.
  // An optional section that the file does not hold is written only when a value differs
  // from its default, so files without it stay as they were.
  virtual void SaveTo(TIniFile& ini) const;
  // Whether every row holds its default.
  bool HoldsDefaults() const;

 protected:
  // Raises ERVEnvironError naming this section and `key`, unless IgnoreEnvironErrors is set.
  void RaiseError(std::string_view key) const;
  // Copy and comparison of the section name and every row. `other` is of this object's class
  // (the classes' typed Assign and SameAs make sure of that).
  void AssignKeys(const TSection& other);
  bool SameKeys(const TSection& other) const;
};

// Names the member that holds a row's value: Field<&TSettings::LogLevel>.
template <auto Member>
TKeyValueRef Field(TSection& section);

namespace detail {
template <class T>
struct MemberOf;
template <class C, class V>
struct MemberOf<V C::*> {
  using Class = C;
  using Value = V;
};
}  // namespace detail

template <auto Member>
TKeyValueRef Field(TSection& section) {
  using C = typename detail::MemberOf<decltype(Member)>::Class;
  return &(static_cast<C&>(section).*Member);
}

// A row for the member `Member`, its type taken from the member's.
template <auto Member>
constexpr TKeyRow Key(std::string_view name) {
  using V = typename detail::MemberOf<decltype(Member)>::Value;
  TKeyRow row;
  row.Key = name;
  row.Value = &Field<Member>;
  if constexpr (std::is_same_v<V, std::string>) {
    row.Type = TKeyType::Text;
  } else if constexpr (std::is_same_v<V, bool>) {
    row.Type = TKeyType::Bool;
  } else if constexpr (std::is_same_v<V, int32_t>) {
    row.Type = TKeyType::Integer;
  } else {
    static_assert(std::is_same_v<V, uint16_t>, "a key holds text, a Boolean or an integer");
    row.Type = TKeyType::Port;
    row.Min = 0;
    row.Max = 65535;
  }
  return row;
}

// [Settings]
class TSettings : public TSection {
 public:
  TSettings();

  std::string LogDirName;  // default: the program's directory
  int32_t LogLevel = 0;    // 1..4
  bool LogFileForcedWrites = false;

  std::span<const TKeyRow> Keys() const override;
  void Assign(const TSettings& other) { AssignKeys(other); }
  bool SameAs(const TSettings& other) const { return SameKeys(other); }
};

// [NumberDisplayAdaptor.n]: one adapter entry.
class TNDAdaptor : public TSection {
 public:
  explicit TNDAdaptor(std::string sectionName);
  // "NumberDisplayAdaptor.<index>"
  static std::string SectionNameFor(int index);

  std::string CommPortName;  // empty: search the serial ports
  // "MODEM:" entries: the modem's init commands, separated by ";"; empty: the default ones.
  std::string ModemInit;
  // An "AMI:" entry (Asterisk's manager interface): the manager user and its secret, and which
  // ringing channels are calls (a context or channel pattern with * and ?; empty: every one).
  std::string AmiUser;
  std::string AmiSecret;
  std::string AmiMatch;

  std::span<const TKeyRow> Keys() const override;
  void Assign(const TNDAdaptor& other) { AssignKeys(other); }
  bool SameAs(const TNDAdaptor& other) const { return SameKeys(other); }
};

// [NumberDisplayAdaptors] with its owned, ordered list of entries.
class TNDAdaptors : public TSection {
 public:
  TNDAdaptors();

  int32_t AdaptorCount = 0;       // entry sections to read; -1 and 0 mean none
  int32_t ConnRetryInterval = 0;  // seconds, 0..2147483; 0 = never retry

  std::span<const TKeyRow> Keys() const override;
  // SetDefaults (inherited) sets both numbers and leaves the list as it is.
  // Reads both numbers, clears the list, then reads entries 0 .. AdaptorCount-1, stopping at the
  // first section that is missing or has no keys.
  void LoadFrom(const TIniFile& ini) override;
  // Writes AdaptorCount (the field, not the list's length) and each entry's section.
  void SaveTo(TIniFile& ini) const override;
  // Copies the section name and both numbers; rebuilds the list with AddPort, each entry with
  // all of its keys.
  void Assign(const TNDAdaptors& other);
  // Also compares the entries position by position (not their section names): port names
  // without regard to case, the other keys exactly.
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

// Common part of the dispatch sections: the switch `enabled` and the queue capacity. Every key
// after `enabled` is checked only while the section is enabled.
class TDispInterfaceEnv : public TSection {
 public:
  using TSection::TSection;

  bool Enabled = false;
  int32_t Backlog = 0;  // 1..255
};

// [Dispatch.TCP]
class TDispTcpEnv : public TDispInterfaceEnv {
 public:
  TDispTcpEnv();

  std::string BindAddr;          // empty: chosen automatically
  uint16_t BindPort = 0;         // 1..65535
  int32_t KeepAliveTimeout = 0;  // seconds, 1..2147483
  int32_t MaxClients = 0;        // >= 0
  std::string ClientFilter;      // filter function name, case-sensitive; empty: all may connect
  // Filter function name, case-sensitive. Empty: only clients connected from a loopback address
  // (127.0.0.0/8) are administrators.
  std::string AdminFilter;

  std::span<const TKeyRow> Keys() const override;
  void Assign(const TDispTcpEnv& other) { AssignKeys(other); }
  bool SameAs(const TDispTcpEnv& other) const { return SameKeys(other); }
};

// [Dispatch.Multicast]
class TDispMulticastEnv : public TDispInterfaceEnv {
 public:
  TDispMulticastEnv();

  std::string BindAddr;    // empty: automatic
  uint16_t BindPort = 0;   // 0..65535; 0: automatic
  std::string MCastAddr;   // not blank
  uint16_t MCastPort = 0;  // 1..65535
  int32_t Ttl = 0;         // 0..255

  std::span<const TKeyRow> Keys() const override;
  void Assign(const TDispMulticastEnv& other) { AssignKeys(other); }
  bool SameAs(const TDispMulticastEnv& other) const { return SameKeys(other); }
};

// [Dispatch.MQTT]: calls published to an MQTT broker. An optional section: a file without it
// (every file written before it existed) reads as its defaults, with the dispatcher off.
class TDispMqttEnv : public TDispInterfaceEnv {
 public:
  TDispMqttEnv();

  std::string BrokerHost;         // host name or address, not blank
  uint16_t BrokerPort = 0;        // 1..65535
  std::string ClientId;           // not blank; default "ringvane-" + the host name
  std::string TopicPrefix;        // a topic without wildcards
  int32_t Qos = 0;                // 0..2, for the call messages
  bool Retain = false;            // the call messages are retained
  std::string Username;           // empty: none
  std::string Password;           // empty: none; never written to a log
  std::string CaFile;             // certificate authority file; set: TLS
  int32_t KeepAlive = 0;          // seconds, 5..65535
  bool Discovery = false;         // Home Assistant discovery messages
  std::string DiscoveryPrefix;    // a topic without wildcards
  int32_t ReconnectMaxDelay = 0;  // seconds, 1..2147483

  std::span<const TKeyRow> Keys() const override;
  bool Optional() const override { return true; }
  void Assign(const TDispMqttEnv& other) { AssignKeys(other); }
  bool SameAs(const TDispMqttEnv& other) const { return SameKeys(other); }
};

// [Dispatch.HTTP]: the web page, its JSON API, the event stream and the metrics. An optional
// section: a file without it reads as its defaults, with the dispatcher off.
class TDispHttpEnv : public TDispInterfaceEnv {
 public:
  TDispHttpEnv();

  std::string BindAddr;    // an IPv4 or IPv6 address, or "localhost"
  uint16_t BindPort = 0;   // 1..65535
  std::string CertFile;    // PEM certificate chain; with KeyFile set: TLS
  std::string KeyFile;     // PEM private key
  std::string Users;       // "name:hash,..." (common/PasswordHash.h); empty: nobody
  int32_t MaxClients = 0;  // connections served at once, 1..65535
  // The page's files; empty: the installed ones (or the source tree's for a build-tree program).
  std::string WebRoot;

  std::span<const TKeyRow> Keys() const override;
  bool Optional() const override { return true; }
  void Assign(const TDispHttpEnv& other) { AssignKeys(other); }
  bool SameAs(const TDispHttpEnv& other) const { return SameKeys(other); }
};

// [Phonebook]: names for the callers' numbers, which the server adds to what it publishes beyond
// the client protocol (the MQTT payload); the protocol's messages and the datagram never carry
// them. An optional section: a file without it (or with it empty) has no phonebook.
class TPhonebookEnv : public TSection {
 public:
  TPhonebookEnv();

  // The phonebook file (CSV, see common/Phonebook.h); empty: none. A relative path is taken
  // relative to the program's directory.
  std::string FileName;

  std::span<const TKeyRow> Keys() const override;
  bool Optional() const override { return true; }
  void Assign(const TPhonebookEnv& other) { AssignKeys(other); }
  bool SameAs(const TPhonebookEnv& other) const { return SameKeys(other); }
};

// [CallLog]: every call the hub dispatches, kept in an SQLite database that the web page and the
// memory commands of adapters without a memory of their own read back. An optional section: a
// file without it has no call log.
class TCallLogEnv : public TDispInterfaceEnv {
 public:
  TCallLogEnv();

  // The database file; a relative path is taken relative to the state directory of a service
  // that has one ($STATE_DIRECTORY), else to the settings file's directory.
  std::string FileName;
  int32_t KeepDays = 0;  // calls older than this many days are removed; 0: no age limit
  int32_t MaxCalls = 0;  // at most this many calls are kept, the oldest go first; 0: no limit

  std::span<const TKeyRow> Keys() const override;
  bool Optional() const override { return true; }
  void Assign(const TCallLogEnv& other) { AssignKeys(other); }
  bool SameAs(const TCallLogEnv& other) const { return SameKeys(other); }
};

// The default client identifier: "ringvane-" and the host name.
std::string DefaultMqttClientId();
// A topic (or topic prefix) that messages can be published under: not blank and without the
// wildcards "+" and "#".
bool IsPublishTopicText(std::string_view text);
// An address the HTTP dispatcher can bind: an IPv4 or IPv6 literal, or "localhost".
bool IsHttpBindAddr(std::string_view text);
// A users value that ParseUserList (common/PasswordHash.h) takes.
bool IsUserListText(std::string_view text);

// ---- The rows of each section

// Longest keepAliveTimeout / connRetryInterval in seconds: the largest whole number of seconds
// whose milliseconds still fit a signed 32-bit integer.
inline constexpr int32_t kMaxSettingSeconds = 2147483;

inline constexpr TKeyRow kSettingsKeys[] = {
    Key<&TSettings::LogDirName>("logDirName").DefaultOf(&ProgramDir),
    Key<&TSettings::LogLevel>("logLevel")
        .Default(2)
        .Range(1, 4)
        .Says("「ログ出力レベル」が正しくありません。"),
    Key<&TSettings::LogFileForcedWrites>("logFileForcedWrites")
        .Default(false)
        .Says("「ログファイル書き出し動作指定」が選択されていません。"),
};

inline constexpr TKeyRow kAdaptorKeys[] = {
    Key<&TNDAdaptor::CommPortName>("commPortName"),
    Key<&TNDAdaptor::ModemInit>("modemInit").MayBeMissing().SavedOnlyWhenSet(),
    // Only a telephone system's entry uses them; a file written before them reads as empty.
    Key<&TNDAdaptor::AmiUser>("amiUser").MayBeMissing(),
    Key<&TNDAdaptor::AmiSecret>("amiSecret").MayBeMissing(),
    Key<&TNDAdaptor::AmiMatch>("amiMatch").MayBeMissing(),
};

inline constexpr TKeyRow kAdaptorsKeys[] = {
    // A missing adaptorCount reads as -1, which passes: none to read.
    Key<&TNDAdaptors::AdaptorCount>("adaptorCount").Default(0).AtLeast(-1),
    Key<&TNDAdaptors::ConnRetryInterval>("connRetryInterval")
        .Default(60)
        .Range(0, kMaxSettingSeconds)
        .Says("「リトライ間隔」が正しくありません。"),
};

// The two keys every dispatch section begins with.
inline constexpr TKeyRow kDispatchEnabledKey =
    Key<&TDispInterfaceEnv::Enabled>("enabled").Default(false).Switch();
inline constexpr TKeyRow kDispatchBacklogKey =
    Key<&TDispInterfaceEnv::Backlog>("backlog").Default(10).Range(1, 255).OnlyWhenEnabled().Says(
        "「バックログ容量」が正しくありません。");

inline constexpr TKeyRow kTcpKeys[] = {
    kDispatchEnabledKey,
    kDispatchBacklogKey,
    Key<&TDispTcpEnv::BindAddr>("bindAddr").OnlyWhenEnabled(),
    Key<&TDispTcpEnv::BindPort>("bindPort")
        .Default(9876)
        .Range(1, 65535)
        .Missing(0)
        .OnlyWhenEnabled()
        .Says("「バインドするポート番号」が正しくありません。"),
    Key<&TDispTcpEnv::KeepAliveTimeout>("keepAliveTimeout")
        .Default(90)
        .Range(1, kMaxSettingSeconds)
        .Missing(0)
        .OnlyWhenEnabled()
        .Says("「接続継続のためのデータ受信待ち時間」が正しくありません。"),
    Key<&TDispTcpEnv::MaxClients>("maxClients")
        .Default(10)
        .AtLeast(0)
        .OnlyWhenEnabled()
        .Says("「同時接続クライアントの最大数」が正しくありません。"),
    Key<&TDispTcpEnv::ClientFilter>("clientFilter").CaseSensitive().OnlyWhenEnabled(),
    Key<&TDispTcpEnv::AdminFilter>("adminFilter").CaseSensitive().OnlyWhenEnabled(),
};

inline constexpr TKeyRow kMulticastKeys[] = {
    kDispatchEnabledKey,
    kDispatchBacklogKey,
    Key<&TDispMulticastEnv::BindAddr>("bindAddr").OnlyWhenEnabled(),
    // Empty or 0: automatic. Decimal only.
    Key<&TDispMulticastEnv::BindPort>("bindPort")
        .Default(0)
        .EmptyMeansZero()
        .DecimalOnly()
        .OnlyWhenEnabled()
        .Says("「バインドするポート番号」が正しくありません。"),
    // Stored as read (untrimmed). The group range 224.0.0.0/4 is not enforced.
    Key<&TDispMulticastEnv::MCastAddr>("mcastAddr")
        .Default("226.0.0.1")
        .NotBlankText()
        .OnlyWhenEnabled()
        .Says("「マルチキャストアドレス」を入力して下さい。"),
    Key<&TDispMulticastEnv::MCastPort>("mcastPort")
        .Default(9876)
        .Range(1, 65535)
        .Missing(0)
        .OnlyWhenEnabled()
        .Says("「マルチキャストパケットの宛先ポート番号」が正しくありません。"),
    Key<&TDispMulticastEnv::Ttl>("ttl").Default(1).Range(0, 255).OnlyWhenEnabled().Says(
        "「TTL」が正しくありません。"),
};

inline constexpr TKeyRow kMqttKeys[] = {
    kDispatchEnabledKey.MayBeMissing(),
    kDispatchBacklogKey,
    Key<&TDispMqttEnv::BrokerHost>("brokerHost")
        .Default("localhost")
        .NotBlankText()
        .OnlyWhenEnabled(),
    Key<&TDispMqttEnv::BrokerPort>("brokerPort")
        .Default(1883)
        .Range(1, 65535)
        .Missing(0)
        .OnlyWhenEnabled(),
    Key<&TDispMqttEnv::ClientId>("clientId")
        .DefaultOf(&DefaultMqttClientId)
        .NotBlankText()
        .OnlyWhenEnabled(),
    Key<&TDispMqttEnv::TopicPrefix>("topicPrefix")
        .Default("ringvane")
        .Checked(&IsPublishTopicText)
        .OnlyWhenEnabled(),
    Key<&TDispMqttEnv::Qos>("qos").Default(1).Range(0, 2).OnlyWhenEnabled(),
    Key<&TDispMqttEnv::Retain>("retain").Default(true).OnlyWhenEnabled(),
    Key<&TDispMqttEnv::Username>("username").CaseSensitive().OnlyWhenEnabled(),
    Key<&TDispMqttEnv::Password>("password").CaseSensitive().OnlyWhenEnabled(),
    Key<&TDispMqttEnv::CaFile>("caFile").CaseSensitive().OnlyWhenEnabled(),
    Key<&TDispMqttEnv::KeepAlive>("keepAlive").Default(60).Range(5, 65535).OnlyWhenEnabled(),
    Key<&TDispMqttEnv::Discovery>("discovery").Default(true).OnlyWhenEnabled(),
    Key<&TDispMqttEnv::DiscoveryPrefix>("discoveryPrefix")
        .Default("homeassistant")
        .Checked(&IsPublishTopicText)
        .OnlyWhenEnabled(),
    Key<&TDispMqttEnv::ReconnectMaxDelay>("reconnectMaxDelay")
        .Default(60)
        .Range(1, kMaxSettingSeconds)
        .OnlyWhenEnabled(),
};

// Every key may be left out: it then has its default.
inline constexpr TKeyRow kHttpKeys[] = {
    kDispatchEnabledKey.MayBeMissing(),
    kDispatchBacklogKey.Default(16).MayBeMissing(),
    Key<&TDispHttpEnv::BindAddr>("bindAddr")
        .Default("127.0.0.1")
        .Checked(&IsHttpBindAddr)
        .MayBeMissing()
        .OnlyWhenEnabled()
        .Says("「バインドするアドレス」が正しくありません。"),
    Key<&TDispHttpEnv::BindPort>("bindPort")
        .Default(8080)
        .Range(1, 65535)
        .Missing(0)
        .MayBeMissing()
        .OnlyWhenEnabled()
        .Says("「バインドするポート番号」が正しくありません。"),
    // Paths name files as written: compared with regard to case.
    Key<&TDispHttpEnv::CertFile>("certFile").CaseSensitive().MayBeMissing().OnlyWhenEnabled(),
    Key<&TDispHttpEnv::KeyFile>("keyFile").CaseSensitive().MayBeMissing().OnlyWhenEnabled(),
    Key<&TDispHttpEnv::Users>("users")
        .CaseSensitive()
        .Checked(&IsUserListText)
        .MayBeMissing()
        .OnlyWhenEnabled()
        .Says("「ユーザー」が正しくありません。"),
    Key<&TDispHttpEnv::MaxClients>("maxClients")
        .Default(256)
        .Range(1, 65535)
        .MayBeMissing()
        .OnlyWhenEnabled()
        .Says("「同時接続クライアントの最大数」が正しくありません。"),
    Key<&TDispHttpEnv::WebRoot>("webRoot").CaseSensitive().MayBeMissing().OnlyWhenEnabled(),
};

inline constexpr TKeyRow kPhonebookKeys[] = {
    // A path names a file as written: compared with regard to case.
    Key<&TPhonebookEnv::FileName>("fileName").CaseSensitive().MayBeMissing(),
};

inline constexpr TKeyRow kCallLogKeys[] = {
    kDispatchEnabledKey.MayBeMissing(),
    Key<&TCallLogEnv::FileName>("fileName")
        .Default("calls.sqlite")
        .NotBlankText()
        .CaseSensitive()
        .OnlyWhenEnabled(),
    // Up to about 270 years, so that the age in milliseconds is far from any overflow.
    Key<&TCallLogEnv::KeepDays>("keepDays").Default(365).Range(0, 100000).OnlyWhenEnabled(),
    Key<&TCallLogEnv::MaxCalls>("maxCalls").Default(100000).AtLeast(0).OnlyWhenEnabled(),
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
  TDispMqttEnv Mqtt;
  TDispHttpEnv Http;
  TPhonebookEnv Phonebook;
  TCallLogEnv CallLog;

  // Reads the sections in the order of Sections(). Raises ERVEnvironFileNotFound
  // ("<FileName> ファイルが存在しません。"), ERVEnvironError "<FileName>
  // ファイルを読み込めません。" for a file that exists but cannot be read whole as text
  // (TIniFile::ReadComplete; with IgnoreEnvironErrors it reads as empty instead), or
  // ERVEnvironError for the first bad value; values read before it stay.
  void Load();
  // Reads the file as Load does, with the same checks, but goes on past a bad value (which keeps
  // its current value) and returns every error, in the order Load meets them: the first is the
  // one Load raises. Empty: Load accepts the file. What a settings check reports; this thread
  // only (the collection is the calling thread's).
  std::vector<std::string> LoadCollectingErrors();
  // Writes the sections in the order of Sections() into the file (other sections and lines stay).
  // Throws EIniFileError.
  void Save() const;
  // Writes the sections, then replaces [hosts.allow] and [hosts.deny] with the lines given (as
  // WriteHostList), all in one image of the file that replaces the old one at once: a failed
  // write leaves the old file whole, host lists included. Throws EIniFileError.
  void Save(const std::vector<std::string>& allowLines,
            const std::vector<std::string>& denyLines) const;
  // Writes the sections into an open file (nothing is written to disk).
  void SaveTo(TIniFile& ini) const;
  void Assign(const TRingvaneEnviron& other);
  bool SameAs(const TRingvaneEnviron& other) const;

  // The section objects in file order: Settings, Adaptors, Tcp, Multicast, Mqtt, Http,
  // Phonebook, CallLog.
  std::array<const TSection*, 8> Sections() const {
    return {&Settings, &Adaptors, &Tcp, &Multicast, &Mqtt, &Http, &Phonebook, &CallLog};
  }
  std::array<TSection*, 8> Sections() {
    return {&Settings, &Adaptors, &Tcp, &Multicast, &Mqtt, &Http, &Phonebook, &CallLog};
  }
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
// that is not blank after trimming. When the section already reads back as those keys (same
// names, same order, same case), it is left as it is written. Throws EIniFileError.
void WriteHostList(const std::string& fileName, std::string_view section,
                   const std::vector<std::string>& lines);
// Writes a host list section into an open file (nothing is written to disk).
void WriteHostList(TIniFile& ini, std::string_view section, const std::vector<std::string>& lines);

// Whether WriteHostList can write a list so that it reads back as written. A line fails when,
// trimmed, it holds "=" or begins with "[" or ";" (it would read back as another key, a section
// header or a comment), or when the key lines up to it alone would make the file larger than a
// reader takes (TIniFile::kMaxFileBytes). Blank lines and repeats of a host are no fault: the
// first are skipped and the second written once. (The rest of the file counts too: a save whose
// whole text is too large is refused by TIniFile::UpdateFile.)
struct THostListCheck {
  enum TFault : uint8_t { hlOk, hlNotAKey, hlTooLong };
  TFault Fault = hlOk;
  size_t Line = 0;  // index into the lines of the first line that fails
};
THostListCheck CheckHostList(const std::vector<std::string>& lines);

}  // namespace rv
