/*
 * Keeps an icon record per component and carries it to the notification area through a shell.
 * Changes travel from a setter through Refresh to the shell's Modify, but not before Loaded or
 * SetVisible has registered the icon; until then they are just stored. Clicks travel the other
 * way: the Qt shell turns an activation into a mouse message, DispatchNotify finds the component
 * by identifier, and Notify opens a menu or raises an event. The list of identifiers and the map
 * of components are shared by the whole process.
 */
#include "hosts/tray/TrayIcon.h"

#include <QCursor>
#include <QMenu>
#include <QSystemTrayIcon>

#include <algorithm>
#include <cstdio>
#include <map>

#include "platform/TextCodec.h"

namespace rv {
namespace {

constexpr const char* kCannotRegister = "タスクトレイにアイコンを登録できません。";

// The identifiers in use, "%.3d" each, sorted. Main thread only.
std::vector<std::string>& UsedIDs() {
  static std::vector<std::string> ids;
  return ids;
}

// Which component holds which identifier, so that a shell's notification reaches its icon.
std::map<uint32_t, TTrayIcon*>& Components() {
  // Holds plain pointers and owns nothing: the constructor enters the component and the destructor
  // takes it out.
  static std::map<uint32_t, TTrayIcon*> components;
  return components;
}

// The padding to three digits makes text order equal number order, which the binary searches and
// ids.back() rely on: "009" sorts before "010", while "9" would sort after "10". This holds up to
// 999, the largest identifier.
std::string FormatID(uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "%.3u", id);
  return text;
}

// Takes one more than the highest identifier in use, so gaps are not filled: with 001 and 003 held
// the next is 004. While 999 is held, the next call raises.
uint32_t AllocateID() {
  auto& ids = UsedIDs();
  const uint32_t id = ids.empty() ? 1 : static_cast<uint32_t>(std::stoul(ids.back())) + 1;
  if (id > TTrayIcon::kMaxIconID)
    throw ETrayIconError();
  const std::string text = FormatID(id);
  ids.insert(std::lower_bound(ids.begin(), ids.end(), text), text);
  return id;
}

// An identifier that is not in the list is ignored.
void FreeID(uint32_t id) {
  auto& ids = UsedIDs();
  auto it = std::lower_bound(ids.begin(), ids.end(), FormatID(id));
  if (it != ids.end() && *it == FormatID(id))
    ids.erase(it);
}

// The handler passes no position, so the cursor is read at this moment. A notification for an icon
// whose component is gone is dropped.
void DispatchNotify(uint32_t iconId, uint32_t mouseMessage) {
  auto it = Components().find(iconId);
  if (it != Components().end())
    it->second->Notify(mouseMessage, QCursor::pos());
}

// The notification area through QSystemTrayIcon, one per registered identifier. What the tray
// reports of a click becomes the mouse message the component reacts to: a left click the left
// button's press, a context request the right button's, and so on.
class TQtTrayShell : public ITrayShell {
 public:
  bool Add(const TNotifyData& data) override {
    // Refuses an identifier it already holds, which would otherwise replace a live icon; the
    // component turns the false into ETrayIconError.
    if (icons_.count(data.IconID) || !QSystemTrayIcon::isSystemTrayAvailable())
      return false;
    auto icon = std::make_unique<QSystemTrayIcon>();
    const uint32_t id = data.IconID;
    // Capturing `this` is sound because the shell owns the icon, and the connection ends with it.
    // handler_ is read at click time, so a handler set after Add still applies.
    QObject::connect(icon.get(), &QSystemTrayIcon::activated,
                     [this, id](QSystemTrayIcon::ActivationReason reason) {
                       const uint32_t message = MessageOf(reason);
                       if (message != 0 && handler_)
                         handler_(id, message);
                     });
    Apply(*icon, data);
    icons_[id] = std::move(icon);
    return true;
  }

  bool Modify(const TNotifyData& data) override {
    auto it = icons_.find(data.IconID);
    if (it == icons_.end())
      return false;
    Apply(*it->second, data);
    return true;
  }

  // Erasing the entry destroys the QSystemTrayIcon, and that takes it out of the tray.
  bool Delete(const TNotifyData& data) override { return icons_.erase(data.IconID) != 0; }

  void SetNotifyHandler(TNotifyHandler handler) override { handler_ = std::move(handler); }

 private:
  static uint32_t MessageOf(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
      case QSystemTrayIcon::Trigger:
        return tmLButtonDown;
      case QSystemTrayIcon::Context:
        return tmRButtonDown;
      case QSystemTrayIcon::DoubleClick:
        return tmLButtonDblClk;
      case QSystemTrayIcon::MiddleClick:
        return tmMButtonDown;
      case QSystemTrayIcon::Unknown:
        break;
    }
    // Zero means no matching message; the caller then sends nothing.
    return 0;
  }

  // A tray shows no icon without an image: the icon goes up as soon as the record has one.
  static void Apply(QSystemTrayIcon& icon, const TNotifyData& data) {
    // A field whose flag is clear counts as empty, whatever the record still holds, so clearing
    // kIconFlag hides the icon.
    icon.setIcon((data.Flags & TNotifyData::kIconFlag) ? data.Icon : QIcon());
    icon.setToolTip((data.Flags & TNotifyData::kTipFlag) ? QString::fromStdString(data.Tip)
                                                         : QString());
    if (!icon.icon().isNull())
      icon.show();
    else
      icon.hide();
  }

  std::map<uint32_t, std::unique_ptr<QSystemTrayIcon>> icons_;
  TNotifyHandler handler_;
};

}  // namespace

ETrayIconError::ETrayIconError() : std::runtime_error(kCannotRegister) {}

std::unique_ptr<ITrayShell> SystemTrayShell() {
  return std::make_unique<TQtTrayShell>();
}

// The identifier comes first: if none is left this raises before the map or the shell has been
// touched. Components sharing a shell all set the same free function as handler, so a later one
// does not cut off an earlier one.
TTrayIcon::TTrayIcon(ITrayShell& shell) : shell_(shell) {
  notifyData_.IconID = AllocateID();
  Components()[notifyData_.IconID] = this;
  shell_.SetNotifyHandler(DispatchNotify);
}

// Deletes while the record still has its identifier, then leaves the map so that no notification
// can reach a dead object, and finally frees the number for reuse.
TTrayIcon::~TTrayIcon() {
  if (added_) {
    FillNotifyData();
    shell_.Delete(notifyData_);  // a failed removal is of no consequence any more
  }
  Components().erase(notifyData_.IconID);
  FreeID(notifyData_.IconID);
}

std::vector<std::string> TTrayIcon::UsedIconIDs() {
  return UsedIDs();
}

// Ends the loading phase, in which SetVisible merely stores its value. If the shell refuses,
// added_ stays false and later setters do not call it.
void TTrayIcon::Loaded() {
  loading_ = false;
  if (!visible_)
    return;
  FillNotifyData();
  if (!shell_.Add(notifyData_))
    throw ETrayIconError();
  added_ = true;
}

void TTrayIcon::SetIcon(const QIcon& icon) {
  // Copies of one QIcon share a cache key, so setting the same icon again costs no call to the
  // shell. The same picture loaded twice has two keys and is sent again.
  if (icon.cacheKey() == notifyData_.Icon.cacheKey())
    return;
  if (icon.isNull()) {
    notifyData_.Icon = QIcon();
    notifyData_.Flags &= ~TNotifyData::kIconFlag;
  } else {
    notifyData_.Icon = icon;
    notifyData_.Flags |= TNotifyData::kIconFlag;
  }
  Refresh();
}

void TTrayIcon::SetTipHelp(const std::string& text) {
  // The comparison below uses the shortened text, so a change beyond the limit causes no refresh.
  // With three-byte characters 20 fit, making 60 bytes; a 21st would need 63 and is left out
  // whole.
  const std::string tip = text.substr(0, Utf8CutLength(text, kMaxTipBytes));
  if (tip == tipHelp_)
    return;
  tipHelp_ = tip;
  Refresh();
}

void TTrayIcon::SetVisible(bool value) {
  if (value == visible_)
    return;
  visible_ = value;
  if (loading_)
    return;
  if (!value) {
    FillNotifyData();
    shell_.Delete(notifyData_);
    added_ = false;
    return;
  }
  FillNotifyData();
  if (!shell_.Add(notifyData_))
    throw ETrayIconError();
  added_ = true;
}

void TTrayIcon::FillNotifyData() {
  notifyData_.Tip = tipHelp_;  // at most kMaxTipBytes, which the record's tip field holds
}

// Before registration there is nothing to modify; the values wait in the fields and go out with
// the next Add.
void TTrayIcon::Refresh() {
  if (!added_)
    return;
  FillNotifyData();
  if (!shell_.Modify(notifyData_))
    throw ETrayIconError();
}

void TTrayIcon::Popup(QMenu* menu, QPoint at) {
  // popup() returns at once, unlike exec(), so the notification that opened the menu is not held
  // up while it is open.
  menu->popup(at);
  menu->activateWindow();
}

// For a left or right press the menu takes precedence: with a menu set and AutoPopup on,
// OnMouseDown is not raised. The middle button has no menu. Releases pass a shift state of 0
// because the button is no longer down. Events are tested first, since calling an empty
// std::function throws.
void TTrayIcon::Notify(uint32_t mouseMessage, QPoint cursor) {
  const int x = cursor.x();
  const int y = cursor.y();
  switch (mouseMessage) {
    case tmMouseMove:
      if (OnMouseMove)
        OnMouseMove(*this, 0, x, y);
      break;
    case tmLButtonDown:
      if (lbPopupMenu_ && autoPopup_)
        Popup(lbPopupMenu_, cursor);
      else if (OnMouseDown)
        OnMouseDown(*this, TMouseButton::mbLeft, ssLeft, x, y);
      break;
    case tmLButtonUp:
      if (OnMouseUp)
        OnMouseUp(*this, TMouseButton::mbLeft, 0, x, y);
      break;
    case tmLButtonDblClk:
      if (OnDblClick)
        OnDblClick(*this);
      break;
    case tmRButtonDown:
      if (rbPopupMenu_ && autoPopup_)
        Popup(rbPopupMenu_, cursor);
      else if (OnMouseDown)
        OnMouseDown(*this, TMouseButton::mbRight, ssRight, x, y);
      break;
    case tmRButtonUp:
      if (OnMouseUp)
        OnMouseUp(*this, TMouseButton::mbRight, 0, x, y);
      break;
    case tmMButtonDown:
      if (OnMouseDown)
        OnMouseDown(*this, TMouseButton::mbMiddle, ssMiddle, x, y);
      break;
    case tmMButtonUp:
      if (OnMouseUp)
        OnMouseUp(*this, TMouseButton::mbMiddle, 0, x, y);
      break;
    default:
      break;
  }
}

}  // namespace rv
