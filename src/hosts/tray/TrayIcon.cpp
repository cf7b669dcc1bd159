/*
 * Puts icons into the desktop's notification area and routes clicks on them to a menu or an event.
 * Each component holds a process-wide identifier, which keys both its record in the shell and a
 * table leading back to the component. Property changes gather in one record, which goes out
 * whole: with Add once loading is complete and the icon is visible, with Modify while it is
 * registered. A click travels the other way, from QSystemTrayIcon through the shell's handler and
 * that table to Activated. The identifier list and the table are shared without a lock.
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
  static std::map<uint32_t, TTrayIcon*> components;
  return components;
}

// At least three digits, so 7 gives "007". Up to 999 all texts have the same width, and the text
// order that lower_bound relies on is also the number order.
std::string FormatID(uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "%.3u", id);
  return text;
}

uint32_t AllocateID() {
  auto& ids = UsedIDs();
  // One above the highest identifier in use, not the lowest free one: with 001 and 003 held the
  // next is 4, and gaps below are not filled. The limit is checked before the list changes, so a
  // refusal leaves it as it was.
  const uint32_t id = ids.empty() ? 1 : static_cast<uint32_t>(std::stoul(ids.back())) + 1;
  if (id > TTrayIcon::kMaxIconID)
    throw ETrayIconError();
  const std::string text = FormatID(id);
  ids.insert(std::lower_bound(ids.begin(), ids.end(), text), text);
  return id;
}

void FreeID(uint32_t id) {
  auto& ids = UsedIDs();
  auto it = std::lower_bound(ids.begin(), ids.end(), FormatID(id));
  if (it != ids.end() && *it == FormatID(id))
    ids.erase(it);
}

// Looks the component up by identifier instead of keeping a pointer, so a report for an icon
// already destroyed finds nothing and is dropped. The reason carries no position, hence the
// pointer is read here.
void DispatchNotify(uint32_t iconId, QSystemTrayIcon::ActivationReason reason) {
  auto it = Components().find(iconId);
  if (it != Components().end())
    it->second->Activated(reason, QCursor::pos());
}

// The notification area through QSystemTrayIcon, one per registered identifier; what the tray
// reports of a click goes to the component as it is.
class TQtTrayShell : public ITrayShell {
 public:
  bool Add(const TNotifyData& data) override {
    if (icons_.count(data.IconID) || !QSystemTrayIcon::isSystemTrayAvailable())
      return false;
    auto icon = std::make_unique<QSystemTrayIcon>();
    const uint32_t id = data.IconID;
    // The connection ends with the icon, which this shell owns, so the captured `this` stays
    // valid. handler_ is read at each click, so a handler set after Add still counts.
    QObject::connect(icon.get(), &QSystemTrayIcon::activated,
                     [this, id](QSystemTrayIcon::ActivationReason reason) {
                       if (handler_)
                         handler_(id, reason);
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

  bool Delete(const TNotifyData& data) override { return icons_.erase(data.IconID) != 0; }

  void SetNotifyHandler(TNotifyHandler handler) override { handler_ = std::move(handler); }

 private:
  // A tray shows no icon without an image: the icon goes up as soon as the record has one.
  static void Apply(QSystemTrayIcon& icon, const TNotifyData& data) {
    icon.setIcon((data.Flags & TNotifyData::kIconFlag) ? data.Icon : QIcon());
    icon.setToolTip((data.Flags & TNotifyData::kTipFlag) ? QString::fromStdString(data.Tip)
                                                         : QString());
    // Tests the image, not the flag: a new record has kIconFlag set with an empty icon. Such an
    // icon is held but hidden until a Modify brings an image.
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

TTrayIcon::TTrayIcon(ITrayShell& shell) : shell_(shell) {
  notifyData_.IconID = AllocateID();
  Components()[notifyData_.IconID] = this;
  // Each component installs the same function, so replacing the previous handler loses nothing for
  // the icons sharing this shell.
  shell_.SetNotifyHandler(DispatchNotify);
}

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
  // Cut before comparing, so texts that differ only beyond the limit count as equal and cause no
  // Modify. With three-byte characters, 20 of them (60 bytes) fit into 62.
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
  // Before Loaded() only the wish is stored; Loaded() then registers the icon or leaves it out.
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

void TTrayIcon::Refresh() {
  // Until the icon is registered a change stays in the component, and the later Add carries it.
  if (!added_)
    return;
  FillNotifyData();
  if (!shell_.Modify(notifyData_))
    throw ETrayIconError();
}

void TTrayIcon::Popup(QMenu* menu, QPoint at) {
  // popup() returns without waiting for a choice, so the tray's report is finished while the menu
  // is still open.
  menu->popup(at);
  menu->activateWindow();
}

void TTrayIcon::ButtonDown(TMouseButton button, QMenu* menu, TShiftState shift, QPoint cursor) {
  // The menu takes precedence, and OnMouseDown is then not raised. With AutoPopup off, the event
  // is raised even if a menu is set.
  if (menu && autoPopup_)
    Popup(menu, cursor);
  else if (OnMouseDown)
    OnMouseDown(*this, button, shift, cursor.x(), cursor.y());
}

void TTrayIcon::Activated(QSystemTrayIcon::ActivationReason reason, QPoint cursor) {
  switch (reason) {
    case QSystemTrayIcon::Trigger:
      ButtonDown(TMouseButton::mbLeft, lbPopupMenu_, ssLeft, cursor);
      break;
    case QSystemTrayIcon::Context:
      ButtonDown(TMouseButton::mbRight, rbPopupMenu_, ssRight, cursor);
      break;
    case QSystemTrayIcon::DoubleClick:
      if (OnDblClick)
        OnDblClick(*this);
      break;
    case QSystemTrayIcon::MiddleClick:
      // No menu belongs to the middle button.
      ButtonDown(TMouseButton::mbMiddle, nullptr, ssMiddle, cursor);
      break;
    case QSystemTrayIcon::Unknown:
      break;
  }
}

}  // namespace rv
