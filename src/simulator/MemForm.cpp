/*
 * Shows the entries of the simulated memory as rows of number, date and time, and keeps rows and
 * model equal in both directions. FormCreate builds and fills the rows, then connects their
 * signals and installs its callbacks on the model. A user's edit travels from a control's signal
 * through StoreEntry into the model; a change in the model comes back through OnEntryChanged to
 * ShowEntry. The flags showing_ and storing_ keep one direction from setting off the other, which
 * relies on the controls' signals running at once on this thread.
 */
#include "simulator/MemForm.h"

#include <QComboBox>
#include <QDateEdit>
#include <QGridLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTimeEdit>

#include "desktop/DesktopProgram.h"
#include "simulator/NumberField.h"
#include "ui_MemForm.h"

namespace rv {
namespace {

// The entries stand in two columns of 15 (1 to 15 on the left). A column of the grid is four
// cells wide, the entry's label, number, date and time; the cell after the left column holds the
// form's gap between the two.
constexpr int kEntriesPerColumn = 15;
constexpr int kGridColumnsPerColumn = 5;

QDate QDateOf(const TDateTime& t) {
  return QDate(t.Year, t.Month, t.Day);
}

QTime QTimeOf(const TDateTime& t) {
  return QTime(t.Hour, t.Minute, t.Second, t.Millisecond);
}

TDateTime DateTimeOf(const QDate& date, const QTime& time) {
  TDateTime t;
  t.Year = date.year();
  t.Month = date.month();
  t.Day = date.day();
  // Qt's Sunday, 7, becomes 0; Monday to Saturday stay 1 to 6.
  t.DayOfWeek = date.dayOfWeek() % 7;
  t.Hour = time.hour();
  t.Minute = time.minute();
  t.Second = time.second();
  t.Millisecond = time.msec();
  return t;
}

}  // namespace

TMemoryForm::TMemoryForm(TSimMemoryModel& model, const std::string& addr, int32_t port,
                         QWidget* parent)
    : QDialog(parent), ui(std::make_unique<Ui::MemoryForm>()), model_(model) {
  ui->setupUi(this);
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  connect(ui->CloseButton, &QPushButton::clicked, this, &TMemoryForm::CloseButtonClick);
  FormCreate(addr, port);
  // A single border: the thirty rows keep the size their layout gives them, neither resized
  // nor maximised.
  layout()->setSizeConstraint(QLayout::SetFixedSize);
  // Only now do the rows exist and the constraint hold, so the window is centred by its final
  // size.
  adjustSize();
  CentreOnScreen(*this);
}

TMemoryForm::~TMemoryForm() {
  // The callbacks capture this window and the model outlives it; left in place, the next change
  // would call into a destroyed object.
  model_.OnEntryChanged = nullptr;
  model_.OnMemoryWrite = nullptr;
}

QComboBox* TMemoryForm::Number(int n) const {
  // Entries count from 1, the array from 0. at() throws for a number outside 1 to 30; 0 wraps to a
  // huge index and is caught as well.
  return rows_.at(static_cast<size_t>(n - 1)).Number;
}

QDateEdit* TMemoryForm::Date(int n) const {
  return rows_.at(static_cast<size_t>(n - 1)).Date;
}

QTimeEdit* TMemoryForm::Time(int n) const {
  return rows_.at(static_cast<size_t>(n - 1)).Time;
}

void TMemoryForm::FormCreate(const std::string& addr, int32_t port) {
  setWindowTitle(QStringLiteral("仮想ナンバーディスプレイアダプタのメモリ内容表示（設定） - %1:%2")
                     .arg(QString::fromStdString(addr))
                     .arg(port));
  // The pickers of an entry that holds nothing show the time the window was made.
  const QDateTime now = QDateTime::currentDateTime();
  for (int n = 1; n <= TSimMemoryModel::kEntryCount; ++n) {
    TRow& row = rows_[static_cast<size_t>(n - 1)];
    row = CreateRow(n);
    MakeNumberField(row.Number);
    row.Number->setCurrentIndex(-1);  // the list's first item is no entry's text
    row.Date->setDate(now.date());
    row.Time->setTime(now.time());
    ShowEntry(n);
    // Connected only once the row is filled: the setDate and setTime above run without showing_,
    // so a connected picker would store the window's creation time in the model.
    QComboBox* number = row.Number;
    connect(number, &QComboBox::editTextChanged, this, [this, number] { NumberChange(number); });
    connect(row.Date, &QDateEdit::dateChanged, this, [this, n] { StoreEntry(n); });
    connect(row.Time, &QTimeEdit::timeChanged, this, [this, n] { StoreEntry(n); });
  }
  // Fetches a text written before this window existed; later ones arrive through OnMemoryWrite.
  ShowWrittenText(model_.WrittenText());
  model_.OnEntryChanged = [this](int n) {
    if (!storing_)
      ShowEntry(n);
  };
  model_.OnMemoryWrite = [this](const std::string& text) { ShowWrittenText(text); };
}

TMemoryForm::TRow TMemoryForm::CreateRow(int n) {
  QWidget* const box = ui->GroupBox1;
  // Entry 17 gives row 16 % 15 = 1 and column 16 / 15 * 5 = 5, so its label stands in column 5 and
  // its controls in 6 to 8. Column 4 stays free as the gap.
  const int gridRow = (n - 1) % kEntriesPerColumn;
  const int gridColumn = (n - 1) / kEntriesPerColumn * kGridColumnsPerColumn;

  auto* label = new QLabel(QString::number(n), box);
  label->setObjectName(QStringLiteral("Label%1").arg(n));
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

  TRow row;
  row.Number = new QComboBox(box);
  row.Number->setObjectName(QStringLiteral("Number%1").arg(n));
  row.Number->setEditable(true);
  // With the default policy, Enter would add the typed number to this row's list.
  row.Number->setInsertPolicy(QComboBox::NoInsert);
  row.Number->setMinimumSize(130, 0);
  row.Number->setProperty("tag", n);
  row.Number->addItems(
      {QStringLiteral("P"), QStringLiteral("O"), QStringLiteral("C"), QStringLiteral("E")});

  row.Date = new QDateEdit(box);
  row.Date->setObjectName(QStringLiteral("Date%1").arg(n));
  row.Date->setDisplayFormat(QStringLiteral("yyyy/MM/dd"));
  row.Date->setCalendarPopup(true);

  row.Time = new QTimeEdit(box);
  row.Time->setObjectName(QStringLiteral("Time%1").arg(n));
  row.Time->setDisplayFormat(QStringLiteral("HH:mm:ss"));

  QGridLayout* const grid = ui->EntriesLayout;
  grid->addWidget(label, gridRow, gridColumn);
  grid->addWidget(row.Number, gridRow, gridColumn + 1);
  grid->addWidget(row.Date, gridRow, gridColumn + 2);
  grid->addWidget(row.Time, gridRow, gridColumn + 3);
  return row;
}

void TMemoryForm::CloseButtonClick() {
  close();
}

void TMemoryForm::NumberChange(QComboBox* number) {
  const int n = number->property("tag").toInt();
  const bool holdsText = !number->currentText().isEmpty();
  TRow& row = rows_.at(static_cast<size_t>(n - 1));
  row.Date->setEnabled(holdsText);
  row.Time->setEnabled(holdsText);
  // An emptied number is stored too, along with the date and time its disabled pickers still hold.
  if (!showing_)
    StoreEntry(n);
}

void TMemoryForm::ShowEntry(int n) {
  const TSimMemoryEntry& entry = model_.Entry(n);
  TRow& row = rows_[static_cast<size_t>(n - 1)];
  // Set before the first setter: dateChanged comes at once, and StoreEntry would write the new
  // date with the row's old number and time over the entry being read.
  showing_ = true;
  // An entry that never held a date keeps what its pickers show.
  if (QDate date = QDateOf(entry.Date); date.isValid()) {
    row.Date->setDate(date);
    row.Time->setTime(QTimeOf(entry.Time));
  }
  const QString text = QString::fromStdString(entry.Number);
  // Setting an equal text again would still move the cursor to the end.
  if (row.Number->currentText() != text)
    row.Number->setEditText(text);
  // Called directly because an unchanged text sends no signal, and the pickers must be enabled or
  // disabled in that case too.
  NumberChange(row.Number);
  showing_ = false;
}

void TMemoryForm::StoreEntry(int n) {
  // The pickers' signals come here without passing the check in NumberChange.
  if (showing_)
    return;
  const TRow& row = rows_[static_cast<size_t>(n - 1)];
  TSimMemoryEntry entry;
  entry.Number = row.Number->currentText().toStdString();
  // Date gets midnight, and Time the same day with the clock time: a row showing 2027/01/05
  // 09:30:15 stores 00:00:00 in the first and 09:30:15 in the second. ShowEntry reads the day from
  // Date and the clock from Time.
  entry.Date = DateTimeOf(row.Date->date(), QTime(0, 0));
  entry.Time = DateTimeOf(row.Date->date(), row.Time->time());
  // While this is set, OnEntryChanged leaves the rows alone, since the row being edited is the
  // source of the change.
  storing_ = true;
  model_.SetEntry(n, std::move(entry));
  storing_ = false;
}

void TMemoryForm::ShowWrittenText(const std::string& text) {
  ui->WriteNumberEdit->setText(QString::fromStdString(text));
}

}  // namespace rv
