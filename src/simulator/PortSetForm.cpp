/*
 * Turns the two typed texts into a bound TWSStreamSock. OK leads through accept to done, which
 * lets FormCloseQuery run CheckPortSetting and then bind; the socket rests in socket_ until
 * TakeSocket moves it out. A refused text or an EWSockError ends in an error box with the dialog
 * still open.
 */
#include "simulator/PortSetForm.h"

#include <QLayout>
#include <QPushButton>
#include <cctype>
#include <charconv>

#include "common/WSStreamSock.h"
#include "common/WSock.h"
#include "desktop/DesktopProgram.h"
#include "desktop/MessageBox.h"
#include "desktop/UpDownEdit.h"
#include "ui_PortSetForm.h"

namespace rv {
namespace {

constexpr const char* kNoAddress = "ＩＰアドレスを入力して下さい。";
constexpr const char* kBadPort = "ポート番号が正しくありません。";

// A whole 32-bit decimal number: leading blanks, an optional sign, digits and nothing else.
bool ParseWholeNumber(const std::string& text, int32_t& value) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
    ++i;
  const char* first = text.data() + i;
  const char* last = text.data() + text.size();
  // from_chars reads a '-' but no '+', so a plus is stepped over here. Before a '-' it stays,
  // which makes "+-5" fail.
  if (first != last && *first == '+' && last - first > 1 && first[1] != '-')
    ++first;
  auto [end, ec] = std::from_chars(first, last, value);
  // Comparing end with last refuses trailing characters such as "80x"; ec covers empty and
  // out-of-range text.
  return ec == std::errc() && end == last;
}

}  // namespace

std::optional<std::string> CheckPortSetting(const std::string& addrText,
                                            const std::string& portText, uint16_t& port) {
  if (addrText.empty())
    return kNoAddress;
  int32_t value = 0;
  // Only the low 16 bits count: 65616 gives port 80, while 65535 and -1 both give 0xFFFF and are
  // refused.
  if (!ParseWholeNumber(portText, value) || (value & 0xFFFF) == 0xFFFF)
    return kBadPort;
  port = static_cast<uint16_t>(value & 0xFFFF);
  return std::nullopt;
}

TPortSettingForm::TPortSettingForm(QWidget* parent)
    : QDialog(parent), ui(std::make_unique<Ui::PortSettingForm>()) {
  ui->setupUi(this);
  // A dialog border: neither resized nor maximised.
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  layout()->setSizeConstraint(QLayout::SetFixedSize);
  adjustSize();
  CentreOnScreen(*this);
  connect(ui->OkButton, &QPushButton::clicked, this, &QDialog::accept);
  connect(ui->CloseButton, &QPushButton::clicked, this, &QDialog::reject);
  FormCreate();
}

// Defined here because the header only forward-declares the types both unique_ptr members delete.
TPortSettingForm::~TPortSettingForm() = default;

std::unique_ptr<TWSStreamSock> TPortSettingForm::TakeSocket() {
  return std::move(socket_);
}

void TPortSettingForm::FormCreate() {
  // The machine's own addresses first, the loopback address last; the text stays the loopback.
  const QString text = ui->AddrCombo->currentText();
  ui->AddrCombo->clear();
  for (const std::string& addr : LocalAddressList())
    ui->AddrCombo->addItem(QString::fromStdString(addr));
  // clear() and the first addItem both change the edit text, so the saved text is put back last.
  ui->AddrCombo->setEditText(text);
}

void TPortSettingForm::done(int result) {
  // accept and reject both arrive here; returning before QDialog::done is what keeps the dialog
  // open.
  if (result == QDialog::Accepted && !FormCloseQuery())
    return;
  QDialog::done(result);
}

bool TPortSettingForm::FormCloseQuery() {
  const std::string addr = ui->AddrCombo->currentText().toStdString();
  uint16_t port = 0;
  std::string error;
  if (auto refused = CheckPortSetting(addr, ui->PortEdit->text().toStdString(), port)) {
    error = *refused;
  } else {
    try {
      // The constructor binds and throws on failure, so socket_ is assigned only when the bind
      // succeeded.
      socket_ = std::make_unique<TWSStreamSock>(addr, port);
      return true;
    } catch (const EWSockError& e) {
      error = e.what();
    }
  }
  ShowError(QString::fromStdString(error), {}, this);
  return false;
}

}  // namespace rv
