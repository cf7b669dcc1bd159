/*
 * Connects the widgets of the relay's settings dialog to CheckRelaySettings. SetValues fills the
 * four edits; a click on OK reads them back through Values, and the check either fills FSettings
 * or names the first wrong field. The texts stay as typed until then, so trimming and port parsing
 * happen in one place.
 */
#include "relay/ServerSetForm.h"

#include <QLineEdit>
#include <QPushButton>

#include "desktop/MessageBox.h"
#include "desktop/UpDownEdit.h"
#include "ui_ServerSetForm.h"

namespace rv {

TServerSettingForm::TServerSettingForm(QWidget* parent)
    : QDialog(parent), ui(std::make_unique<Ui::TServerSettingForm>()) {
  // The edits and buttons exist only after this call, so the layout and connect calls must follow
  // it.
  ui->setupUi(this);
  // A dialog border: no resizing, no help button.
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  layout()->setSizeConstraint(QLayout::SetFixedSize);
  connect(ui->OkButton, &QPushButton::clicked, this, &TServerSettingForm::OkButtonClick);
  connect(ui->CancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

// Defined here, where the Ui type is complete; the header only forward-declares it, and unique_ptr
// cannot delete an incomplete type.
TServerSettingForm::~TServerSettingForm() = default;

void TServerSettingForm::SetValues(const TRelaySettingsText& values) {
  ui->ProxyServerAddrEdit->setText(QString::fromStdString(values.ProxyAddr));
  ui->ProxyServerPortEdit->setText(QString::fromStdString(values.ProxyPort));
  ui->RVServerAddrEdit->setText(QString::fromStdString(values.ServerAddr));
  ui->RVServerPortEdit->setText(QString::fromStdString(values.ServerPort));
}

TRelaySettingsText TServerSettingForm::Values() const {
  TRelaySettingsText values;
  values.ProxyAddr = ui->ProxyServerAddrEdit->text().toStdString();
  values.ProxyPort = ui->ProxyServerPortEdit->text().toStdString();
  values.ServerAddr = ui->RVServerAddrEdit->text().toStdString();
  values.ServerPort = ui->RVServerPortEdit->text().toStdString();
  return values;
}

void TServerSettingForm::OkButtonClick() {
  // FSettings is written only when all four values pass; a failed check leaves its earlier
  // contents. A port typed as " 9877 " passes as 9877, while "0" or "70000" is refused.
  auto error = CheckRelaySettings(Values(), FSettings);
  if (!error) {
    accept();
    return;
  }
  ShowError(QString::fromStdString(error->Message), QString(), this);
  // Each TField value has a case below, which keeps this from staying null; a new field needs its
  // own case.
  QWidget* field = nullptr;
  switch (error->Field) {
    case TRelaySettingsError::sfProxyAddr:
      field = ui->ProxyServerAddrEdit;
      break;
    case TRelaySettingsError::sfProxyPort:
      field = ui->ProxyServerPortEdit;
      break;
    case TRelaySettingsError::sfServerAddr:
      field = ui->RVServerAddrEdit;
      break;
    case TRelaySettingsError::sfServerPort:
      field = ui->RVServerPortEdit;
      break;
  }
  field->setFocus();
}

}  // namespace rv
