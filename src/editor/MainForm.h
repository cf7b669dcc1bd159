#pragma once

// The settings editor's window: the settings file next to the program on its pages, the checks
// of what the user enters, and the save. The window does not talk to the server; after a save it
// only says that a running server must be restarted.
//
// The window shows a model: EditedEnviron is the working copy of the settings, GlobalEnviron the
// values as loaded (or as last saved). Each control the user changes writes its own value into
// EditedEnviron at once, and the adapter list's buttons change its entries; the window counts as
// changed when the working copy differs from GlobalEnviron. What the user typed stays in the
// controls until it is checked (a number that is no number is in the model as 0). The host
// lists are kept in their memos and compared with the file. Sections of the file that the window
// has no page for are kept as they are.
//
// Main thread only.

#include <QDialog>
#include <QString>
#include <QStringList>

#include <memory>
#include <span>
#include <vector>

#include "common/RingvaneEnv.h"

class QCloseEvent;
class QRadioButton;
class QCheckBox;
class QTreeWidgetItem;

namespace Ui {
class MainForm;
}

namespace rv {

class TBrokerPage;
class TCallLogPage;
class TPhonebookPage;
class TWebPage;
struct TAdaptorEntry;

// True while some process holds the server's instance name.
bool IsServerRunning();

class TMainForm : public QDialog {
  Q_OBJECT

 public:
  // FormCreate: loads the file next to the program (bad values keep their defaults, without a
  // message), or asks whether to create a missing one. When the answer is No, Created() is false
  // and the program is to end at once, without showing the window.
  explicit TMainForm(QWidget* parent = nullptr);
  ~TMainForm() override;

  bool Created() const { return created_; }
  Ui::MainForm& Form() { return *ui_; }
  TBrokerPage& BrokerPage() { return *brokerPage_; }
  TPhonebookPage& PhonebookPage() { return *phonebookPage_; }
  TCallLogPage& CallLogPage() { return *callLogPage_; }
  TWebPage& WebPage() { return *webPage_; }

  QString IniFileName;
  std::unique_ptr<TRingvaneEnviron> EditedEnviron;

  // Fills the controls from EditedEnviron and the host lists from the file; showing writes
  // nothing back into the model.
  void ShowSettings();
  // Checks the entries in the window's order and stops at the first failure. Unless `quiet`, a
  // failure brings its page forward, puts the focus on its control and shows its message (the
  // row's own, or else the server's load error for the key). With `page`, only that page's
  // entries are checked, each as if the page were switched on.
  bool Validate(bool quiet, const QWidget* page = nullptr);
  // Whether closing would lose anything: an entry that fails Validate, a working copy that differs
  // from GlobalEnviron, a host list that differs line by line from the file's, or a file that is
  // gone.
  bool IsModified();
  // Writes the working copy and both host lists in one replacement of the file. The sections of
  // the first five pages are written whole, where only the lines whose value changed are
  // rewritten; of the sections that came later (broker, phonebook, call log, web page) only the
  // keys the user changed are written, so that a value the editor could not read stays as the file
  // has it. Every other section and line stays as it is, with its line end. On failure shows the
  // write error and answers false; the file is then as it was.
  bool SaveAll();

  // The host lines of the two memos (empty text: no lines).
  QStringList AllowLines() const;
  QStringList DenyLines() const;

 protected:
  void closeEvent(QCloseEvent* event) override;
  // Esc and the close box go through FormCloseQuery like the cancel button.
  void reject() override;

 private:
  void FormCreate();
  void SetHints();
  bool FormCloseQuery();

  void OkButtonClick();
  void CancelButtonClick();
  void EditNoteButtonClick();
  void LogDirSelButtonClick();
  void AdaptorAddButtonClick();
  void AdaptorModifyButtonClick();
  void AdaptorDeleteButtonClick();
  void AdaptorUpButtonClick();
  void AdaptorDownButtonClick();
  void AdaptorListViewSelectItem();
  void AdaptorListViewDblClick();
  void TcpOnOffRadioClick();
  void MCastOnOffRadioClick();
  void MqttOnOffRadioClick();
  void CallLogOnOffRadioClick();
  void HttpOnOffRadioClick();
  void MqttTestButtonClick();
  void ShowPasswordNotice();

  void EnableTcpControls(bool enabled);
  void EnableMCastControls(bool enabled);
  void EnableMqttControls(bool enabled);
  void EnableCallLogControls(bool enabled);
  void EnableHttpControls(bool enabled);
  // Shows an entry in a row of the adapter list, which keeps its keys besides the port name.
  void SetListItem(QTreeWidgetItem* item, const TAdaptorEntry& entry);
  bool IsPortRegistered(const QString& portName) const;
  void MoveSelectedAdaptor(int by);
  void RenumberAdaptors();
  // Refuses a host line that would not read back from the file: the page and the line come
  // forward and an error names it. True when both lists can be written.
  bool CheckHostLists();

  // One entry of the window and the key it shows, in the order the window checks them.
  struct TEntry {
    TSection& (*Section)(TRingvaneEnviron&);  // the key's section in a model
    const TKeyRow& Key;
    QWidget* Page;
    // The edit or combo; for a Boolean key the radio that means true, or its check box.
    QWidget* Control;
    QRadioButton* Other = nullptr;   // for a Boolean key of two radios: the one that means false
    QRadioButton* Switch = nullptr;  // the page's "使用する" radio, for keys checked only then
    int32_t NotANumber = 0;          // what the model takes from an entry that holds no number
    // A failure is shown with the server's load error for the key, not the row's own text (the
    // pages that came after the first five).
    bool ServerText = false;
  };
  std::vector<TEntry> Entries() const;
  // Each entry's control writes its value into EditedEnviron when it changes (not while
  // ShowSettings fills it). Numbers that are no numbers are taken as 0 (the log level as 2).
  void ConnectEntries();
  void StoreEntry(const TEntry& entry);
  // The adapter list's rows become the working copy's entries, and their number its count.
  void StoreAdaptorList();

  std::unique_ptr<Ui::MainForm> ui_;
  TBrokerPage* brokerPage_;        // a page of the window's tabs
  TPhonebookPage* phonebookPage_;  // a page of the window's tabs
  TCallLogPage* callLogPage_;      // a page of the window's tabs
  TWebPage* webPage_;              // a page of the window's tabs
  bool created_ = true;
  bool closeWithoutAsking_ = false;
  bool showing_ = false;  // ShowSettings is filling the controls
};

}  // namespace rv
