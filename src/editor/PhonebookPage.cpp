/*
 * Turns the name typed in the file edit into a path, shows how many numbers that file lists, and
 * starts the desktop's program for it. The constructor, a change of the text and the page being
 * shown all lead to ShowStatus, which takes its path from FilePath, as both buttons do. A file
 * picked in the dialog is only put into the edit, whose change signal then refreshes the status.
 * Each child that is started gets an entry in openers_, and its notifier calls Reap to drop the
 * entry once the child has ended.
 */
#include "editor/PhonebookPage.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QPalette>
#include <QSocketNotifier>

#include <system_error>
#include <utility>

#include "common/Phonebook.h"
#include "common/TextUtil.h"
#include "desktop/MessageBox.h"
#include "platform/ChildProcess.h"
#include "ui_PhonebookPage.h"

namespace rv {

namespace {

QString Q(const std::string& text) {
  return QString::fromStdString(text);
}

}  // namespace

// Pairs a started child with the notifier on its end descriptor. The notifier must be disabled or
// deleted before Child is destroyed.
struct TPhonebookPage::TOpener {
  std::unique_ptr<TChildProcess> Child;
  QSocketNotifier* Ended = nullptr;  // a child of the page
};

TPhonebookPage::TPhonebookPage(std::string baseDir, QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::PhonebookPage>()), baseDir_(std::move(baseDir)) {
  ui_->setupUi(this);
  QPalette p = ui_->PhonebookNoteMemo->palette();
  p.setColor(QPalette::Base, p.color(QPalette::ToolTipBase));
  p.setColor(QPalette::Text, p.color(QPalette::ToolTipText));
  ui_->PhonebookNoteMemo->setPalette(p);
  ui_->PhonebookFileEdit->setToolTip(QStringLiteral(
      "電話帳ファイル（CSV 形式、1 行に「電話番号,名前」）を指定します。\n"
      "電話番号のハイフンと空白は無視されます。文字コードは UTF-8 または Shift-JIS です。\n"
      "サーバは着信のたびにファイルを見るので、編集した内容は次の着信から使われます。"));
  ui_->PhonebookOpenButton->setToolTip(
      QStringLiteral("電話帳ファイルを、その種類のファイルを開くアプリケーションで開きます。"));
  connect(ui_->PhonebookFileSelButton, &QToolButton::clicked, this,
          &TPhonebookPage::FileSelButtonClick);
  connect(ui_->PhonebookOpenButton, &QPushButton::clicked, this, &TPhonebookPage::OpenButtonClick);
  connect(ui_->PhonebookFileEdit, &QLineEdit::textChanged, this, &TPhonebookPage::ShowStatus);
  // No textChanged has arrived since the connect, so the label and the open button need this first
  // pass.
  ShowStatus();
}

TPhonebookPage::~TPhonebookPage() {
  // Each notifier goes before the descriptor it watches.
  for (const std::unique_ptr<TOpener>& o : openers_)
    delete o->Ended;
}

// A name starting with "/" is kept, any other is appended to baseDir_ without adding a separator:
// with "/opt/app/" and "book.csv" the result is "/opt/app/book.csv". A blank edit must stay empty
// here, or the callers would take the directory itself for the file.
std::string TPhonebookPage::FilePath() const {
  const std::string name = Trim(ui_->PhonebookFileEdit->text().toStdString());
  if (name.empty() || name.front() == '/')
    return name;
  return baseDir_ + name;
}

void TPhonebookPage::ShowStatus() {
  const std::string path = FilePath();
  ui_->PhonebookOpenButton->setEnabled(!path.empty());
  if (path.empty()) {
    ui_->PhonebookStatusLabel->setText(QStringLiteral("電話帳を使いません。"));
    return;
  }
  // A new object for each call, so nothing from an earlier read can linger. This runs on every
  // change of the text, so a half-typed name is tried as a file too.
  TPhonebookFile file(path);
  file.Refresh();
  if (!file.Error().empty()) {
    ui_->PhonebookStatusLabel->setText(Q(path) + QStringLiteral(" を読めません。（") +
                                       Q(file.Error()) + QStringLiteral("）"));
    return;
  }
  const TPhonebook& book = file.Book();
  QString text = QString::number(book.Size()) + QStringLiteral(" 件の電話番号が登録されています。");
  // front() relies on Problems() holding an entry whenever ProblemCount() is above zero.
  if (book.ProblemCount() > 0) {
    const TPhonebookProblem& first = book.Problems().front();
    text += QStringLiteral("\n使えない行が ") + QString::number(book.ProblemCount()) +
            QStringLiteral(" 行あります。最初は ") + QString::number(first.Line) +
            QStringLiteral(" 行目です（") + Q(first.Reason) + QStringLiteral("）。");
  }
  ui_->PhonebookStatusLabel->setText(text);
}

void TPhonebookPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  ShowStatus();
}

void TPhonebookPage::FileSelButtonClick() {
  const QString file = QFileDialog::getOpenFileName(
      this, QStringLiteral("電話帳ファイルの選択"), QFileInfo(Q(FilePath())).path(),
      QStringLiteral("電話帳 (*.csv *.txt);;すべてのファイル (*)"));
  if (!file.isEmpty())
    ui_->PhonebookFileEdit->setText(file);
}

void TPhonebookPage::OpenButtonClick() {
  const std::string path = FilePath();
  if (path.empty())
    return;
  QFileInfo info(Q(path));
  // Checked beforehand because the page never learns what xdg-open made of the path. A directory
  // is refused with the same message.
  if (!info.isFile()) {
    ShowError(Q(path) + QStringLiteral(" ファイルが存在しません。"), {}, window());
    return;
  }
  auto opener = std::make_unique<TOpener>();
  try {
    // setsid starts xdg-open in a session of its own and ends at once: the program that opens
    // the file outlives this window and is not ended with it.
    opener->Child = std::make_unique<TChildProcess>(
        std::vector<std::string>{"setsid", "xdg-open", path}, CurrentEnvironment());
  } catch (const std::system_error& e) {
    // Only a failed start lands here. The opener is not in openers_ yet, so returning simply frees
    // it.
    ShowError(QStringLiteral("xdg-open を起動できません。（") + QString::fromLocal8Bit(e.what()) +
                  QStringLiteral("）"),
              {}, window());
    return;
  }
  // The descriptor exists only once the child does, hence the order. The signal comes from the
  // event loop, so Reap cannot run before the entry is in openers_.
  opener->Ended = new QSocketNotifier(opener->Child->EndFd(), QSocketNotifier::Read, this);
  connect(opener->Ended, &QSocketNotifier::activated, this, &TPhonebookPage::Reap);
  openers_.push_back(std::move(opener));
}

// The signal does not say which child ended, so every entry is tried; those still running stay for
// a later call.
void TPhonebookPage::Reap() {
  std::erase_if(openers_, [](const std::unique_ptr<TOpener>& o) {
    if (!o->Child->TryReap())
      return false;
    // Reap runs in the notifier's own signal: it goes once that has returned.
    o->Ended->setEnabled(false);
    // Deletion waits for the event loop, but returning true lets erase_if destroy Child first. The
    // notifier is therefore already disabled by then and no longer watches the descriptor.
    o->Ended->deleteLater();
    return true;
  });
}

}  // namespace rv
