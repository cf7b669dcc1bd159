/*
 * Drives a tray icon component against a fake shell that records the commands it receives, so the
 * tests read the component's behaviour from the list of adds, modifies and deletes. Loaded() is
 * the turning point: settings made earlier are only stored, and later ones go out as commands
 * while the icon is registered. Clicks travel the other way, from the shell to the icon with that
 * identifier, and end in a menu or an event. The shell is declared before its icons because
 * destroying a registered icon still sends a delete. Identifiers are shared by the icons of the
 * whole process, not kept per shell.
 */
#include "hosts/tray/TrayIcon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QMenu>
#include <QPixmap>
#include <QSignalSpy>

#include <memory>

#include "hosts/FakeTrayShell.h"

namespace rv {
namespace {

using ::testing::ElementsAre;

constexpr const char* kCannotRegister = "タスクトレイにアイコンを登録できません。";

// Builds a new icon on every call, so two results count as different icons even in the same
// colour. QPixmap needs a running QGuiApplication.
QIcon SomeIcon(Qt::GlobalColor color = Qt::blue) {
  QPixmap pixmap(16, 16);
  pixmap.fill(color);
  return QIcon(pixmap);
}

TEST(TrayIcon, DefaultsAndLoadingRegisterTheIconOnce) {
  TFakeTrayShell shell;
  TTrayIcon icon(shell);
  EXPECT_TRUE(icon.AutoPopup());
  EXPECT_TRUE(icon.Visible());
  EXPECT_EQ(icon.TipHelp(), "TipHelp");
  EXPECT_TRUE(icon.Icon().isNull());
  EXPECT_TRUE(shell.commands.empty());  // nothing before loading completes

  icon.SetVisible(false);  // while loading: stored only
  icon.SetVisible(true);
  icon.Loaded();
  // ElementsAre matches the whole list, so a command sent by the hide and show above would fail
  // here. The assertion also guards the index below.
  ASSERT_THAT(shell.Names(), ElementsAre("add"));
  const TNotifyData& added = shell.commands[0].Data;
  EXPECT_EQ(added.IconID, icon.IconID());
  EXPECT_EQ(added.NotifyMessage, 1224u);
  EXPECT_EQ(added.Tip, "TipHelp");
  EXPECT_TRUE(icon.Added());
}

TEST(TrayIcon, TipIsCutAt62BytesBetweenCharactersAndAnUnchangedTipSendsNothing) {
  TFakeTrayShell shell;
  TTrayIcon icon(shell);
  icon.Loaded();
  const std::string seventy(70, 'a');
  icon.SetTipHelp(seventy);
  EXPECT_EQ(icon.TipHelp(), std::string(62, 'a'));
  icon.SetTipHelp(seventy);  // the same 62 bytes again
  // The comparison has to use the cut text: 70 raw bytes against the stored 62 would look like a
  // change and send a second modify.
  ASSERT_THAT(shell.Names(), ElementsAre("add", "modify"));
  EXPECT_EQ(shell.commands[1].Data.Tip, std::string(62, 'a'));

  // 60 bytes and a three-byte character: the character would end at byte 63, so it goes whole.
  icon.SetTipHelp(std::string(60, 'b') + "サーバ");
  EXPECT_EQ(icon.TipHelp(), std::string(60, 'b'));
  icon.SetTipHelp("Ringvane サーバ");
  EXPECT_EQ(shell.commands.back().Data.Tip, "Ringvane サーバ");
}

TEST(TrayIcon, IconChangesAreSentAndNoIconClearsTheIconFlag) {
  TFakeTrayShell shell;
  TTrayIcon icon(shell);
  icon.SetIcon(SomeIcon());  // not registered yet: stored, nothing sent
  EXPECT_TRUE(shell.commands.empty());
  icon.Loaded();
  // A copied QIcon shares its data with the original, which makes it the same icon to SetIcon;
  // another SomeIcon() would not be.
  const QIcon same = icon.Icon();
  icon.SetIcon(same);  // the current icon itself: nothing
  icon.SetIcon(SomeIcon(Qt::red));
  icon.SetIcon(QIcon());
  ASSERT_THAT(shell.Names(), ElementsAre("add", "modify", "modify"));
  EXPECT_TRUE(shell.commands[1].Data.Flags & TNotifyData::kIconFlag);
  EXPECT_FALSE(shell.commands[2].Data.Flags & TNotifyData::kIconFlag);
  EXPECT_TRUE(icon.Icon().isNull());
}

TEST(TrayIcon, HidingAndShowingRemovesAndAddsTheIconAgain) {
  TFakeTrayShell shell;
  // Held by pointer so that the icon can be destroyed while the shell is still there to show the
  // final delete.
  auto icon = std::make_unique<TTrayIcon>(shell);
  icon->Loaded();
  icon->SetVisible(false);
  EXPECT_FALSE(icon->Added());
  icon->SetTipHelp("hidden");  // not registered: nothing sent
  icon->SetVisible(true);
  icon->SetVisible(true);
  icon.reset();  // registered: removed with the component
  ASSERT_THAT(shell.Names(), ElementsAre("add", "delete", "add", "delete"));
  // The tip set while hidden was kept and travels with the second add, command 2.
  EXPECT_EQ(shell.commands[2].Data.Tip, "hidden");
}

TEST(TrayIcon, EveryFailureRaisesTheOneText) {
  TFakeTrayShell shell;
  shell.refuse = true;
  TTrayIcon icon(shell);
  try {
    icon.Loaded();
    FAIL() << "no exception";
  } catch (const ETrayIconError& e) {
    EXPECT_STREQ(e.what(), kCannotRegister);
  }
  EXPECT_FALSE(icon.Added());

  TFakeTrayShell modifyFails;
  TTrayIcon shown(modifyFails);
  shown.Loaded();
  modifyFails.refuse = true;
  EXPECT_THROW(shown.SetTipHelp("x"), ETrayIconError);
  shown.SetVisible(false);  // a failed removal is ignored
  // A throw needs a refused command, so showing after the failed removal does turn to the shell
  // again.
  EXPECT_THROW(shown.SetVisible(true), ETrayIconError);
}

// None of these icons is loaded: the constructor alone takes the identifier. The count starts at 1
// only if no icon from elsewhere is still alive.
TEST(TrayIcon, IdentifiersCountUpTo999AndTheHighestFreedIsReused) {
  TFakeTrayShell shell;
  std::vector<std::unique_ptr<TTrayIcon>> icons;
  for (int i = 0; i < 999; ++i)
    icons.push_back(std::make_unique<TTrayIcon>(shell));
  EXPECT_EQ(icons.front()->IconID(), 1u);
  EXPECT_EQ(icons.back()->IconID(), 999u);
  EXPECT_EQ(TTrayIcon::UsedIconIDs().front(), "001");
  EXPECT_EQ(TTrayIcon::UsedIconIDs().back(), "999");
  try {
    TTrayIcon one(shell);
    FAIL() << "no exception";
  } catch (const ETrayIconError& e) {
    EXPECT_STREQ(e.what(), kCannotRegister);
  }
  // The refused thousandth icon leaves no entry behind.
  EXPECT_EQ(TTrayIcon::UsedIconIDs().size(), 999u);

  // Index 5 holds identifier 6. With 6 and 999 freed the highest in use is 998, so the next is
  // 999; filling the gap would give 6.
  icons[5].reset();  // a gap is not filled: the next is the highest plus one
  icons.back().reset();
  icons.pop_back();
  TTrayIcon next(shell);
  EXPECT_EQ(next.IconID(), 999u);
  icons.clear();
}

TEST(TrayIcon, ClicksOpenTheMenuOrRaiseTheEvents) {
  TFakeTrayShell shell;
  TTrayIcon icon(shell);
  icon.Loaded();
  QMenu rightMenu;
  QSignalSpy rightShown(&rightMenu, &QMenu::aboutToShow);
  icon.SetRBPopupMenu(&rightMenu);

  std::vector<std::string> events;
  icon.OnMouseDown = [&](TTrayIcon&, TMouseButton button, TShiftState shift, int, int) {
    events.push_back(std::string("down ") +
                     (button == TMouseButton::mbLeft    ? "left"
                      : button == TMouseButton::mbRight ? "right"
                                                        : "middle") +
                     " " + std::to_string(shift));
  };
  icon.OnDblClick = [&](TTrayIcon&) { events.push_back("double"); };

  const uint32_t id = icon.IconID();
  shell.Click(id, QSystemTrayIcon::Context);  // menu set, AutoPopup: the menu opens, no event
  EXPECT_EQ(rightShown.count(), 1);
  rightMenu.hide();
  shell.Click(id, QSystemTrayIcon::Trigger);  // no left menu: the event
  shell.Click(id, QSystemTrayIcon::DoubleClick);
  shell.Click(id, QSystemTrayIcon::MiddleClick);
  shell.Click(id, QSystemTrayIcon::Unknown);      // nothing the icon acts on
  shell.Click(id + 1, QSystemTrayIcon::Trigger);  // another icon's
  icon.SetAutoPopup(false);
  shell.Click(id, QSystemTrayIcon::Context);  // the menu stays shut, the event comes
  EXPECT_EQ(rightShown.count(), 1);
  // The first Context click opened the menu and left no entry, nor did Unknown or the foreign
  // identifier. A double click gives "double" without a "down" of its own.
  EXPECT_THAT(events, ElementsAre("down left 8", "double", "down middle 32", "down right 16"));

  // A click opens the left button's menu; the middle button has none.
  icon.SetAutoPopup(true);
  QMenu leftMenu;
  QSignalSpy leftShown(&leftMenu, &QMenu::aboutToShow);
  icon.SetLBPopupMenu(&leftMenu);
  // Emptied so that the last check sees only the clicks made with both menus set.
  events.clear();
  shell.Click(id, QSystemTrayIcon::Trigger);
  EXPECT_EQ(leftShown.count(), 1);
  leftMenu.hide();
  shell.Click(id, QSystemTrayIcon::MiddleClick);
  EXPECT_EQ(leftShown.count(), 1);
  EXPECT_EQ(rightShown.count(), 1);
  EXPECT_THAT(events, ElementsAre("down middle 32"));
}

}  // namespace
}  // namespace rv
