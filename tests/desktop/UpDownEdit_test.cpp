/*
 * Checks a number edit with arrows that accepts any text up to a length limit but steps only
 * within its range. The table drives single calls of stepBy, the second test uses real key events,
 * and the last one reads the properties a Designer form has set.
 */
#include "desktop/UpDownEdit.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "ui_UpDownForm.h"

namespace rv {
namespace {

struct TStepCase {
  const char* Name;
  int Min, Max;
  const char* Text;
  int Steps;
  const char* After;
};

class UpDownEditSteps : public ::testing::TestWithParam<TStepCase> {};

TEST_P(UpDownEditSteps, ArrowsMoveWithinTheRange) {
  const auto& c = GetParam();
  TUpDownEdit edit;
  edit.setRange(c.Min, c.Max);
  // Longer than any text in the table, so the limit does not influence the stepping.
  edit.setMaxLength(7);
  edit.setText(QString::fromUtf8(c.Text));
  edit.stepBy(c.Steps);
  EXPECT_EQ(edit.text().toStdString(), c.After);
}

// A step first brings the typed number into the range and then moves: 70000 becomes 32767 and one
// down gives 32766; -5 becomes 1 and one up gives 2. A step past the end stops there, so 3 plus 10
// gives 4. Text that is no number counts as the last position, 0 in a new edit.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpDownEditSteps,
    ::testing::Values(TStepCase{"Up", 0, 32767, "9875", 1, "9876"},
                      TStepCase{"DownAtMinimumStays", 1, 255, "1", -1, "1"},
                      TStepCase{"UpAtMaximumDoesNotWrap", 0, 32767, "32767", 1, "32767"},
                      TStepCase{"PageBeyondTheEndStopsAtIt", 1, 4, "3", 10, "4"},
                      TStepCase{"NoThousandsSeparator", 0, 32767, "999", 1, "1000"},
                      TStepCase{"TypedBeyondTheRangeStepsFromTheEnd", 0, 32767, "70000", -1,
                                "32766"},
                      TStepCase{"TypedBelowTheRangeStepsFromTheStart", 1, 255, "-5", 1, "2"},
                      TStepCase{"NoNumberStepsFromTheLastPosition", 0, 32767, "abc", 1, "1"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(UpDownEdit, TypingTakesAnyTextUpToTheLimitAndTheArrowsStopAtTheEnds) {
  TUpDownEdit edit;
  edit.setRange(0, 32767);
  edit.setMaxLength(5);
  QSignalSpy changed(&edit, &TUpDownEdit::textChanged);
  edit.show();
  QTest::keyClicks(&edit, "700001");
  EXPECT_EQ(edit.text(), QStringLiteral("70000"));  // beyond the range, cut at 5 characters
  // The sixth key is refused and changes nothing, so it sends no signal.
  EXPECT_EQ(changed.count(), 5);

  // The arrow keys step like the buttons, and the ends disable them.
  QTest::keyClick(&edit, Qt::Key_Down);
  EXPECT_EQ(edit.text(), QStringLiteral("32766"));
  // The first press reaches the maximum, the second must stay on it.
  QTest::keyClick(&edit, Qt::Key_Up);
  QTest::keyClick(&edit, Qt::Key_Up);
  EXPECT_EQ(edit.text(), QStringLiteral("32767"));
  EXPECT_EQ(edit.position(), 32767);
  EXPECT_FALSE(edit.stepEnabled() & QAbstractSpinBox::StepUpEnabled);

  // Leaving the edit keeps what was typed: nothing is corrected behind the program's back.
  edit.setText(QStringLiteral("0"));
  // The arrows follow the text just set, not the position reached by the keys before.
  EXPECT_FALSE(edit.stepEnabled() & QAbstractSpinBox::StepDownEnabled);
  edit.setText(QStringLiteral("65535"));
  edit.clearFocus();
  EXPECT_EQ(edit.text(), QStringLiteral("65535"));
}

TEST(UpDownEdit, DesignerFormSetsRangeLimitAndText) {
  // Owns the widgets that setupUi creates, so ui.PortEdit is valid only while this form lives.
  QWidget form;
  Ui::UpDownForm ui;
  ui.setupUi(&form);
  EXPECT_EQ(ui.PortEdit->objectName(), QStringLiteral("PortEdit"));
  EXPECT_EQ(ui.PortEdit->minimum(), 0);
  EXPECT_EQ(ui.PortEdit->maximum(), 32767);
  EXPECT_EQ(ui.PortEdit->maxLength(), 5);
  EXPECT_EQ(ui.PortEdit->text(), QStringLiteral("9875"));
  EXPECT_EQ(ui.PortEdit->position(), 9875);
}

}  // namespace
}  // namespace rv
