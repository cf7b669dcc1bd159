#include "platform/Error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace rv {
namespace {

TEST(Result, ValueOrFailureCode) {
  const TResult<int> ok = 7;
  EXPECT_TRUE(ok.Ok());
  EXPECT_EQ(ok.ErrorCode(), 0);
  EXPECT_EQ(ok.ValueOrRaise<EError>("unused"), 7);

  const TResult<int> failed = TResult<int>::Failure(EBADF);
  EXPECT_FALSE(failed.Ok());
  EXPECT_EQ(failed.ErrorCode(), EBADF);
  EXPECT_EQ(failed.Value(), 0);
  try {
    failed.ValueOrRaise<EError>("イベントセレクトエラー");
    FAIL() << "nothing raised";
  } catch (const EError& e) {
    EXPECT_EQ(e.Message(), "イベントセレクトエラー");
    EXPECT_EQ(e.ErrorCode(), EBADF);
  }

  // A failure is told apart by its state, not by its code: a failure numbered 0 is one too.
  EXPECT_TRUE(TResult<>().Ok());
  EXPECT_FALSE(TResult<>::Failure(0).Ok());
  EXPECT_THROW(TResult<>::Failure(0).ValueOrRaise<EError>("x"), EError);
}

}  // namespace
}  // namespace rv
