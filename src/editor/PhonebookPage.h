#pragma once

// The settings editor's page for [Phonebook]: the phonebook file, a button that opens it in the
// user's own program for it (xdg-open), and a line that says how many numbers it lists and what
// the first line is that cannot be used. The window shows and stores the file name as it does
// its other entries; the page reads the file it names whenever the name changes, and again
// when the page comes forward (the user may have edited it meanwhile).
//
// Main thread only.

#include <QWidget>

#include <memory>
#include <string>
#include <vector>

class QSocketNotifier;

namespace Ui {
class PhonebookPage;
}

namespace rv {

class TChildProcess;

class TPhonebookPage : public QWidget {
  Q_OBJECT

 public:
  // Relative file names are taken in `baseDir` (the program's directory, as the server takes
  // them), which ends in "/".
  explicit TPhonebookPage(std::string baseDir, QWidget* parent = nullptr);
  ~TPhonebookPage() override;

  Ui::PhonebookPage& Form() { return *ui_; }

  // The file the edit names, as the server would open it; empty when the edit is blank.
  std::string FilePath() const;
  // Reads the file and shows what it holds.
  void ShowStatus();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void FileSelButtonClick();
  void OpenButtonClick();
  void Reap();

  std::unique_ptr<Ui::PhonebookPage> ui_;
  std::string baseDir_;
  // The opener runs detached in a session of its own (setsid); what this page starts is only
  // the short-lived setsid, reaped when it ends.
  struct TOpener;
  std::vector<std::unique_ptr<TOpener>> openers_;
};

}  // namespace rv
