#pragma once

// TTrayIcon: one icon in the desktop's notification area (system tray) with a tip text, a
// pop-up menu per mouse button, and the tray's mouse notifications as events.
//
// The component talks to the tray through ITrayShell, the three commands of the notification
// area (add, modify, delete one icon record); the program's shell is QSystemTrayIcon
// (SystemTrayShell()), tests give a fake. The shell hands the tray's mouse notifications back
// through Notify(), as the mouse message numbers the events are defined by. This platform's
// trays report presses, a double click and the middle button, not mouse moves or releases, so
// OnMouseMove and OnMouseUp are raised only by a shell that reports those.
//
// Every failure to register, modify or find an identifier for the icon raises ETrayIconError
// with the one text "タスクトレイにアイコンを登録できません。"; a failed delete is ignored.
//
// Main thread only: identifiers come from a process-wide list that has no lock.

#include <QIcon>
#include <QPoint>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class QMenu;

namespace rv {

class ETrayIconError : public std::runtime_error {
 public:
  ETrayIconError();
};

// The icon record the shell receives, standing for the notification area's own record: the
// identifier, which fields are valid, the notification message, the icon and the tip.
struct TNotifyData {
  static constexpr uint32_t kMessageFlag = 0x1;  // NotifyMessage is valid
  static constexpr uint32_t kIconFlag = 0x2;     // Icon is valid
  static constexpr uint32_t kTipFlag = 0x4;      // Tip is valid
  static constexpr uint32_t kNotifyMessage = 1224;

  uint32_t IconID = 0;
  uint32_t Flags = kMessageFlag | kIconFlag | kTipFlag;
  uint32_t NotifyMessage = kNotifyMessage;
  QIcon Icon;
  std::string Tip;
};

// The mouse messages a tray notification carries.
enum TTrayMouseMessage : uint32_t {
  tmMouseMove = 0x200,
  tmLButtonDown = 0x201,
  tmLButtonUp = 0x202,
  tmLButtonDblClk = 0x203,
  tmRButtonDown = 0x204,
  tmRButtonUp = 0x205,
  tmMButtonDown = 0x207,
  tmMButtonUp = 0x208,
};

enum class TMouseButton { mbLeft, mbRight, mbMiddle };
// The shift state of a mouse event: which buttons (and keys) were down.
enum TShiftFlag : uint32_t { ssLeft = 0x8, ssRight = 0x10, ssMiddle = 0x20 };
using TShiftState = uint32_t;

// The notification area. Each call is one command for one icon record; false when the tray
// refused it (or there is no tray).
class ITrayShell {
 public:
  using TNotifyHandler = std::function<void(uint32_t iconId, uint32_t mouseMessage)>;
  virtual ~ITrayShell() = default;
  virtual bool Add(const TNotifyData& data) = 0;
  virtual bool Modify(const TNotifyData& data) = 0;
  virtual bool Delete(const TNotifyData& data) = 0;
  // Where the shell sends the mouse notifications of the icons it holds.
  virtual void SetNotifyHandler(TNotifyHandler handler) = 0;
};

// The desktop's tray, through QSystemTrayIcon: no system tray available = the icon cannot be
// registered.
std::unique_ptr<ITrayShell> SystemTrayShell();

class TTrayIcon {
 public:
  using TNotifyEvent = std::function<void(TTrayIcon& sender)>;
  using TMouseEvent =
      std::function<void(TTrayIcon& sender, TMouseButton button, TShiftState shift, int x, int y)>;
  using TMouseMoveEvent = std::function<void(TTrayIcon& sender, TShiftState shift, int x, int y)>;

  // Takes the next identifier (raises when none is left). `shell` must outlive the component.
  explicit TTrayIcon(ITrayShell& shell);
  // Removes the icon if it is registered and frees the identifier.
  ~TTrayIcon();
  TTrayIcon(const TTrayIcon&) = delete;
  TTrayIcon& operator=(const TTrayIcon&) = delete;

  // Completes the creation: registers the icon when Visible (raises on failure).
  void Loaded();

  bool AutoPopup() const { return autoPopup_; }
  void SetAutoPopup(bool value) { autoPopup_ = value; }
  const QIcon& Icon() const { return notifyData_.Icon; }
  // A null icon empties the icon and marks the record's icon as not valid.
  void SetIcon(const QIcon& icon);
  QMenu* LBPopupMenu() const { return lbPopupMenu_; }
  void SetLBPopupMenu(QMenu* menu) { lbPopupMenu_ = menu; }
  QMenu* RBPopupMenu() const { return rbPopupMenu_; }
  void SetRBPopupMenu(QMenu* menu) { rbPopupMenu_ = menu; }
  const std::string& TipHelp() const { return tipHelp_; }
  // Keeps the first kMaxTipBytes bytes (cut between characters, never inside one).
  void SetTipHelp(const std::string& text);
  bool Visible() const { return visible_; }
  void SetVisible(bool value);

  TNotifyEvent OnDblClick;
  TMouseEvent OnMouseDown;
  TMouseMoveEvent OnMouseMove;
  TMouseEvent OnMouseUp;

  uint32_t IconID() const { return notifyData_.IconID; }
  bool Added() const { return added_; }

  // A mouse notification of the tray for this icon, at `cursor` (screen coordinates).
  void Notify(uint32_t mouseMessage, QPoint cursor);

  static constexpr size_t kMaxTipBytes = 62;
  static constexpr uint32_t kMaxIconID = 999;
  // The identifiers in use in this process, as "%.3d" texts in ascending order.
  static std::vector<std::string> UsedIconIDs();

 private:
  void FillNotifyData();
  void Refresh();
  void Popup(QMenu* menu, QPoint at);

  ITrayShell& shell_;
  TNotifyData notifyData_;
  bool added_ = false;
  bool autoPopup_ = true;
  bool visible_ = true;
  bool loading_ = true;
  std::string tipHelp_ = "TipHelp";
  QMenu* lbPopupMenu_ = nullptr;
  QMenu* rbPopupMenu_ = nullptr;
};

}  // namespace rv
