/*
 * Translates between an adapter entry, whose kind is coded as a prefix of its port name, and the
 * widgets of a modal dialog. ShowDialog drives one round: SetEntry splits the name over the
 * widgets of its kind, the user edits, accept lets OK through when FirstFailure finds nothing, and
 * Entry joins the widgets into a name again. The table kKinds serves the splitting, the joining
 * and the notes, and one kind number indexes the table, the combo and the stacked pages alike. The
 * port list helpers at the end fill the combos.
 */
#include "editor/AdaptorEditForm.h"

#include <QPalette>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/TextUtil.h"
#include "desktop/MessageBox.h"
#include "desktop/UpDownEdit.h"
#include "ui_AdaptorEditForm.h"

namespace rv {

namespace {

struct TKindFacts {
  TAdaptorKind Kind;
  const char* Prefix;    // of the port name; null for the serial adapter
  uint16_t DefaultPort;  // of a network source
  const char* Note;      // null: the form's own (the serial adapter's)
};

// The rows stand in the order of TAdaptorKind, because FactsOf and KindChanged index the table by
// the enum's value without a check. A new kind needs its row at that position, and its item and
// page at the same position in the form's combo and stack.
const TKindFacts kKinds[] = {
    {TAdaptorKind::Serial, nullptr, 0, nullptr},
    {TAdaptorKind::Modem, "MODEM:", 0,
     "ナンバーディスプレイに対応したモデム（着信時に発信者番号を通知するモデム）を\n"
     "使う場合は、モデムを接続したデバイス名を入力して下さい。\n"
     "（例: /dev/ttyACM0）\n"
     "\n"
     "初期化コマンドは、発信者番号の通知を有効にするためにモデムへ送るコマンド\n"
     "です。コマンドが複数ある場合は \";\" で区切って入力して下さい。\n"
     "空欄にすると標準の初期化コマンドを使います。\n"
     "\n"
     "例）\n"
     "　ATZ;AT+VCID=1\n"
     "\n"
     "※ モデムは電話番号の検索（ポート自動設定）の対象にはなりません。"},
    {TAdaptorKind::Fritz, "FRITZ:", 1012,
     "FRITZ!Box のコールモニタから着信を受け取る場合は、FRITZ!Box のホスト名\n"
     "（またはＩＰアドレス）とポート番号を入力して下さい。ポート番号は通常\n"
     "1012 です。\n"
     "\n"
     "コールモニタは、FRITZ!Box につないだ電話機で #96*5* をダイヤルすると\n"
     "有効になります。\n"
     "\n"
     "例）\n"
     "　fritz.box"},
    {TAdaptorKind::Ami, "AMI:", 5038,
     "Asterisk のマネージャインターフェース（AMI）から着信を受け取る場合は、\n"
     "Asterisk のホスト名（またはＩＰアドレス）とポート番号、manager.conf に設定\n"
     "したユーザー名とシークレットを入力して下さい。ポート番号は通常 5038 です。\n"
     "\n"
     "「対象チャンネル」には、着信として扱うチャンネルまたはコンテキストの\n"
     "パターンを入力します。（\"*\" と \"?\" が使えます。）\n"
     "空欄にすると、呼び出し中のすべての着信チャンネルを扱います。\n"
     "\n"
     "例）\n"
     "　from-pstn\n"
     "　SIP/provider-*"},
};

const TKindFacts& FactsOf(TAdaptorKind kind) {
  return kKinds[static_cast<size_t>(kind)];
}

// The note reads like a tooltip: its colours, and no frame.
void UseTooltipColours(QWidget* w) {
  QPalette p = w->palette();
  p.setColor(QPalette::Base, p.color(QPalette::ToolTipBase));
  p.setColor(QPalette::Text, p.color(QPalette::ToolTipText));
  w->setPalette(p);
}

// A network source's "host[:port]": the port after the last colon, else the kind's default.
void SplitHostPort(const QString& rest, uint16_t defaultPort, QString& host, QString& port) {
  // For the default 1012, "fritz.box:1013" gives "fritz.box" and "1013", and "fritz.box" gives
  // "fritz.box" and "1012". A colon at the end leaves the port empty, which IsPortText does not
  // accept.
  const qsizetype colon = rest.lastIndexOf(QLatin1Char(':'));
  host = colon < 0 ? rest : rest.left(colon);
  port = colon < 0 ? QString::number(defaultPort) : rest.mid(colon + 1);
}

// The reverse of SplitHostPort. The default port is left out: "fritz.box" with "1012" becomes
// "FRITZ:fritz.box", with "1013" it becomes "FRITZ:fritz.box:1013".
QString JoinHostPort(const char* prefix, const QString& host, const QString& port,
                     uint16_t defaultPort) {
  QString name = QString::fromLatin1(prefix) + host;
  bool ok = false;
  // toUInt has to stand on the left, since it sets the ok that the right side reads. Text that is
  // no number is appended as typed and not taken for the default.
  if (port.toUInt(&ok) != defaultPort || !ok)
    name += QLatin1Char(':') + port;
  return name;
}

// A port as the server reads one: decimal, 1..65535.
bool IsPortText(const QString& text) {
  bool ok = false;
  const uint value = text.toUInt(&ok);
  // The plus sign is tested apart, so that "+80" fails although it can be read as a number. Empty
  // text fails on ok, 0 and 65536 fail on the range.
  return ok && !text.startsWith(QLatin1Char('+')) && value >= 1 && value <= 65535;
}

// A host as the port name can carry it: no colon (it would read as the port's start), no blank.
bool IsHostText(const QString& text) {
  // An IPv6 address such as "::1" fails here because of its colons. Empty text passes, so a caller
  // has to test for that itself, as FirstFailure does.
  return !text.contains(QLatin1Char(':')) &&
         std::none_of(text.begin(), text.end(), [](QChar c) { return c.isSpace(); });
}

bool ShowDialog(const QString& title, TAdaptorEntry& entry, QWidget* parent) {
  TAdaptorEditForm dialog(parent);
  dialog.setWindowTitle(title);
  dialog.SetEntry(entry);
  if (dialog.exec() != QDialog::Accepted)
    return false;
  // entry still holds the old name at this point, which the comparison needs: "fritz:fritz.box"
  // comes back from Entry as "FRITZ:fritz.box" and gets its old spelling again, so that OK without
  // a change leaves the entry equal. A serial name is not compared, so a change of case in it is
  // taken.
  TAdaptorEntry edited = dialog.Entry();
  // The dialog writes a prefix in capitals: a name that said the same in other case stays.
  if (AdaptorKindOf(edited.PortName) != TAdaptorKind::Serial &&
      edited.PortName.compare(entry.PortName, Qt::CaseInsensitive) == 0)
    edited.PortName = entry.PortName;
  entry = edited;
  return true;
}

}  // namespace

// The serial row has no prefix and is passed over, so a name that matches no prefix, the empty one
// included, leaves the loop as Serial.
TAdaptorKind AdaptorKindOf(const QString& portName) {
  for (const TKindFacts& k : kKinds) {
    if (k.Prefix != nullptr && portName.startsWith(QLatin1String(k.Prefix), Qt::CaseInsensitive))
      return k.Kind;
  }
  return TAdaptorKind::Serial;
}

// AdaptorKindOf counts the simulator and the empty name as Serial, so that case breaks out of the
// switch and the name itself is looked at below.
QString AdaptorKindText(const QString& portName) {
  switch (AdaptorKindOf(portName)) {
    case TAdaptorKind::Modem:
      return QStringLiteral("モデム");
    case TAdaptorKind::Fritz:
      return QStringLiteral("FRITZ!Box");
    case TAdaptorKind::Ami:
      return QStringLiteral("Asterisk");
    case TAdaptorKind::Serial:
      break;
  }
  if (portName.isEmpty())
    return QStringLiteral("ポート自動設定");
  if (portName.startsWith(QStringLiteral("DEMO:"), Qt::CaseInsensitive))
    return QStringLiteral("シミュレータ使用");
  return QStringLiteral("ポート指定");
}

TAdaptorEditForm::TAdaptorEditForm(QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::AdaptorEditForm>()) {
  ui_->setupUi(this);
  setFixedSize(size());
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  UseTooltipColours(ui_->Memo1);
  // Read before FormCreate runs: SetEntry there calls KindChanged, which writes serialNote_ back
  // into the memo and would blank it if nothing had been kept yet.
  serialNote_ = ui_->Memo1->toPlainText();
  // A secret is typed and never shown back: nothing may copy it out of the edit either.
  ui_->AmiSecretEdit->setContextMenuPolicy(Qt::NoContextMenu);
  // accept is virtual, so the button ends up in the override below and its checks, not in
  // QDialog's own version.
  connect(ui_->OkButton, &QPushButton::clicked, this, &QDialog::accept);
  connect(ui_->CancelButton, &QPushButton::clicked, this, &QDialog::reject);
  connect(ui_->AdaptorKindCombo, &QComboBox::currentIndexChanged, this,
          &TAdaptorEditForm::KindChanged);
  FormCreate();
}

TAdaptorEditForm::~TAdaptorEditForm() = default;

void TAdaptorEditForm::FormCreate() {
  QStringList names;
  GetSerialPortNames(names);
  names = SortedPortNames(names);
  ui_->CommPortNameCombo->addItems(names);
  // Adding items to an empty combo makes the first one current. The text is blanked again because
  // a blank port means automatic search, which a port chosen by accident would replace.
  ui_->CommPortNameCombo->setEditText(QString());
  QStringList devices;
  for (const QString& name : names)
    devices.append(QStringLiteral("/dev/") + name);
  ui_->ModemDeviceCombo->addItems(devices);
  // The empty entry also clears the device text that addItems has just set, and leaves the dialog
  // on the serial kind with a blank port until a caller shows an entry of its own.
  SetEntry({});
}

// Swaps the page and the note only. What was typed for another kind stays in its widgets and is
// there again when the user switches back, though Entry reads the current kind alone.
void TAdaptorEditForm::KindChanged(int index) {
  ui_->AdaptorKindStack->setCurrentIndex(index);
  const char* note = kKinds[static_cast<size_t>(index)].Note;
  ui_->Memo1->setPlainText(note == nullptr ? serialNote_ : QString::fromUtf8(note));
}

void TAdaptorEditForm::SetEntry(const TAdaptorEntry& entry) {
  const TAdaptorKind kind = AdaptorKindOf(entry.PortName);
  const TKindFacts& facts = FactsOf(kind);
  // The name without its prefix: "AMI:pbx:5039" leaves "pbx:5039". The prefixes are plain ASCII,
  // so their length in bytes is also their length in characters.
  const QString rest =
      facts.Prefix == nullptr ? entry.PortName : entry.PortName.mid(std::strlen(facts.Prefix));
  // All kinds are reset before the switch fills one of them, so nothing of an entry shown earlier
  // is left to appear when the user changes the kind.
  ui_->CommPortNameCombo->setEditText(QString());
  ui_->ModemDeviceCombo->setEditText(QString());
  for (QLineEdit* e : {ui_->ModemInitEdit, ui_->FritzHostEdit, ui_->AmiHostEdit, ui_->AmiUserEdit,
                       ui_->AmiSecretEdit, ui_->AmiMatchEdit})
    e->clear();
  ui_->FritzPortEdit->setText(QString::number(FactsOf(TAdaptorKind::Fritz).DefaultPort));
  ui_->AmiPortEdit->setText(QString::number(FactsOf(TAdaptorKind::Ami).DefaultPort));
  QString host, port;
  switch (kind) {
    case TAdaptorKind::Serial:
      ui_->CommPortNameCombo->setEditText(rest);
      break;
    case TAdaptorKind::Modem:
      ui_->ModemDeviceCombo->setEditText(rest);
      ui_->ModemInitEdit->setText(entry.ModemInit);
      break;
    case TAdaptorKind::Fritz:
      SplitHostPort(rest, facts.DefaultPort, host, port);
      ui_->FritzHostEdit->setText(host);
      ui_->FritzPortEdit->setText(port);
      break;
    case TAdaptorKind::Ami:
      SplitHostPort(rest, facts.DefaultPort, host, port);
      ui_->AmiHostEdit->setText(host);
      ui_->AmiPortEdit->setText(port);
      ui_->AmiUserEdit->setText(entry.AmiUser);
      ui_->AmiSecretEdit->setText(entry.AmiSecret);
      ui_->AmiMatchEdit->setText(entry.AmiMatch);
      break;
  }
  ui_->AdaptorKindCombo->setCurrentIndex(static_cast<int>(kind));
  // Called outright because setCurrentIndex signals a change only: from Serial to Serial the page
  // and the note would otherwise not be set.
  KindChanged(static_cast<int>(kind));
}

// Converts without checking. ShowDialog calls it after accept has let the dialog close, so the
// kind's entries have passed FirstFailure by then.
TAdaptorEntry TAdaptorEditForm::Entry() const {
  TAdaptorEntry entry;
  const auto kind = static_cast<TAdaptorKind>(ui_->AdaptorKindCombo->currentIndex());
  const TKindFacts& facts = FactsOf(kind);
  switch (kind) {
    case TAdaptorKind::Serial:
      entry.PortName = ui_->CommPortNameCombo->currentText().trimmed();
      break;
    case TAdaptorKind::Modem: {
      // A blank device would come out as the bare directory "/dev/"; FirstFailure turns a blank
      // one away before OK gets this far.
      QString device = ui_->ModemDeviceCombo->currentText().trimmed();
      // A bare name is a device under /dev/, as for the serial adapter.
      if (!device.startsWith(QLatin1Char('/')))
        device = QStringLiteral("/dev/") + device;
      entry.PortName = QString::fromLatin1(facts.Prefix) + device;
      entry.ModemInit = ui_->ModemInitEdit->text().trimmed();
      break;
    }
    case TAdaptorKind::Fritz:
      entry.PortName = JoinHostPort(facts.Prefix, ui_->FritzHostEdit->text().trimmed(),
                                    ui_->FritzPortEdit->text().trimmed(), facts.DefaultPort);
      break;
    case TAdaptorKind::Ami:
      entry.PortName = JoinHostPort(facts.Prefix, ui_->AmiHostEdit->text().trimmed(),
                                    ui_->AmiPortEdit->text().trimmed(), facts.DefaultPort);
      entry.AmiUser = ui_->AmiUserEdit->text().trimmed();
      entry.AmiSecret = ui_->AmiSecretEdit->text().trimmed();
      entry.AmiMatch = ui_->AmiMatchEdit->text().trimmed();
      break;
  }
  return entry;
}

// The lambdas host and port write the message and return the widget to blame, or return null and
// leave the message alone, so each case can chain them and stop at the first fault.
QWidget* TAdaptorEditForm::FirstFailure(QString& message) const {
  auto blank = [](const QString& text) { return text.trimmed().isEmpty(); };
  auto host = [&](QLineEdit* edit) -> QWidget* {
    if (blank(edit->text())) {
      message = QStringLiteral("「ホスト名」を入力して下さい。");
      return edit;
    }
    // Trimmed as Entry trims it: blanks around the host are forgiven, one inside it is not.
    if (!IsHostText(edit->text().trimmed())) {
      message = QStringLiteral("「ホスト名」が正しくありません。");
      return edit;
    }
    return nullptr;
  };
  auto port = [&](TUpDownEdit* edit) -> QWidget* {
    if (IsPortText(edit->text().trimmed()))
      return nullptr;
    message = QStringLiteral("「ポート番号」が正しくありません。");
    return edit;
  };
  switch (static_cast<TAdaptorKind>(ui_->AdaptorKindCombo->currentIndex())) {
    // Nothing to check: the port name is taken as typed, and the empty one asks for automatic
    // search.
    case TAdaptorKind::Serial:
      return nullptr;
    case TAdaptorKind::Modem:
      if (blank(ui_->ModemDeviceCombo->currentText())) {
        message = QStringLiteral("「デバイス」を入力して下さい。");
        return ui_->ModemDeviceCombo;
      }
      return nullptr;
    case TAdaptorKind::Fritz:
      if (QWidget* w = host(ui_->FritzHostEdit))
        return w;
      return port(ui_->FritzPortEdit);
    case TAdaptorKind::Ami:
      if (QWidget* w = host(ui_->AmiHostEdit))
        return w;
      if (QWidget* w = port(ui_->AmiPortEdit))
        return w;
      if (blank(ui_->AmiUserEdit->text())) {
        message = QStringLiteral("「ユーザー名」を入力して下さい。");
        return ui_->AmiUserEdit;
      }
      if (blank(ui_->AmiSecretEdit->text())) {
        message = QStringLiteral("「シークレット」を入力して下さい。");
        return ui_->AmiSecretEdit;
      }
      return nullptr;
  }
  return nullptr;
}

void TAdaptorEditForm::accept() {
  QString message;
  if (QWidget* failed = FirstFailure(message)) {
    // Returning without QDialog::accept keeps the dialog open, with the focus already on the
    // widget at fault when the message is closed.
    failed->setFocus();
    ShowError(message, {}, this);
    return;
  }
  QDialog::accept();
}

bool ShowAdaptorAddDialog(TAdaptorEntry& entry, QWidget* parent) {
  return ShowDialog(QStringLiteral("ナンバーディスプレイアダプタの追加"), entry, parent);
}

bool ShowAdaptorModifyDialog(TAdaptorEntry& entry, QWidget* parent) {
  return ShowDialog(QStringLiteral("ナンバーディスプレイアダプタの変更"), entry, parent);
}

void GetSerialPortNames(QStringList& list, const std::string& sysClassTty) {
  std::vector<std::string> names;
  // The overload that takes a vector of std::string does the search; the type of names selects it
  // and keeps this function from calling itself.
  rv::GetSerialPortNames(names, sysClassTty);
  for (const std::string& name : names)
    list.append(QString::fromStdString(name));
}

QStringList SortedPortNames(const QStringList& names) {
  std::vector<std::string> sorted;
  for (const QString& name : names)
    sorted.push_back(name.toStdString());
  // unique drops equal neighbours only, so the sort has to come first and disregard case in the
  // same way. It is stable so that the first of two spellings stays in front and survives: "COM3",
  // "com1", "com3" give "com1", "COM3".
  std::stable_sort(sorted.begin(), sorted.end(), LessNoCase);
  sorted.erase(std::unique(sorted.begin(), sorted.end(), EqualsNoCase), sorted.end());
  QStringList out;
  for (const std::string& name : sorted)
    out.append(QString::fromStdString(name));
  return out;
}

}  // namespace rv
