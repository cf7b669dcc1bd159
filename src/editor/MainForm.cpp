/*
 * Runs the settings window over two copies of the settings: GlobalEnviron stands for what the file
 * holds, EditedEnviron for what the user has made of it. Entries() ties keys to controls, and
 * showing, storing and checking walk that one table. A change signal takes a value through
 * StoreEntry into EditedEnviron at once; OK runs Validate, CheckHostLists and SaveAll, and a save
 * that succeeds copies the edited settings over the others. The adapter list, the web users and
 * the host lists lie outside the table and have code of their own.
 */
#include "editor/MainForm.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPalette>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QScopedValueRollback>
#include <QScreen>
#include <QTextBlock>
#include <QTextCursor>
#include <QTreeWidget>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/IniFile.h"
#include "common/InstanceNames.h"
#include "common/PasswordFileWarning.h"
#include "common/TextUtil.h"
#include "common/WSock.h"
#include "desktop/MessageBox.h"
#include "desktop/UpDownEdit.h"
#include "editor/AdaptorEditForm.h"
#include "editor/BrokerPage.h"
#include "editor/BrokerProbe.h"
#include "editor/CallLogPage.h"
#include "editor/PhonebookPage.h"
#include "editor/WebPage.h"
#include "platform/NamedEvent.h"
#include "platform/ProgramDir.h"
#include "ui_BrokerPage.h"
#include "ui_CallLogPage.h"
#include "ui_MainForm.h"
#include "ui_PhonebookPage.h"
#include "ui_WebPage.h"

namespace rv {

namespace {

// Hints stay up this long.
constexpr int kHintDurationMs = 100000;

// The settings keep their texts as UTF-8 in std::string, the widgets use QString. Q leads to the
// widgets and S leads back.
QString Q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string S(const QString& text) {
  return text.toStdString();
}

// The key has to be one the table has: the result of FindKey is dereferenced without a test, so a
// name used in Entries() must match its key table.
const TKeyRow& Row(std::span<const TKeyRow> rows, std::string_view key) {
  return *FindKey(rows, key);
}

// What an edit, a combo or a memo holds.
QString TextOf(const QWidget* w) {
  // Each cast gives null for a widget of another class, so they can be tried in turn. A widget of
  // none of the three classes reads as empty text.
  if (auto* e = qobject_cast<const QLineEdit*>(w))
    return e->text();
  if (auto* u = qobject_cast<const TUpDownEdit*>(w))
    return u->text();
  if (auto* c = qobject_cast<const QComboBox*>(w))
    return c->currentText();
  return {};
}

void SetTextOf(QWidget* w, const QString& text) {
  // A combo gets its edit text and not a chosen item, since the stored value need not be among the
  // items on offer.
  if (auto* e = qobject_cast<QLineEdit*>(w))
    e->setText(text);
  else if (auto* u = qobject_cast<TUpDownEdit*>(w))
    u->setText(text);
  else if (auto* c = qobject_cast<QComboBox*>(w))
    c->setEditText(text);
}

// The number an edit holds for a key, or `otherwise` when it holds none (or one that does not fit
// the key's type).
template <class V>
V NumberIn(const QWidget* edit, const TKeyRow& row, V otherwise) {
  // Parsed by the rules for integers in the settings file, with blanks around the number dropped
  // and hexadecimal taken only where the key's row allows it.
  std::optional<int32_t> v = ParseIniInteger(TrimView(S(TextOf(edit))), row.AllowHex);
  if (!v)
    return otherwise;
  // The cast below would wrap round without a word: 70000 would turn into port 4464.
  if constexpr (std::is_same_v<V, uint16_t>) {
    if (*v < 0 || *v > 65535)
      return otherwise;
  }
  return static_cast<V>(*v);
}

// An empty memo has no lines; otherwise every line counts, an empty last one included.
QStringList LinesOf(const QPlainTextEdit* memo) {
  QString text = memo->toPlainText();
  // Without this test split would return one empty line for an empty text, and a cleared memo
  // would not equal a section that has no hosts.
  if (text.isEmpty())
    return {};
  return text.split(QLatin1Char('\n'));
}

std::vector<std::string> ToStd(const QStringList& lines) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(lines.size()));
  for (const QString& l : lines)
    out.push_back(S(l));
  return out;
}

// Order, case and blanks all count, so the same hosts in another order are a change worth saving.
bool SameLines(const QStringList& lines, const std::vector<std::string>& keys) {
  if (static_cast<size_t>(lines.size()) != keys.size())
    return false;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (S(lines[static_cast<qsizetype>(i)]) != keys[i])
      return false;
  }
  return true;
}

// The explanatory memos that read like tooltips.
void UseTooltipColours(QWidget* w) {
  QPalette p = w->palette();
  p.setColor(QPalette::Base, p.color(QPalette::ToolTipBase));
  p.setColor(QPalette::Text, p.color(QPalette::ToolTipText));
  w->setPalette(p);
}

bool IsSimulatorName(const QString& portName) {
  return portName.startsWith(QStringLiteral("DEMO:"), Qt::CaseInsensitive);
}

// Where a row of the adapter list keeps the keys of its entry besides the port name (column 1).
enum TEntryRole : int {
  // The roles below Qt::UserRole belong to Qt. The others count up from it, so no two keys share a
  // place in the row.
  kModemInitRole = Qt::UserRole,
  kAmiUserRole,
  kAmiSecretRole,
  kAmiMatchRole,
};

// The braces fill TAdaptorEntry in the order of its fields. All five are strings, so the compiler
// would not notice two that changed places.
TAdaptorEntry EntryOf(const TNDAdaptor& a) {
  return {Q(a.CommPortName), Q(a.ModemInit), Q(a.AmiUser), Q(a.AmiSecret), Q(a.AmiMatch)};
}

// The reverse of SetListItem; both have to use the same column and roles, or a key gets lost
// between the list and the dialog.
TAdaptorEntry EntryOf(const QTreeWidgetItem& item) {
  return {item.text(1), item.data(1, kModemInitRole).toString(),
          item.data(1, kAmiUserRole).toString(), item.data(1, kAmiSecretRole).toString(),
          item.data(1, kAmiMatchRole).toString()};
}

// Writes the keys of `edited` whose values differ from `loaded` (the same section as read from
// the file): a section kept by hand, whose keys the window shows, changes only where the user
// changed something. A section the user switches on gains the keys it lacks that the server's
// load needs (a file without the section would be refused otherwise); one that the file has
// switched on already stays as it is.
void SaveChangedKeys(TIniFile& ini, const TSection& edited, const TSection& loaded) {
  // The first pass finds out whether this save turns the section's switch from off to on, which
  // has to be known before the first key is written. In a section without a switch this stays
  // false, and changed keys alone are written.
  bool switchedOn = false;
  for (const TKeyRow& row : edited.Keys()) {
    if (row.IsSwitch)
      switchedOn = *std::get<bool*>(row.Value(const_cast<TSection&>(edited))) &&
                   !*std::get<bool*>(row.Value(const_cast<TSection&>(loaded)));
  }
  for (const TKeyRow& row : edited.Keys()) {
    // A key is written although unchanged when three things meet: the section was just switched
    // on, the key's row does not put up with a missing value, and the file has no such key.
    const bool required = switchedOn && !row.MissingKeeps && !row.Accepts(std::nullopt) &&
                          !ini.ReadValue(edited.SectionName, row.Key).has_value();
    std::visit(
        [&](const auto* value) {
          using V = std::remove_cvref_t<decltype(*value)>;
          // The row leads to the same field in the loaded section, hence to the same type. The
          // casts are needed because Value takes a section it could change; nothing is written
          // through these pointers.
          const V& before = *std::get<V*>(row.Value(const_cast<TSection&>(loaded)));
          // When the user changes just the port from 1883 to 8883 in a section that was already
          // on, one key is written and the others stay as they were typed into the file.
          if (*value == before && !required)
            return;
          if constexpr (std::is_same_v<V, std::string>)
            ini.WriteString(edited.SectionName, row.Key, *value);
          else if constexpr (std::is_same_v<V, bool>)
            ini.WriteBool(edited.SectionName, row.Key, *value);
          else
            ini.WriteInteger(edited.SectionName, row.Key, *value);
        },
        row.Value(const_cast<TSection&>(edited)));
  }
}

}  // namespace

// Tells by a named event under the server's instance name; the server itself is not contacted.
bool IsServerRunning() {
  return TNamedEvent::Exists(kServerInstanceName);
}

// The order of the steps counts. The pages must exist before their controls are connected, the
// switch handlers must be in place before FormCreate shows the values, and the handlers that store
// values are connected only after it, so that filling the window is not taken for editing.
TMainForm::TMainForm(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::MainForm>()) {
  ui_->setupUi(this);
  // The pages of the sections that came after the first five, each a form of its own.
  brokerPage_ = new TBrokerPage(ui_->SectionPageControl);
  ui_->SectionPageControl->addTab(brokerPage_, QStringLiteral("MQTT ブローカー"));
  phonebookPage_ = new TPhonebookPage(ProgramDir(), ui_->SectionPageControl);
  ui_->SectionPageControl->addTab(phonebookPage_, QStringLiteral("電話帳"));
  callLogPage_ = new TCallLogPage(ui_->SectionPageControl);
  ui_->SectionPageControl->addTab(callLogPage_, QStringLiteral("着信履歴"));
  webPage_ = new TWebPage(ui_->SectionPageControl);
  ui_->SectionPageControl->addTab(webPage_, QStringLiteral("Web ページ"));
  // A fixed border with the system menu and the minimise box only.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(size());
  // Centred on the screen from the start, not only when shown: the question about a missing
  // file comes up before the window does, and is centred on where the window will be.
  if (const QScreen* screen = this->screen()) {
    // The area's own corner is added because it need not be at 0: on a screen that starts at x =
    // 1920 and is 1280 wide, a window 600 wide goes to 1920 + 340 = 2260.
    const QRect area = screen->availableGeometry();
    move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
  }
  for (QWidget* memo : {ui_->Memo4, ui_->Memo5, ui_->Memo6, ui_->Memo7})
    UseTooltipColours(memo);
  ui_->AdaptorListView->setColumnWidth(0, 76);
  ui_->AdaptorListView->setColumnWidth(1, 156);
  ui_->AdaptorListView->setColumnWidth(2, 104);

  connect(ui_->OkButton, &QPushButton::clicked, this, &TMainForm::OkButtonClick);
  connect(ui_->CancelButton, &QPushButton::clicked, this, &TMainForm::CancelButtonClick);
  connect(ui_->EditNoteButton, &QPushButton::clicked, this, &TMainForm::EditNoteButtonClick);
  connect(ui_->LogDirSelButton, &QToolButton::clicked, this, &TMainForm::LogDirSelButtonClick);
  connect(ui_->AdaptorAddButton, &QPushButton::clicked, this, &TMainForm::AdaptorAddButtonClick);
  connect(ui_->AdaptorModifyButton, &QPushButton::clicked, this,
          &TMainForm::AdaptorModifyButtonClick);
  connect(ui_->AdaptorDeleteButton, &QPushButton::clicked, this,
          &TMainForm::AdaptorDeleteButtonClick);
  connect(ui_->AdaptorUpButton, &QToolButton::clicked, this, &TMainForm::AdaptorUpButtonClick);
  connect(ui_->AdaptorDownButton, &QToolButton::clicked, this, &TMainForm::AdaptorDownButtonClick);
  connect(ui_->AdaptorListView, &QTreeWidget::itemSelectionChanged, this,
          &TMainForm::AdaptorListViewSelectItem);
  connect(ui_->AdaptorListView, &QTreeWidget::itemDoubleClicked, this,
          &TMainForm::AdaptorListViewDblClick);
  // Checking a radio from the code runs the handler too, so each page's state follows its switch.
  for (QRadioButton* r : {ui_->TcpOnRadio, ui_->TcpOffRadio})
    connect(r, &QRadioButton::toggled, this, &TMainForm::TcpOnOffRadioClick);
  // Both radios of a pair report a change, so the handler can run twice for one click. That does
  // no harm, as it reads the state of the On radio each time and not the signal's argument.
  for (QRadioButton* r : {ui_->MCastOnRadio, ui_->MCastOffRadio})
    connect(r, &QRadioButton::toggled, this, &TMainForm::MCastOnOffRadioClick);
  Ui::BrokerPage& broker = brokerPage_->Form();
  for (QRadioButton* r : {broker.MqttOnRadio, broker.MqttOffRadio})
    connect(r, &QRadioButton::toggled, this, &TMainForm::MqttOnOffRadioClick);
  connect(broker.MqttTestButton, &QPushButton::clicked, this, &TMainForm::MqttTestButtonClick);
  Ui::CallLogPage& callLog = callLogPage_->Form();
  for (QRadioButton* r : {callLog.CallLogOnRadio, callLog.CallLogOffRadio})
    connect(r, &QRadioButton::toggled, this, &TMainForm::CallLogOnOffRadioClick);
  Ui::WebPage& web = webPage_->Form();
  for (QRadioButton* r : {web.HttpOnRadio, web.HttpOffRadio})
    connect(r, &QRadioButton::toggled, this, &TMainForm::HttpOnOffRadioClick);
  // The users are the page's list: each change of it is the section's users value.
  connect(webPage_, &TWebPage::UsersChanged, this,
          [this] { EditedEnviron->Http.Users = webPage_->Users(); });

  FormCreate();
  // Only now: filling the address combos' item lists sets their texts, which is no change of the
  // user's.
  ConnectEntries();
  // After the entries' own handlers, so that the notice sees the password just stored.
  connect(broker.MqttPasswordEdit, &QLineEdit::textChanged, this, &TMainForm::ShowPasswordNotice);
}

TMainForm::~TMainForm() = default;

void TMainForm::FormCreate() {
  const std::string dir = ProgramDir();
  IniFileName = Q(dir + kSettingsFileName);
  GlobalEnviron = std::make_unique<TRingvaneEnviron>(dir);
  EditedEnviron = std::make_unique<TRingvaneEnviron>(dir);
  // With an error_code exists does not throw, and a path that cannot be looked at counts as a
  // missing file.
  std::error_code ec;
  if (std::filesystem::exists(GlobalEnviron->FileName, ec)) {
    // A damaged file loads with its bad values at their defaults.
    IgnoreEnvironErrors = true;
    try {
      GlobalEnviron->Load();
    } catch (const std::exception&) {
      // Only a file that vanished between the look and the load gets here: its defaults stand.
    }
  } else {
    if (!Confirm(IniFileName + QStringLiteral(" ファイルが存在しません。\n") +
                     QStringLiteral("新規に作成しますか？"),
                 {}, this)) {
      // main asks for this after construction and ends the program without showing the window.
      created_ = false;
      return;
    }
    // When the new file cannot be written, the window still opens with the default values.
    // IsModified then finds no file and counts the settings as unsaved, and OK tries to write them
    // again.
    try {
      GlobalEnviron->Save();
    } catch (const EIniFileError& e) {
      ShowError(Q(e.what()), {}, this);
    }
  }
  // Both copies start out equal, so that IsModified later finds what the user changed, apart from
  // the adapter count that is corrected next.
  EditedEnviron->Assign(*GlobalEnviron);
  // The list holds the entries the file has, and a save writes their number: a file that
  // declares more entries than it holds counts as changed from the start.
  EditedEnviron->Adaptors.AdaptorCount = EditedEnviron->Adaptors.Count();
  SetHints();
  // Without a result the combos stay without items, and an address can still be typed in. The
  // loopback address is added by hand after those found.
  if (std::unique_ptr<TWSHostEnt> local = LookupHost("")) {
    QStringList addresses;
    for (const std::string& a : local->Addresses)
      addresses.append(Q(a));
    addresses.append(QStringLiteral("127.0.0.1"));
    ui_->TcpBindAddrCombo->addItems(addresses);
    ui_->MCastBindAddrCombo->addItems(addresses);
  }
  // Comes last because it overwrites the texts that addItems has just put into the address combos.
  ShowSettings();
}

void TMainForm::SetHints() {
  struct THint {
    // One text can serve several controls, as the one about the queue size does for the TCP and
    // the multicast page.
    std::initializer_list<QWidget*> Controls;
    const char* Text;
  };
  const THint hints[] = {
      {{ui_->LogLevelEdit},
       "ログデータの出力レベルを指定します。（1 ～ 4）\n"
       "\n"
       "1 = vanesrv.yyyymmdd.log ○  vanesrv.errors.log ×  vanesrv.number.log ×\n"
       "2 = vanesrv.yyyymmdd.log ○  vanesrv.errors.log ○  vanesrv.number.log ○\n"
       "3 = vanesrv.yyyymmdd.log ◎  vanesrv.errors.log ×  vanesrv.number.log ×\n"
       "4 = vanesrv.yyyymmdd.log ◎  vanesrv.errors.log ○  vanesrv.number.log ○\n"
       "\n"
       "○ = ファイルに出力  ◎ = ファイルに詳細出力  × = ファイルに出力しない"},
      {{ui_->AdaptorModifyButton},
       "左にある登録一覧の中から変更したいアダプタを選択して、\n"
       "このボタンをクリックするとそれを変更できます。"},
      {{ui_->AdaptorDeleteButton},
       "左にある登録一覧の中から削除したいアダプタを選択して、\n"
       "このボタンをクリックするとそれを削除できます。"},
      {{ui_->AdaptorRetryEdit},
       "アダプタがオープンできなかった場合（ポート指定時）、\n"
       "または自動設定できなかった場合（自動設定時）に\n"
       "リトライする間隔を秒単位で指定します。\n"
       "\n"
       "設定値範囲: 0 ～ 2147483 （0 = リトライしない）"},
      {{ui_->TcpBacklogEdit, ui_->MCastBacklogEdit},
       "着信した電話番号を入れておく送信キューの容量を設定します。\n"
       "ここで設定した容量を越えた場合は、キューに入らないため、\n"
       "その電話番号は破棄されることになります。\n"
       "普通の使い方をしている分には 10 程にしておけば充分です。\n"
       "\n"
       "設定値範囲: 1 ～ 255"},
      {{ui_->TcpBindAddrCombo},
       "複数のインターフェース（ＬＡＮカード）を持つ場合、\n"
       "どのＩＰアドレスにクライアントからの要求を受け付けるかを指定します。\n"
       "（ホスト名でも指定できます。）\n"
       "空欄にすると自動設定されます。"},
      {{ui_->TcpBindPortEdit},
       "バインドする（リスニングする）ポート番号を指定します。\n"
       "\n"
       "設定値範囲: 1 ～ 65535  （推奨範囲: 1024 ～）"},
      {{ui_->TcpMaxClientsEdit},
       "同時接続許可するクライアント数を指定します。\n"
       "\n"
       "設定値範囲: 0 ～ 2147483647"},
      {{ui_->TcpKeepAliveTimeoutEdit},
       "接続しているクライアントが生きているかどうかを確認するために、\n"
       "ここで指定した時間内にクライアントから送信があるかどうかを\n"
       "チェックするためのものです。秒単位で指定します。\n"
       "この時間内にクライアントから何らかのデータを受信しない場合は、\n"
       "そのクライアントとの接続を切断します。\n"
       "\n"
       "設定値範囲: 1 ～ 2147483\n"
       "※ クライアントは 60 秒間送信がないと NOP コマンドを送信しますので、\n"
       "　 60 秒より長い時間を指定して下さい。（60 秒以下ではクライアントとの接続が切れます。）"},
      {{ui_->TcpClientFilterCombo},
       "クライアントとの接続を受け入れるか否かをチェックするための関数名を指定します。\n"
       "関数名は vanefilt.so の任意のエクスポート関数名を指定します。\n"
       "vanefilt.so は利用者側作成のＤＬＬと差し替えることができます。\n"
       "ただしその場合はＤＬＬファイル名は vanefilt.so にする必要があります。\n"
       "\n"
       "オリジナルの vanefilt.so に含まれる関数名には以下のものがあります。\n"
       "\n"
       "\"server\"    ･･･ "
       "クライアントがサーバと同じＩＰアドレスならばそのクライアントとの接続を受け入れる。\n"
       "\"localhost\" ･･･ クライアントのＩＰアドレスが 127.0.0.1 ならば受け入れる。\n"
       "\"local\"     ･･･ "
       "クライアントのＩＰアドレスがサーバマシン上の任意のインターフェースのＩＰアドレスと同じなら"
       "ば受け入れる。\n"
       "\"allow\"     ･･･ 「TCP/IP "
       "フィルタ」ページの「許可するホスト群の設定」の中に該当するクライアントのみ、接続を受け入れ"
       "る。\n"
       "\"deny\"      ･･･ 「TCP/IP "
       "フィルタ」ページの「拒否するホスト群の設定」の中に該当するクライアントのみ、接続を拒否する"
       "。\n"
       "※ 空欄にするとすべてのクライアントとの接続を受け入れるので充分に注意して下さい。"},
      {{ui_->TcpAdminFilterCombo},
       "クライアントに管理者権限を与えるか否かをチェックするための関数名を指定します。\n"
       "関数名は vanefilt.so の任意のエクスポート関数名を指定します。\n"
       "vanefilt.so は利用者側作成のＤＬＬと差し替えることができます。\n"
       "ただしその場合はＤＬＬファイル名は vanefilt.so にする必要があります。\n"
       "\n"
       "オリジナルの vanefilt.so に含まれる関数名には以下のものがあります。\n"
       "\n"
       "\"server\"    ･･･ "
       "クライアントがサーバと同じＩＰアドレスならばそのクライアントに管理者権限を与える。\n"
       "\"localhost\" ･･･ クライアントのＩＰアドレスが 127.0.0.1 "
       "ならばそのクライアントに管理者権限を与える。\n"
       "\"local\"     ･･･ "
       "クライアントのＩＰアドレスがサーバマシン上の任意のインターフェースのＩＰアドレスと同じなら"
       "ばそのクライアントに管理者権限を与える。\n"
       "\"allow\"     ･･･ 「TCP/IP "
       "フィルタ」ページの「許可するホスト群の設定」の中に該当するクライアントのみ、管理者権限を与"
       "える。\n"
       "\"deny\"      ･･･ 「TCP/IP "
       "フィルタ」ページの「拒否するホスト群の設定」の中に該当するクライアントのみ、管理者権限を与"
       "えない。\n"
       "※ "
       "空欄にするとこのマシン（127.0.0.0/8）から接続したクライアントだけに管理者権限を与えます。"},
      {{ui_->MCastBindAddrCombo},
       "複数のインターフェース（ＬＡＮカード）を持つ場合、\n"
       "どのＩＰアドレスを使うかを指定します。\n"
       "（このＩＰアドレスをマルチキャストグループのメンバーシップとします。）\n"
       "空欄にすると自動設定されます。"},
      {{ui_->MCastBindPortEdit},
       "バインドするポート番号を指定します。\n"
       "\n"
       "設定値範囲: 0 ～ 65535  （推奨範囲: 1024 ～）\n"
       "※ 空欄または 0 にするとポート番号を自動設定します。"},
      {{ui_->MCastAddrEdit}, "224.0.0.0 ～ 239.255.255.255 の任意のアドレスを指定します。"},
      {{ui_->MCastPortEdit},
       "マルチキャストパケットの宛先ポート番号を指定します。\n"
       "\n"
       "設定値範囲: 1 ～ 65535"},
      {{ui_->MCastTtlEdit},
       "ＴＴＬ値（マルチキャストパケットの届く範囲）を設定します。\n"
       "\n"
       "0 … ローカルマシン内\n"
       "1 … セグメント内\n"
       "2 ～ 255 … ルータ越えさせる範囲（ホップ数）"},
  };
  for (const THint& h : hints) {
    for (QWidget* w : h.Controls)
      w->setToolTip(QString::fromUtf8(h.Text));
  }
  // The log directory's fallback is the program's own directory.
  ui_->Memo3->setPlainText(
      ui_->Memo3->toPlainText().replace(QStringLiteral("\"C:\\\""), Q("\"" + ProgramDir() + "\"")));
  // The search reaches the controls of the added pages too, whose hints were set by their own
  // constructors. It has to follow the loop above, since a widget without a hint is passed over.
  for (QWidget* w : findChildren<QWidget*>()) {
    if (!w->toolTip().isEmpty())
      w->setToolTipDuration(kHintDurationMs);
  }
}

// ---- showing and reading the values

std::vector<TMainForm::TEntry> TMainForm::Entries() const {
  using E = TRingvaneEnviron;
  // These take the settings object as an argument and do not capture one, so a row of the table is
  // tied to a section and not to a particular copy of the settings.
  auto settings = [](E& e) -> TSection& { return e.Settings; };
  auto adaptors = [](E& e) -> TSection& { return e.Adaptors; };
  auto tcp = [](E& e) -> TSection& { return e.Tcp; };
  auto mcast = [](E& e) -> TSection& { return e.Multicast; };
  QWidget* const settingsPage = ui_->SettingsTabSheet;
  QWidget* const tcpPage = ui_->TcpTabSheet;
  QWidget* const mcastPage = ui_->MCastTabSheet;
  auto mqtt = [](E& e) -> TSection& { return e.Mqtt; };
  auto phonebook = [](E& e) -> TSection& { return e.Phonebook; };
  auto callLog = [](E& e) -> TSection& { return e.CallLog; };
  auto http = [](E& e) -> TSection& { return e.Http; };
  QRadioButton* const tcpOn = ui_->TcpOnRadio;
  QRadioButton* const mcastOn = ui_->MCastOnRadio;
  const Ui::BrokerPage& b = brokerPage_->Form();
  QWidget* const mqttPage = brokerPage_;
  QRadioButton* const mqttOn = b.MqttOnRadio;
  // Fills in what the MQTT rows share: no second radio, the page's On radio as the switch that
  // decides whether they are checked, 0 for text that is no number, and the server's wording for a
  // fault.
  auto mqttKey = [&](std::string_view key, QWidget* control) {
    return TEntry{mqtt, Row(kMqttKeys, key), mqttPage, control, nullptr, mqttOn, 0, true};
  };
  const Ui::CallLogPage& c = callLogPage_->Form();
  QWidget* const callLogPage = callLogPage_;
  auto callLogKey = [&](std::string_view key, QWidget* control) {
    return TEntry{callLog, Row(kCallLogKeys, key), callLogPage, control,
                  nullptr, c.CallLogOnRadio,       0,           true};
  };
  const Ui::WebPage& h = webPage_->Form();
  QWidget* const webPage = webPage_;
  auto httpKey = [&](std::string_view key, QWidget* control) {
    return TEntry{http, Row(kHttpKeys, key), webPage, control, nullptr, h.HttpOnRadio};
  };
  // The order of the rows decides which fault Validate reports first. A row for a section's switch
  // has its two radios as Control and Other. The log level gives 2 as the number to store while
  // its edit holds none.
  return {
      {settings, Row(kSettingsKeys, "logDirName"), settingsPage, ui_->LogDirEdit},
      {settings, Row(kSettingsKeys, "logLevel"), settingsPage, ui_->LogLevelEdit, nullptr, nullptr,
       2},
      {settings, Row(kSettingsKeys, "logFileForcedWrites"), settingsPage, ui_->LogFileFW1Radio,
       ui_->LogFileFW0Radio},
      {adaptors, Row(kAdaptorsKeys, "connRetryInterval"), ui_->AdaptorTabSheet,
       ui_->AdaptorRetryEdit},
      {tcp, Row(kTcpKeys, "enabled"), tcpPage, tcpOn, ui_->TcpOffRadio},
      {tcp, Row(kTcpKeys, "backlog"), tcpPage, ui_->TcpBacklogEdit, nullptr, tcpOn},
      {tcp, Row(kTcpKeys, "bindAddr"), tcpPage, ui_->TcpBindAddrCombo, nullptr, tcpOn},
      {tcp, Row(kTcpKeys, "bindPort"), tcpPage, ui_->TcpBindPortEdit, nullptr, tcpOn},
      // The window checks the number of clients before the time-out.
      {tcp, Row(kTcpKeys, "maxClients"), tcpPage, ui_->TcpMaxClientsEdit, nullptr, tcpOn},
      {tcp, Row(kTcpKeys, "keepAliveTimeout"), tcpPage, ui_->TcpKeepAliveTimeoutEdit, nullptr,
       tcpOn},
      {tcp, Row(kTcpKeys, "clientFilter"), tcpPage, ui_->TcpClientFilterCombo, nullptr, tcpOn},
      {tcp, Row(kTcpKeys, "adminFilter"), tcpPage, ui_->TcpAdminFilterCombo, nullptr, tcpOn},
      {mcast, Row(kMulticastKeys, "enabled"), mcastPage, mcastOn, ui_->MCastOffRadio},
      {mcast, Row(kMulticastKeys, "backlog"), mcastPage, ui_->MCastBacklogEdit, nullptr, mcastOn},
      {mcast, Row(kMulticastKeys, "bindAddr"), mcastPage, ui_->MCastBindAddrCombo, nullptr,
       mcastOn},
      {mcast, Row(kMulticastKeys, "bindPort"), mcastPage, ui_->MCastBindPortEdit, nullptr, mcastOn},
      {mcast, Row(kMulticastKeys, "mcastAddr"), mcastPage, ui_->MCastAddrEdit, nullptr, mcastOn},
      {mcast, Row(kMulticastKeys, "mcastPort"), mcastPage, ui_->MCastPortEdit, nullptr, mcastOn},
      {mcast, Row(kMulticastKeys, "ttl"), mcastPage, ui_->MCastTtlEdit, nullptr, mcastOn},
      {mqtt, Row(kMqttKeys, "enabled"), mqttPage, mqttOn, b.MqttOffRadio, nullptr, 0, true},
      mqttKey("brokerHost", b.MqttBrokerHostEdit),
      mqttKey("brokerPort", b.MqttBrokerPortEdit),
      mqttKey("clientId", b.MqttClientIdEdit),
      mqttKey("topicPrefix", b.MqttTopicPrefixEdit),
      mqttKey("qos", b.MqttQosEdit),
      mqttKey("retain", b.MqttRetainCheck),
      mqttKey("keepAlive", b.MqttKeepAliveEdit),
      mqttKey("username", b.MqttUsernameEdit),
      mqttKey("password", b.MqttPasswordEdit),
      mqttKey("caFile", b.MqttCaFileEdit),
      mqttKey("discovery", b.MqttDiscoveryCheck),
      mqttKey("discoveryPrefix", b.MqttDiscoveryPrefixEdit),
      mqttKey("reconnectMaxDelay", b.MqttReconnectMaxDelayEdit),
      mqttKey("backlog", b.MqttBacklogEdit),
      {phonebook, Row(kPhonebookKeys, "fileName"), phonebookPage_,
       phonebookPage_->Form().PhonebookFileEdit, nullptr, nullptr, 0, true},
      {callLog, Row(kCallLogKeys, "enabled"), callLogPage, c.CallLogOnRadio, c.CallLogOffRadio,
       nullptr, 0, true},
      callLogKey("fileName", c.CallLogFileEdit),
      callLogKey("keepDays", c.CallLogKeepDaysEdit),
      callLogKey("maxCalls", c.CallLogMaxCallsEdit),
      {http, Row(kHttpKeys, "enabled"), webPage, h.HttpOnRadio, h.HttpOffRadio},
      httpKey("bindAddr", h.HttpBindAddrEdit),
      httpKey("bindPort", h.HttpBindPortEdit),
      httpKey("certFile", h.HttpCertFileEdit),
      httpKey("keyFile", h.HttpKeyFileEdit),
      httpKey("webRoot", h.HttpWebRootEdit),
      httpKey("maxClients", h.HttpMaxClientsEdit),
      httpKey("backlog", h.HttpBacklogEdit),
  };
}

void TMainForm::ShowSettings() {
  // While this is set StoreEntry returns at once, so filling one control cannot write a half-shown
  // window back into the settings. The rollback puts the flag back on each way out, an exception
  // included.
  const QScopedValueRollback<bool> showing(showing_, true);
  TRingvaneEnviron& env = *EditedEnviron;
  for (const TEntry& e : Entries()) {
    std::visit(
        [&e](auto* value) {
          using V = std::remove_pointer_t<decltype(value)>;
          if constexpr (std::is_same_v<V, std::string>) {
            SetTextOf(e.Control, Q(*value));
          } else if constexpr (std::is_same_v<V, bool>) {
            // Checking a radio runs its page's handler, so the page follows its switch.
            static_cast<QAbstractButton*>(e.Control)->setChecked(*value);
            // Qt does not let the checked radio of an exclusive pair be unchecked directly. A
            // false value therefore has to check the other radio, and that takes the mark off the
            // first. A check box has no other and needs only the line above.
            if (e.Other != nullptr)
              e.Other->setChecked(!*value);
          } else {
            SetTextOf(e.Control, QString::number(*value));
          }
        },
        e.Key.Value(e.Section(env)));
  }
  // Called outright as well, because a switch that already stands as the value says sends no
  // signal, and its page would keep the state it had.
  EnableTcpControls(env.Tcp.Enabled);
  EnableMCastControls(env.Multicast.Enabled);
  EnableMqttControls(env.Mqtt.Enabled);
  EnableCallLogControls(env.CallLog.Enabled);
  EnableHttpControls(env.Http.Enabled);
  webPage_->SetUsers(env.Http.Users);
  ShowPasswordNotice();

  ui_->AdaptorListView->clear();
  for (int i = 0; i < env.Adaptors.Count(); ++i) {
    auto* item = new QTreeWidgetItem(ui_->AdaptorListView);
    item->setText(0, QString::number(i));
    SetListItem(item, EntryOf(env.Adaptors.Item(i)));
  }
  // The old rows and their selection are gone, so the buttons are brought in line with the new
  // list.
  AdaptorListViewSelectItem();

  // The host lists are not part of the settings object. They are read straight from the file here
  // and compared with the file again in IsModified.
  const std::string file = S(IniFileName);
  auto show = [](QPlainTextEdit* memo, const std::vector<std::string>& hosts) {
    QStringList lines;
    for (const std::string& h : hosts)
      lines.append(Q(h));
    memo->setPlainText(lines.join(QLatin1Char('\n')));
  };
  show(ui_->TcpFilterAllowMemo, ReadHostList(file, kHostsAllowSection));
  show(ui_->TcpFilterDenyMemo, ReadHostList(file, kHostsDenySection));
}

void TMainForm::ConnectEntries() {
  for (const TEntry& e : Entries()) {
    // The entry is captured by copy: the table that Entries() returns is a temporary and is gone
    // after the loop, while the handler lives as long as the window.
    auto store = [this, e] { StoreEntry(e); };
    if (auto* edit = qobject_cast<QLineEdit*>(e.Control)) {
      connect(edit, &QLineEdit::textChanged, this, store);
    } else if (auto* upDown = qobject_cast<TUpDownEdit*>(e.Control)) {
      connect(upDown, &TUpDownEdit::textChanged, this, store);
    } else if (auto* combo = qobject_cast<QComboBox*>(e.Control)) {
      connect(combo, &QComboBox::editTextChanged, this, store);
    } else if (auto* check = qobject_cast<QCheckBox*>(e.Control)) {
      connect(check, &QCheckBox::toggled, this, store);
    } else {
      // What is left are the radio pairs, so a row that gets here must name both radios. Both are
      // connected, and the second signal of a click just stores the same value again.
      for (QRadioButton* r : {static_cast<QRadioButton*>(e.Control), e.Other})
        connect(r, &QRadioButton::toggled, this, store);
    }
  }
}

// Runs on each keystroke, so the text may be unfinished. An edit that holds "abc", or is empty for
// the moment, stores the row's NotANumber, and EditedEnviron has a number of the right type all
// the time.
void TMainForm::StoreEntry(const TEntry& e) {
  if (showing_)
    return;
  // Values of a disabled page are taken like the others.
  std::visit(
      [&e](auto* value) {
        using V = std::remove_pointer_t<decltype(value)>;
        if constexpr (std::is_same_v<V, std::string>) {
          *value = S(TextOf(e.Control));
        } else if constexpr (std::is_same_v<V, bool>) {
          *value = static_cast<QAbstractButton*>(e.Control)->isChecked();
        } else {
          *value = NumberIn<V>(e.Control, e.Key, static_cast<V>(e.NotANumber));
        }
      },
      e.Key.Value(e.Section(*EditedEnviron)));
}

// The list is the master and the section is built anew from it, so this has to follow whatever
// adds, changes, removes or moves a row. A row's position becomes the entry's place in the
// section.
void TMainForm::StoreAdaptorList() {
  TNDAdaptors& a = EditedEnviron->Adaptors;
  a.Clear();
  a.AdaptorCount = ui_->AdaptorListView->topLevelItemCount();
  for (int i = 0; i < a.AdaptorCount; ++i) {
    const TAdaptorEntry e = EntryOf(*ui_->AdaptorListView->topLevelItem(i));
    TNDAdaptor& entry = a.AddPort(S(e.PortName));
    entry.ModemInit = S(e.ModemInit);
    entry.AmiUser = S(e.AmiUser);
    entry.AmiSecret = S(e.AmiSecret);
    entry.AmiMatch = S(e.AmiMatch);
  }
}

QStringList TMainForm::AllowLines() const {
  return LinesOf(ui_->TcpFilterAllowMemo);
}

QStringList TMainForm::DenyLines() const {
  return LinesOf(ui_->TcpFilterDenyMemo);
}

// ---- checks

bool TMainForm::Validate(bool quiet, const QWidget* page) {
  // The entries are checked in the window's order, each against its row; a dispatch key only
  // while its page's switch is on. A number that is no number fails.
  for (const TEntry& e : Entries()) {
    if (page != nullptr && e.Page != page)
      continue;
    // Without a page the whole window is checked, and keys marked WhenEnabled are passed over
    // while their switch is off; such a row must therefore name a switch. With a page given the
    // switch is not asked, which lets the connection test check a page that is off.
    if (page == nullptr && e.Key.WhenEnabled && !e.Switch->isChecked())
      continue;
    // Stays without a value when neither radio of a pair is checked, and the key's rule then
    // judges it like a key missing from the file.
    std::optional<std::string> value;
    if (e.Key.Type != TKeyType::Bool) {
      // Taken from the control and not from EditedEnviron, where StoreEntry has already replaced a
      // text that is no number by a valid one.
      value = std::string(TrimView(S(TextOf(e.Control))));
    } else if (auto* box = qobject_cast<QCheckBox*>(e.Control)) {
      value = box->isChecked() ? "true" : "false";
    } else if (static_cast<QRadioButton*>(e.Control)->isChecked() || e.Other->isChecked()) {
      value = static_cast<QRadioButton*>(e.Control)->isChecked() ? "true" : "false";
    }
    if (e.Key.Accepts(value))
      continue;
    // IsModified asks quietly, so that closing the window neither changes the page nor brings up a
    // message about the input.
    if (!quiet) {
      // The page comes to the front first, because a control on a hidden page cannot show the
      // focus.
      ui_->SectionPageControl->setCurrentWidget(e.Page);
      // Of the two radios neither is the one to blame: the focus stays.
      if (e.Key.Type != TKeyType::Bool)
        e.Control->setFocus();
      // Keys without a text of the window's own fail with what the server says of them.
      ShowError(e.ServerText || e.Key.Message.empty()
                    ? Q(ErrorText(e.Section(*EditedEnviron).SectionName, e.Key.Key))
                    : Q(e.Key.Message),
                {}, this);
    }
    return false;
  }
  return true;
}

bool TMainForm::CheckHostLists() {
  struct TList {
    QPlainTextEdit* Memo;
    const char* Box;
  };
  const TList lists[] = {{ui_->TcpFilterAllowMemo, "許可するホスト群の設定"},
                         {ui_->TcpFilterDenyMemo, "拒否するホスト群の設定"}};
  for (const TList& list : lists) {
    const QStringList lines = LinesOf(list.Memo);
    THostListCheck check = CheckHostList(ToStd(lines));
    if (check.Fault == THostListCheck::hlOk)
      continue;
    ui_->SectionPageControl->setCurrentWidget(ui_->TcpFilterTabSheet);
    list.Memo->setFocus();
    // Marks the whole line at fault: the cursor starts at the beginning of the block and moves to
    // its end with the anchor left behind. Each line break of plain text starts a new block, so
    // the line's index in LinesOf is also its block number.
    QTextCursor cursor(list.Memo->document()->findBlockByNumber(static_cast<int>(check.Line)));
    cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    list.Memo->setTextCursor(cursor);
    const QString line = lines[static_cast<qsizetype>(check.Line)].trimmed();
    const QString where = QStringLiteral("「") + QString::fromUtf8(list.Box) +
                          QStringLiteral("」の \"") + line + QStringLiteral("\" ");
    // A line that cannot be a key is blamed alone. The other fault means there are too many hosts,
    // so its message speaks of this line and those after it.
    ShowError(check.Fault == THostListCheck::hlNotAKey
                  ? where + QStringLiteral("は設定ファイルに書き込めません。"
                                           "（\"=\" を含むもの、\"[\" または \";\" で始まるもの"
                                           "はホストとして使えません。）")
                  : where + QStringLiteral("から後は設定ファイルに書き込めません。"
                                           "（ホストの数が多すぎます。）"),
              {}, this);
    return false;
  }
  return true;
}

bool TMainForm::IsModified() {
  // Input that fails the check counts as a change. The settings may hold the fallback number for
  // it, which can equal the old value, and the comparison below would then miss what the user
  // typed.
  if (!Validate(true))
    return true;
  // The host lists are compared with the file as it is now, so hosts that another program changed
  // since the window opened count as a difference too, and so does a file that has vanished.
  const std::string file = S(IniFileName);
  std::error_code ec;
  return !EditedEnviron->SameAs(*GlobalEnviron) || !std::filesystem::exists(file, ec) ||
         !SameLines(AllowLines(), ReadHostList(file, kHostsAllowSection)) ||
         !SameLines(DenyLines(), ReadHostList(file, kHostsDenySection));
}

// ---- saving and closing

bool TMainForm::SaveAll() {
  const TRingvaneEnviron& saved = *EditedEnviron;
  try {
    // Only what the pages show is written: the sections without a page stay as the file holds
    // them, bad values and comments included, and not as the model read them (a bad value there
    // reads as its default).
    TIniFile ini(saved.FileName);
    // These four sections are written whole. The four after them are written key by key, so that
    // lines kept by hand stay as they are.
    for (const TSection* section : std::initializer_list<const TSection*>{
             &saved.Settings, &saved.Adaptors, &saved.Tcp, &saved.Multicast})
      section->SaveTo(ini);
    // GlobalEnviron must still hold the loaded values here, since SaveChangedKeys compares with
    // them. It is therefore brought up to date only after UpdateFile.
    SaveChangedKeys(ini, saved.Mqtt, GlobalEnviron->Mqtt);
    SaveChangedKeys(ini, saved.Phonebook, GlobalEnviron->Phonebook);
    SaveChangedKeys(ini, saved.CallLog, GlobalEnviron->CallLog);
    SaveChangedKeys(ini, saved.Http, GlobalEnviron->Http);
    WriteHostList(ini, kHostsAllowSection, ToStd(AllowLines()));
    WriteHostList(ini, kHostsDenySection, ToStd(DenyLines()));
    ini.UpdateFile();
  } catch (const EIniFileError& e) {
    ShowError(Q(e.what()), {}, this);
    return false;
  }
  // Only a save that reached the file becomes what the window compares against, so a failed one
  // still counts as unsaved when the window closes.
  GlobalEnviron->Assign(saved);
  return true;
}

// Faulty input, a refused question and a failed write each end the handler early and leave the
// window open with what the user entered.
void TMainForm::OkButtonClick() {
  if (!Validate(false) || !CheckHostLists())
    return;
  if (!Confirm(QStringLiteral("設定ファイルを更新してもよろしいですか？"), {}, this))
    return;
  if (!SaveAll())
    return;
  if (IsServerRunning()) {
    ShowInformation(
        QStringLiteral("変更内容を反映させるためには Ringvane サーバを再起動して下さい。\n"
                       "（Windows を再起動する必要はありません。）"),
        {}, this);
  }
  // Set only after a save that succeeded, so that closeEvent lets the window go without comparing
  // or asking again.
  closeWithoutAsking_ = true;
  close();
}

void TMainForm::CancelButtonClick() {
  close();
}

// Esc reaches a dialog as reject. Passing it on to close makes it ask about unsaved changes like
// the Cancel button and the close box.
void TMainForm::reject() {
  close();
}

bool TMainForm::FormCloseQuery() {
  // The comparison, which reads the file again, is skipped after a save because the flag is tested
  // first.
  if (closeWithoutAsking_ || !IsModified())
    return true;
  return Confirm(QStringLiteral("設定ファイルを更新しないで終了してもよろしいですか？"), {}, this);
}

void TMainForm::closeEvent(QCloseEvent* event) {
  if (FormCloseQuery()) {
    event->accept();
    // Calls done and not reject: reject is overridden to call close, which would lead back to this
    // handler.
    QDialog::done(QDialog::Rejected);
  } else {
    event->ignore();
  }
}

// ---- buttons

void TMainForm::EditNoteButtonClick() {
  ShowWarning(
      QStringLiteral("入力項目中にあるアップダウンコントロール（値の増減するためのもの）は\n"
                     "扱える値の上限が 32767 のため、それを超える値を設定したい場合は\n"
                     "エディットボックスに直接入力するようにして下さい。"),
      {}, this);
}

void TMainForm::LogDirSelButtonClick() {
  // Starts in the directory the logs go to now (the dialog falls back to the working directory
  // when that is not there).
  QString dir = QFileDialog::getExistingDirectory(
      this, QStringLiteral("ログファイル出力先ディレクトリの選択"),
      ui_->LogDirEdit->text().trimmed(), QFileDialog::ShowDirsOnly);
  // Empty after a cancel, and the old directory stays. A new one goes into the settings through
  // the edit's textChanged, like typed text.
  if (!dir.isEmpty())
    ui_->LogDirEdit->setText(dir);
}

// ---- the page switches

void TMainForm::TcpOnOffRadioClick() {
  EnableTcpControls(ui_->TcpOnRadio->isChecked());
}

void TMainForm::MCastOnOffRadioClick() {
  EnableMCastControls(ui_->MCastOnRadio->isChecked());
}

void TMainForm::MqttOnOffRadioClick() {
  EnableMqttControls(brokerPage_->Form().MqttOnRadio->isChecked());
}

void TMainForm::CallLogOnOffRadioClick() {
  EnableCallLogControls(callLogPage_->Form().CallLogOnRadio->isChecked());
}

void TMainForm::HttpOnOffRadioClick() {
  EnableHttpControls(webPage_->Form().HttpOnRadio->isChecked());
}

// ---- the broker page

void TMainForm::ShowPasswordNotice() {
  // ShowSettings calls this as well, since the first values are shown before the password edit's
  // handler is connected. The password is taken from EditedEnviron, so the notice follows what is
  // typed and not what was saved.
  brokerPage_->ShowPasswordNotice(
      MqttPasswordFileWarning(EditedEnviron->Mqtt, EditedEnviron->FileName));
}

void TMainForm::MqttTestButtonClick() {
  // The values are checked as a save would, whether the page is switched on or not: a test
  // with values the server would refuse says nothing.
  if (!Validate(false, brokerPage_))
    return;
  // ProbeBroker blocks this thread for up to its default of 5000 ms, and the window does not react
  // in that time; the cursor tells the user to wait.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // Uses the edited values, so a connection can be tried before anything is saved.
  const TBrokerAnswer answer = ProbeBroker(EditedEnviron->Mqtt, ProgramDir());
  // Put back before the answer is shown, or the message box would come up with the wait cursor.
  QApplication::restoreOverrideCursor();
  if (answer.Kind == TBrokerAnswer::baAccepted)
    ShowInformation(Q(answer.Text), {}, this);
  else
    ShowError(Q(answer.Text), {}, this);
}

namespace {

// Enables or disables a page's values together; entries are painted with the style's entry
// colour when enabled and with the button face when not, so a switched-off page reads as such.
void EnableValues(std::initializer_list<QWidget*> labels, std::initializer_list<QWidget*> entries,
                  bool enabled) {
  // These change their state alone and keep their colours, which is why check boxes and buttons
  // are passed here together with the labels.
  for (QWidget* w : labels)
    w->setEnabled(enabled);
  for (QWidget* w : entries) {
    w->setEnabled(enabled);
    // From the application's palette, not the widget's own: that holds the colour set last.
    const QPalette standard = QApplication::palette(w);
    QPalette p = w->palette();
    // A widget paints with the colour group of its present state, so all three get the colour;
    // with one group alone it would change when the window loses the focus or the entry is
    // disabled.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
      p.setColor(group, QPalette::Base,
                 standard.color(group, enabled ? QPalette::Base : QPalette::Button));
    w->setPalette(p);
  }
}

}  // namespace

void TMainForm::EnableTcpControls(bool enabled) {
  EnableValues(
      {ui_->TcpBacklogLabel, ui_->TcpBindAddrLabel, ui_->TcpBindPortLabel, ui_->TcpMaxClientsLabel,
       ui_->TcpKeepAliveTimeoutLabel, ui_->TcpKeepAliveTimeoutUnitLabel, ui_->TcpClientFilterLabel,
       ui_->TcpAdminFilterLabel},
      {ui_->TcpBacklogEdit, ui_->TcpBindAddrCombo, ui_->TcpBindPortEdit, ui_->TcpMaxClientsEdit,
       ui_->TcpKeepAliveTimeoutEdit, ui_->TcpClientFilterCombo, ui_->TcpAdminFilterCombo},
      enabled);
}

void TMainForm::EnableMqttControls(bool enabled) {
  const Ui::BrokerPage& b = brokerPage_->Form();
  // MqttTestButton is in neither list, so a connection can be tried while the page is switched
  // off. The check boxes and the file button stand with the labels because they keep their own
  // colours.
  EnableValues(
      {b.MqttBrokerHostLabel, b.MqttBrokerPortLabel, b.MqttClientIdLabel, b.MqttTopicPrefixLabel,
       b.MqttQosLabel, b.MqttRetainCheck, b.MqttKeepAliveLabel, b.MqttKeepAliveUnitLabel,
       b.MqttUsernameLabel, b.MqttPasswordLabel, b.MqttCaFileLabel, b.MqttCaFileSelButton,
       b.MqttDiscoveryLabel, b.MqttDiscoveryCheck, b.MqttDiscoveryPrefixLabel,
       b.MqttReconnectMaxDelayLabel, b.MqttReconnectMaxDelayUnitLabel, b.MqttBacklogLabel},
      {b.MqttBrokerHostEdit, b.MqttBrokerPortEdit, b.MqttClientIdEdit, b.MqttTopicPrefixEdit,
       b.MqttQosEdit, b.MqttKeepAliveEdit, b.MqttUsernameEdit, b.MqttPasswordEdit, b.MqttCaFileEdit,
       b.MqttDiscoveryPrefixEdit, b.MqttReconnectMaxDelayEdit, b.MqttBacklogEdit},
      enabled);
}

void TMainForm::EnableCallLogControls(bool enabled) {
  const Ui::CallLogPage& c = callLogPage_->Form();
  EnableValues({c.CallLogFileLabel, c.CallLogFileSelButton, c.CallLogKeepDaysLabel,
                c.CallLogKeepDaysUnitLabel, c.CallLogMaxCallsLabel, c.CallLogMaxCallsUnitLabel},
               {c.CallLogFileEdit, c.CallLogKeepDaysEdit, c.CallLogMaxCallsEdit}, enabled);
}

void TMainForm::EnableHttpControls(bool enabled) {
  const Ui::WebPage& h = webPage_->Form();
  EnableValues(
      {h.HttpBindAddrLabel, h.HttpBindPortLabel, h.HttpCertFileLabel, h.HttpCertFileSelButton,
       h.HttpKeyFileLabel, h.HttpKeyFileSelButton, h.HttpWebRootLabel, h.HttpWebRootSelButton,
       h.HttpMaxClientsLabel, h.HttpBacklogLabel, h.HttpUsersLabel},
      {h.HttpBindAddrEdit, h.HttpBindPortEdit, h.HttpCertFileEdit, h.HttpKeyFileEdit,
       h.HttpWebRootEdit, h.HttpMaxClientsEdit, h.HttpBacklogEdit, h.HttpUserList},
      enabled);
  // The buttons that belong to the user list are left to the page; the list itself is handled
  // above like an edit.
  webPage_->EnableUserButtons(enabled);
}

void TMainForm::EnableMCastControls(bool enabled) {
  EnableValues({ui_->MCastBacklogLabel, ui_->MCastBindAddrLabel, ui_->MCastBindPortLabel,
                ui_->MCastAddrLabel, ui_->MCastPortLabel, ui_->MCastTtlLabel},
               {ui_->MCastBacklogEdit, ui_->MCastBindAddrCombo, ui_->MCastBindPortEdit,
                ui_->MCastAddrEdit, ui_->MCastPortEdit, ui_->MCastTtlEdit},
               enabled);
}

// ---- the adapter list

void TMainForm::SetListItem(QTreeWidgetItem* item, const TAdaptorEntry& entry) {
  // The kind in column 2 is derived from the name and has to be set along with it. Column 0
  // depends on the row's position and is left to the caller.
  item->setText(1, entry.PortName);
  item->setText(2, AdaptorKindText(entry.PortName));
  item->setData(1, kModemInitRole, entry.ModemInit);
  item->setData(1, kAmiUserRole, entry.AmiUser);
  item->setData(1, kAmiSecretRole, entry.AmiSecret);
  item->setData(1, kAmiMatchRole, entry.AmiMatch);
}

bool TMainForm::IsPortRegistered(const QString& portName) const {
  for (int i = 0; i < ui_->AdaptorListView->topLevelItemCount(); ++i) {
    // Column 1 holds the whole port name, prefix included, so "FRITZ:fritz.box" and
    // "fritz:FRITZ.BOX" count as the same port.
    if (ui_->AdaptorListView->topLevelItem(i)->text(1).compare(portName, Qt::CaseInsensitive) == 0)
      return true;
  }
  return false;
}

// Column 0 shows the row's index from 0, so this has to follow a removal or a move. A row added at
// the end leaves the others' numbers right.
void TMainForm::RenumberAdaptors() {
  for (int i = 0; i < ui_->AdaptorListView->topLevelItemCount(); ++i)
    ui_->AdaptorListView->topLevelItem(i)->setText(0, QString::number(i));
}

void TMainForm::AdaptorListViewSelectItem() {
  QTreeWidget* list = ui_->AdaptorListView;
  QTreeWidgetItem* item = list->currentItem();
  // The current row alone is not enough: a row can stay current after its selection was taken off,
  // and the buttons would then act on a row that does not look chosen.
  const bool selected = item != nullptr && item->isSelected();
  const int at = selected ? list->indexOfTopLevelItem(item) : -1;
  ui_->AdaptorModifyButton->setEnabled(selected);
  ui_->AdaptorDeleteButton->setEnabled(selected);
  // Of three rows, row 0 cannot go up, since 0 > 0 is false, and row 2 cannot go down, since 2 < 2
  // is false. A single row can do neither.
  ui_->AdaptorUpButton->setEnabled(selected && at > 0);
  ui_->AdaptorDownButton->setEnabled(selected && at < list->topLevelItemCount() - 1);
}

void TMainForm::AdaptorListViewDblClick() {
  QTreeWidgetItem* item = ui_->AdaptorListView->currentItem();
  if (item != nullptr && item->isSelected())
    AdaptorModifyButtonClick();
}

void TMainForm::AdaptorAddButtonClick() {
  TAdaptorEntry entry;
  if (!ShowAdaptorAddDialog(entry, this))
    return;
  const QString& name = entry.PortName;
  // Automatic search and the simulator may be listed any number of times; a port only once.
  if (!name.isEmpty() && !IsSimulatorName(name) && IsPortRegistered(name)) {
    ShowError(name + QStringLiteral(" は既に登録されています。"), {}, this);
    return;
  }
  // Making the item with the list as its parent appends it and hands it to the list, which owns it
  // from then on. Its index, asked for next, is thus that of the last row.
  auto* item = new QTreeWidgetItem(ui_->AdaptorListView);
  item->setText(0, QString::number(ui_->AdaptorListView->indexOfTopLevelItem(item)));
  SetListItem(item, entry);
  StoreAdaptorList();
}

void TMainForm::AdaptorModifyButtonClick() {
  QTreeWidgetItem* item = ui_->AdaptorListView->currentItem();
  if (item == nullptr || !item->isSelected())
    return;
  // Kept to tell a new name from an unchanged one. Without it an entry whose other keys were
  // edited would find itself in the list and be refused as already registered.
  const QString old = item->text(1);
  TAdaptorEntry entry = EntryOf(*item);
  if (!ShowAdaptorModifyDialog(entry, this))
    return;
  const QString& name = entry.PortName;
  if (name.compare(old, Qt::CaseInsensitive) != 0 && !name.isEmpty() && !IsSimulatorName(name) &&
      IsPortRegistered(name)) {
    ShowError(name + QStringLiteral(" は既に登録されています。"), {}, this);
    return;
  }
  // Reached only when the name has passed, so a refused change leaves the row and the settings as
  // they were.
  SetListItem(item, entry);
  StoreAdaptorList();
}

void TMainForm::AdaptorDeleteButtonClick() {
  QTreeWidgetItem* item = ui_->AdaptorListView->currentItem();
  if (item == nullptr || !item->isSelected())
    return;
  // An entry with automatic search has no name, so the question would otherwise begin with a
  // blank.
  const QString name = item->text(1).isEmpty() ? QStringLiteral("(ポート自動設定)") : item->text(1);
  if (!Confirm(name + QStringLiteral(" を削除してもよろしいですか？"), {}, this))
    return;
  // Deleting the item also takes it out of the list. The numbers and the settings then follow the
  // remaining rows, and the buttons come last because another row, or none, may be selected now.
  delete item;
  RenumberAdaptors();
  StoreAdaptorList();
  AdaptorListViewSelectItem();
}

void TMainForm::MoveSelectedAdaptor(int by) {
  QTreeWidget* list = ui_->AdaptorListView;
  QTreeWidgetItem* item = list->currentItem();
  if (item == nullptr || !item->isSelected())
    return;
  const int at = list->indexOfTopLevelItem(item);
  // A step past either end is ignored, which also covers a list with one row.
  const int to = at + by;
  if (to < 0 || to >= list->topLevelItemCount())
    return;
  // Takes the row out without deleting it, so the keys kept in its roles move along. The target
  // needs no correction: in A, B, C, D with B moved by 1, taking B out leaves A, C, D, and
  // inserting at 2 gives A, C, B, D.
  list->takeTopLevelItem(at);
  list->insertTopLevelItem(to, item);
  // Taking the row out loses its selection. It is set again so that another click moves the same
  // row further.
  list->setCurrentItem(item);
  list->setFocus();
  RenumberAdaptors();
  StoreAdaptorList();
  AdaptorListViewSelectItem();
}

void TMainForm::AdaptorUpButtonClick() {
  MoveSelectedAdaptor(-1);
}

void TMainForm::AdaptorDownButtonClick() {
  MoveSelectedAdaptor(1);
}

}  // namespace rv
