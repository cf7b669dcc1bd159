#include "editor/AdaptorEditForm.h"

#include <QPalette>

#include <algorithm>
#include <vector>

#include "common/TextUtil.h"
#include "ui_AdaptorEditForm.h"

namespace rv {

namespace {

// The note reads like a tooltip: its colours, and no frame.
void UseTooltipColours(QWidget* w) {
  QPalette p = w->palette();
  p.setColor(QPalette::Base, p.color(QPalette::ToolTipBase));
  p.setColor(QPalette::Text, p.color(QPalette::ToolTipText));
  w->setPalette(p);
}

bool ShowDialog(const QString& title, QString& portName, QWidget* parent) {
  TAdaptorEditForm dialog(parent);
  dialog.setWindowTitle(title);
  dialog.Form().CommPortNameCombo->setEditText(portName);
  if (dialog.exec() != QDialog::Accepted)
    return false;
  portName = dialog.Form().CommPortNameCombo->currentText().trimmed();
  return true;
}

}  // namespace

TAdaptorEditForm::TAdaptorEditForm(QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::AdaptorEditForm>()) {
  ui_->setupUi(this);
  setFixedSize(size());
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  UseTooltipColours(ui_->Memo1);
  connect(ui_->OkButton, &QPushButton::clicked, this, &QDialog::accept);
  connect(ui_->CancelButton, &QPushButton::clicked, this, &QDialog::reject);
  FormCreate();
}

TAdaptorEditForm::~TAdaptorEditForm() = default;

void TAdaptorEditForm::FormCreate() {
  QStringList names;
  GetSerialPortNames(names);
  ui_->CommPortNameCombo->addItems(SortedPortNames(names));
  ui_->CommPortNameCombo->setEditText(QString());
}

bool ShowAdaptorAddDialog(QString& portName, QWidget* parent) {
  return ShowDialog(QStringLiteral("ナンバーディスプレイアダプタの追加"), portName, parent);
}

bool ShowAdaptorModifyDialog(QString& portName, QWidget* parent) {
  return ShowDialog(QStringLiteral("ナンバーディスプレイアダプタの変更"), portName, parent);
}

void GetSerialPortNames(QStringList& list, const std::string& sysClassTty) {
  std::vector<std::string> names;
  rv::GetSerialPortNames(names, sysClassTty);
  for (const std::string& name : names)
    list.append(QString::fromStdString(name));
}

QStringList SortedPortNames(const QStringList& names) {
  std::vector<std::string> sorted;
  for (const QString& name : names)
    sorted.push_back(name.toStdString());
  std::stable_sort(sorted.begin(), sorted.end(), LessNoCase);
  sorted.erase(std::unique(sorted.begin(), sorted.end(), EqualsNoCase), sorted.end());
  QStringList out;
  for (const std::string& name : sorted)
    out.append(QString::fromStdString(name));
  return out;
}

}  // namespace rv
