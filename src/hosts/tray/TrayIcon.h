#pragma once

// TTrayIcon: one icon in the desktop's notification area (system tray) with a tip text, a
// pop-up menu per mouse button, and the tray's mouse notifications as events.
//
// The component talks to the tray through ITrayShell, the three commands of the notification
// area (add, modify, delete one icon record); the program's shell is QSystemTrayIcon
// (SystemTrayShell()), tests give a fake. The shell hands what the tray reports of the user's
// clicks back to the icon as Qt's activation reasons (Activated()): a click is the left button's
// press, a context request the right button's, then the double click and the middle button.
// This platform's trays report no mouse moves or releases, so nothing raises OnMouseMove and
// OnMouseUp here; they stay for the component's users.
//
// Every failure to register, modify or find an identifier for the icon raises ETrayIconError
// with the one text "タスクトレイにアイコンを登録できません。"; a failed delete is ignored.
//
// Main thread only: identifiers come from a process-wide list that has no lock.

#include <QIcon>
#include <QPoint>
#include <QSystemTrayIcon>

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

enum class TMouseButton { mbLeft, mbRight, mbMiddle };
// The shift state of a mouse event: which buttons (and keys) were down.
enum TShiftFlag : uint32_t { ssLeft = 0x8, ssRight = 0x10, ssMiddle = 0x20 };
using TShiftState = uint32_t;

// The notification area. Each call is one command for one icon record; false when the tray
// refused it (or there is no tray).
class ITrayShell {
 public:
  using TNotifyHandler =
      std::function<void(uint32_t iconId, QSystemTrayIcon::ActivationReason reason)>;
  virtual ~ITrayShell() = default;
  virtual bool Add(const TNotifyData& data) = 0;
  virtual bool Modify(const TNotifyData& data) = 0;
  virtual bool Delete(const TNotifyData& data) = 0;
  // Where the shell sends what the tray reports of the user's clicks on the icons it holds.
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

  // The tray's report of a click on this icon, with the pointer at `cursor` (screen
  // coordinates): a press opens that button's menu (when set and AutoPopup) or raises
  // OnMouseDown; a double click raises OnDblClick.
  void Activated(QSystemTrayIcon::ActivationReason reason, QPoint cursor);

  static constexpr size_t kMaxTipBytes = 62;
  static constexpr uint32_t kMaxIconID = 999;
  // The identifiers in use in this process, as "%.3d" texts in ascending order.
  static std::vector<std::string> UsedIconIDs();

 private:
  void FillNotifyData();
  void Refresh();
  void Popup(QMenu* menu, QPoint at);
  // A press of `button`: its menu, or OnMouseDown.
  void ButtonDown(TMouseButton button, QMenu* menu, TShiftState shift, QPoint cursor);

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
