/*
 * Colours the call log page, sets its hints and lets the user choose the database file. The file
 * is not opened here: the chosen path goes into the edit, whose change signal the window turns
 * into the setting.
 */
#include "editor/CallLogPage.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QPalette>

#include "ui_CallLogPage.h"

namespace rv {

TCallLogPage::TCallLogPage(QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::CallLogPage>()) {
  ui_->setupUi(this);
  QPalette p = ui_->CallLogNoteMemo->palette();
  p.setColor(QPalette::Base, p.color(QPalette::ToolTipBase));
  p.setColor(QPalette::Text, p.color(QPalette::ToolTipText));
  ui_->CallLogNoteMemo->setPalette(p);
  ui_->CallLogFileEdit->setToolTip(QStringLiteral(
      "着信履歴を保存するデータベースファイル（SQLite 形式）を指定します。\n"
      "相対パスは、サービスとして動くときはその状態ディレクトリ（/var/lib/ringvane）から、\n"
      "それ以外では設定ファイルのディレクトリから探します。\n"
      "ファイルがなければサーバが作成します。"));
  ui_->CallLogKeepDaysEdit->setToolTip(
      QStringLiteral("この日数より古い着信を削除します。\n"
                     "\n"
                     "設定値範囲: 0 ～ 100000  （0 = 期限なし）"));
  ui_->CallLogMaxCallsEdit->setToolTip(
      QStringLiteral("保存する着信の件数の上限を指定します。越えた分は古いものから削除します。\n"
                     "\n"
                     "設定値範囲: 0 ～ 2147483647  （0 = 上限なし）"));
  connect(ui_->CallLogFileSelButton, &QToolButton::clicked, this,
          &TCallLogPage::FileSelButtonClick);
}

TCallLogPage::~TCallLogPage() = default;

// A save dialog, since one for opening would insist on a file that exists. The question about
// overwriting is switched off because choosing an existing database only names it.
void TCallLogPage::FileSelButtonClick() {
  // The file need not exist yet: the server creates it.
  const QString file = QFileDialog::getSaveFileName(
      this, QStringLiteral("着信履歴のデータベースファイルの選択"),
      ui_->CallLogFileEdit->text().trimmed(),
      QStringLiteral("SQLite データベース (*.sqlite *.db);;すべてのファイル (*)"), nullptr,
      QFileDialog::DontConfirmOverwrite);
  // Empty after a cancel, and then the old path stays.
  if (!file.isEmpty())
    ui_->CallLogFileEdit->setText(file);
}

}  // namespace rv
