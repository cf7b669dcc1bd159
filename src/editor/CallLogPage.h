#pragma once

// The settings editor's page for [CallLog]: whether calls are kept, the database file and how
// long and how many. The window shows, checks and stores the section's values in the page's
// controls as it does on its other pages; the page itself offers the file chooser.
//
// Main thread only.

#include <QWidget>

#include <memory>

namespace Ui {
class CallLogPage;
}

namespace rv {

class TCallLogPage : public QWidget {
  Q_OBJECT

 public:
  explicit TCallLogPage(QWidget* parent = nullptr);
  ~TCallLogPage() override;

  Ui::CallLogPage& Form() { return *ui_; }

 private:
  void FileSelButtonClick();

  std::unique_ptr<Ui::CallLogPage> ui_;
};

}  // namespace rv
