#pragma once

// The memory window: a view of the simulated adapter's memory (TSimMemoryModel), the 30-entry
// call history in two columns and the text of the last memory write. What the rows show is what
// the model holds: an edit in a row goes into the model at once, so the next memory read answers
// it, and every change of the model (a call pushed into the history) shows in the rows.
//
// The window is created at start and stays alive hidden; the model answers the memory requests
// whether the window is shown or not. Window thread only (the model's owner thread).

#include <QDialog>
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "simulator/SimMemoryModel.h"

class QComboBox;
class QDateEdit;
class QTimeEdit;

namespace Ui {
class MemoryForm;
}

namespace rv {

class TMemoryForm : public QDialog {
  Q_OBJECT

 public:
  // `model` outlives the window. addr and port are the listening socket's, for the caption.
  TMemoryForm(TSimMemoryModel& model, const std::string& addr, int32_t port,
              QWidget* parent = nullptr);
  ~TMemoryForm() override;

  // The controls of entry n (1..30).
  QComboBox* Number(int n) const;
  QDateEdit* Date(int n) const;
  QTimeEdit* Time(int n) const;

 private:
  struct TRow {
    QComboBox* Number = nullptr;
    QDateEdit* Date = nullptr;
    QTimeEdit* Time = nullptr;
  };

  void FormCreate(const std::string& addr, int32_t port);
  // Makes entry n's row in the group box's grid: its number label and the controls Number<n>,
  // Date<n> and Time<n>.
  TRow CreateRow(int n);
  void CloseButtonClick();
  // The pickers of the combo box's entry (its tag) are usable only while it holds a text.
  void NumberChange(QComboBox* number);
  // Model to row, without writing the row back.
  void ShowEntry(int n);
  // Row to model, after the user changed it.
  void StoreEntry(int n);
  void ShowWrittenText(const std::string& text);

  std::unique_ptr<Ui::MemoryForm> ui;
  TSimMemoryModel& model_;
  std::array<TRow, TSimMemoryModel::kEntryCount> rows_;
  bool showing_ = false;  // a row is being set from the model
  bool storing_ = false;  // the model is being set from a row
};

}  // namespace rv
