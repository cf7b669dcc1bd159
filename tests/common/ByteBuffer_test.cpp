#include "common/ByteBuffer.h"

#include <gtest/gtest.h>

#include <string>

namespace rv {
namespace {

TEST(ByteBuffer, ConsumeMovesOnlyTheReadIndex) {
  TByteBuffer b;
  ASSERT_TRUE(b.Append("abcdef"));
  const uint8_t* front = b.Data();
  b.Consume(0);
  EXPECT_EQ(b.Data(), front);
  b.Consume(2);
  EXPECT_EQ(b.Data(), front + 2);  // the rest stays where it is
  EXPECT_EQ(b.Text(), "cdef");
  ASSERT_TRUE(b.Append("gh"));  // fits behind the waiting bytes
  EXPECT_EQ(b.Data(), front + 2);
  EXPECT_EQ(b.Text(), "cdefgh");
  b.Consume(100);
  EXPECT_TRUE(b.Empty());
  ASSERT_TRUE(b.Append("x"));
  EXPECT_EQ(b.Data(), front);  // emptied: both indices back at the front
}

TEST(ByteBuffer, GrowsToTheNeedPlusSpareOnlyWhenTheFrontGivesNoRoom) {
  TByteBuffer b;
  ASSERT_TRUE(b.Append("abc"));
  EXPECT_EQ(b.Capacity(), 3u + 256u);
  ASSERT_TRUE(b.Append(std::string(256, 'x')));  // exactly fills the block
  EXPECT_EQ(b.Capacity(), 259u);

  // The consumed front makes room: the waiting bytes move to the front, the block stays.
  b.Consume(200);
  const uint8_t* block = b.Data() - 200;
  ASSERT_TRUE(b.Append(std::string(150, 'y')));
  EXPECT_EQ(b.Capacity(), 259u);
  EXPECT_EQ(b.Data(), block);
  EXPECT_EQ(b.Count(), 59u + 150u);
  EXPECT_EQ(b.Text(), std::string(59, 'x') + std::string(150, 'y'));

  // No room even after moving: a larger block of the waiting bytes, the new ones and the spare.
  ASSERT_TRUE(b.Append(std::string(100, 'z')));
  EXPECT_EQ(b.Capacity(), 209u + 100u + 256u);
  EXPECT_EQ(b.Text(), std::string(59, 'x') + std::string(150, 'y') + std::string(100, 'z'));
  b.Consume(1000);
  EXPECT_EQ(b.Capacity(), 565u);  // never shrinks
}

TEST(ByteBuffer, BoundCountsTheWaitingBytesAndRefusesWhole) {
  TByteBuffer b(10);
  EXPECT_EQ(TByteBuffer().Limit(), 64u * 1024u);
  ASSERT_TRUE(b.Append("12345678"));
  EXPECT_FALSE(b.Append("abc"));  // would pass the bound: nothing stored
  EXPECT_EQ(b.Text(), "12345678");
  EXPECT_TRUE(b.Append("90"));  // exactly at the bound
  EXPECT_FALSE(b.Append("x"));
  EXPECT_TRUE(b.Append(""));
  b.Consume(4);  // sent bytes free their share of the bound
  EXPECT_TRUE(b.Append("abcd"));
  EXPECT_EQ(b.Text(), "567890abcd");
}

}  // namespace
}  // namespace rv
