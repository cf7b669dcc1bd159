/*
 * Checks the icon, buttons, default button, caption and result of the message box functions. These
 * calls return only when their box is closed, so each test makes a TMessageBoxAnswerer first,
 * which presses a button from inside the modal loop and records what it saw.
 */
#include "desktop/MessageBox.h"

#include <gtest/gtest.h>

#include "desktop/support/DesktopTest.h"

namespace rv {
namespace {

using desktoptest::TMessageBoxAnswerer;

// The application title outlives a single test, so it is set before each one and emptied
// afterwards.
class MessageBoxTest : public ::testing::Test {
 protected:
  void SetUp() override { SetApplicationTitle(QStringLiteral("Ringvane サーバ")); }
  void TearDown() override { SetApplicationTitle(QString()); }
};

TEST_F(MessageBoxTest, EachKindHasItsIconButtonsAndTheTitleAsCaption) {
  // Lambdas without captures convert to plain function pointers, which lets Confirm share a column
  // with the others; its result is dropped here.
  struct TCase {
    const char* Name;
    void (*Show)(const QString&);
    QMessageBox::Icon Icon;
    QMessageBox::StandardButtons Buttons;
    QMessageBox::StandardButton Default;
  } cases[] = {
      {"error", [](const QString& t) { ShowError(t); }, QMessageBox::Critical, QMessageBox::Ok,
       QMessageBox::Ok},
      {"warning", [](const QString& t) { ShowWarning(t); }, QMessageBox::Warning, QMessageBox::Ok,
       QMessageBox::Ok},
      {"information", [](const QString& t) { ShowInformation(t); }, QMessageBox::Information,
       QMessageBox::Ok, QMessageBox::Ok},
      {"confirmation", [](const QString& t) { Confirm(t); }, QMessageBox::Question,
       QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes},
  };
  for (const auto& c : cases) {
    // A new answerer each round begins again with Ok. The confirmation box has no such button, so
    // it is closed another way and still recorded.
    TMessageBoxAnswerer answerer({QMessageBox::Ok, QMessageBox::No});
    c.Show(QStringLiteral("設定ファイルを更新してもよろしいですか？"));
    ASSERT_EQ(answerer.Seen().size(), 1u) << c.Name;
    const auto& seen = answerer.Seen()[0];
    EXPECT_EQ(seen.Title, QStringLiteral("Ringvane サーバ")) << c.Name;
    EXPECT_EQ(seen.Text, QStringLiteral("設定ファイルを更新してもよろしいですか？")) << c.Name;
    EXPECT_EQ(seen.Icon, c.Icon) << c.Name;
    EXPECT_EQ(seen.Buttons, c.Buttons) << c.Name;
    EXPECT_EQ(seen.Default, c.Default) << c.Name;
  }
}

TEST_F(MessageBoxTest, NamedCaptionWinsAndConfirmTellsYesFromNo) {
  {
    TMessageBoxAnswerer answerer;
    ShowInformation(QStringLiteral("done"), QStringLiteral("axenroll - V1.00"));
    ASSERT_EQ(answerer.Seen().size(), 1u);
    EXPECT_EQ(answerer.Seen()[0].Title, QStringLiteral("axenroll - V1.00"));
  }
  {
    // Answers are used in order: the first box gets Yes, the second No.
    TMessageBoxAnswerer answerer({QMessageBox::Yes, QMessageBox::No});
    EXPECT_TRUE(Confirm(QStringLiteral("?")));
    EXPECT_FALSE(Confirm(QStringLiteral("?")));
  }
  {
    // Escape (or the close box) is no Yes.
    TMessageBoxAnswerer answerer({QMessageBox::Cancel});
    EXPECT_FALSE(Confirm(QStringLiteral("?")));
  }
}

}  // namespace
}  // namespace rv
