#include "simulator/MemForm.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTimeEdit>

#include "SimWindowsSupport.h"
#include "desktop/QtMessageQueue.h"
#include "simulator/SimMemoryModel.h"
#include "simulator/VComServer.h"

namespace rv::test {
namespace {

class MemoryFormTest : public ::testing::Test {
 protected:
  MemoryFormTest() : server_(model_.Mailbox()) {
    server_.Start("127.0.0.1", 0);
    form_ = std::make_unique<TMemoryForm>(model_, server_.LocalAddr(), server_.LocalPort());
    form_->show();
    peer_ = std::make_unique<TAdaptorPeer>(server_.LocalPort());
  }
  std::string Read(int32_t entry) {
    peer_->Send(Bytes(BuildMemoryReadRequest(entry)));
    return peer_->Response();
  }

  TQtMessageQueue queue_;
  TSimMemoryModel model_;
  TVComServer server_;
  std::unique_ptr<TMemoryForm> form_;
  std::unique_ptr<TAdaptorPeer> peer_;
};

TEST_F(MemoryFormTest, StartsEmpty) {
  EXPECT_EQ(form_->windowTitle().toStdString(),
            "仮想ナンバーディスプレイアダプタのメモリ内容表示（設定） - 127.0.0.1:" +
                std::to_string(server_.LocalPort()));
  for (int n = 1; n <= 30; ++n) {
    EXPECT_EQ(form_->Number(n)->currentText(), "") << n;
    EXPECT_FALSE(form_->Date(n)->isEnabled()) << n;
    EXPECT_FALSE(form_->Time(n)->isEnabled()) << n;
    EXPECT_EQ(form_->Number(n)->property("tag").toInt(), n);
    // The controls keep their names, and each row its number beside it.
    const QString name = QString::number(n);
    EXPECT_EQ(form_->findChild<QComboBox*>("Number" + name), form_->Number(n)) << n;
    EXPECT_EQ(form_->findChild<QDateEdit*>("Date" + name), form_->Date(n)) << n;
    EXPECT_EQ(form_->findChild<QTimeEdit*>("Time" + name), form_->Time(n)) << n;
    const auto* label = form_->findChild<QLabel*>("Label" + name);
    ASSERT_NE(label, nullptr) << n;
    EXPECT_EQ(label->text(), name);
    EXPECT_EQ(label->y(), form_->Number(n)->y()) << n;
    EXPECT_LT(label->x(), form_->Number(n)->x()) << n;
    EXPECT_LT(form_->Number(n)->x(), form_->Date(n)->x()) << n;
    EXPECT_LT(form_->Date(n)->x(), form_->Time(n)->x()) << n;
    if (n % 15 != 0) {
      EXPECT_LT(form_->Number(n)->y(), form_->Number(n + 1)->y()) << n;
    }
  }
  // Entries 1-15 in the left column, 16-30 in the right.
  EXPECT_EQ(form_->Number(1)->x(), form_->Number(15)->x());
  EXPECT_LT(form_->Time(15)->x(), form_->Number(16)->x());
  EXPECT_EQ(form_->Number(1)->y(), form_->Number(16)->y());
}

// A read answers what the row shows, trimmed, with the date of the date picker and the time
// of day of the time picker.
TEST_F(MemoryFormTest, ReadAnswersTheRow) {
  QTest::keyClicks(form_->Number(5)->lineEdit(), " P ");
  EXPECT_TRUE(form_->Date(5)->isEnabled());
  form_->Date(5)->setDate(QDate(2026, 3, 15));
  form_->Time(5)->setTime(QTime(9, 5, 59));
  const std::string answer = Read(5);
  EXPECT_EQ(answer, "M" + Bytes(BuildCallPacket("P", {2026, 3, 15, 9, 5})));
  EXPECT_EQ(answer.substr(1 + 5, 1), "0");  // a Sunday
}

// A cleared row has its pickers disabled and is read as the empty packet.
TEST_F(MemoryFormTest, ClearedRowIsEmpty) {
  model_.PushHistory("0312345678", {2026, 3, 21, 10, 0});
  EXPECT_EQ(form_->Number(1)->currentText(), "0312345678");
  EXPECT_TRUE(form_->Time(1)->isEnabled());
  EXPECT_EQ(form_->Time(1)->time(), QTime(10, 0));
  form_->Number(1)->lineEdit()->clear();
  EXPECT_FALSE(form_->Date(1)->isEnabled());
  EXPECT_FALSE(form_->Time(1)->isEnabled());
  EXPECT_EQ(Read(1), "M" + Bytes(BuildEmptyPacket()));
  // Blanks only: the pickers are usable, but the entry reads as empty.
  QTest::keyClicks(form_->Number(1)->lineEdit(), "  ");
  EXPECT_TRUE(form_->Date(1)->isEnabled());
  EXPECT_EQ(Read(1), "M" + Bytes(BuildEmptyPacket()));
}

// A row holds no more than a read of it returns: 20 bytes, three for each kana. What is typed or
// committed is cut where the row is full, at the cursor; the rest of the row stays.
TEST_F(MemoryFormTest, ARowHoldsWhatItsReadReturns) {
  QLineEdit* edit = form_->Number(3)->lineEdit();
  CommitInput(edit, QStringLiteral("あいうえおかきくけこ"));
  EXPECT_EQ(edit->text().toStdString(), "あいうえおか");
  QTest::keyClicks(edit, "123");
  EXPECT_EQ(edit->text().toStdString(), "あいうえおか12");
  EXPECT_EQ(Read(3).substr(1 + callpacket::kNumberOffset, callpacket::kNumberSize),
            "あいうえおか12");

  QLineEdit* other = form_->Number(4)->lineEdit();
  QTest::keyClicks(other, "0312");
  other->setCursorPosition(2);
  CommitInput(other, QStringLiteral("ああああああああ"));
  EXPECT_EQ(other->text().toStdString(), "03あああああ12");
  EXPECT_EQ(other->cursorPosition(), 7);
  CommitInput(other, QStringLiteral("い"));  // 19 bytes: no room for three more
  EXPECT_EQ(other->text().toStdString(), "03あああああ12");
  CommitInput(other, QStringLiteral("－"));  // but for one
  EXPECT_EQ(other->text().toStdString(), "03あああああ-12");

  // Full-width forms take the place of their ASCII ones.
  QLineEdit* digits = form_->Number(5)->lineEdit();
  CommitInput(digits, QStringLiteral("０１２０－３３３－４４４"));
  EXPECT_EQ(digits->text().toStdString(), "0120-333-444");
  EXPECT_EQ(model_.Entry(5).Number, "0120-333-444");
}

TEST_F(MemoryFormTest, WriteShowsItsText) {
  peer_->Send(Bytes(BuildMemoryWriteRequest(" 0120333444 ")));
  auto* edit = form_->findChild<QLineEdit*>("WriteNumberEdit");
  EXPECT_TRUE(edit->isReadOnly());
  EXPECT_TRUE(QTest::qWaitFor([&] { return edit->text() == "0120333444"; }, kWaitMs));
}

}  // namespace
}  // namespace rv::test
