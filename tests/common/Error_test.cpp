#include "common/Error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "common/IniFile.h"
#include "common/MulticastSock.h"
#include "common/RingvaneEnv.h"
#include "common/WSock.h"

namespace rv {
namespace {

// Every layer's exception is caught as the one base and keeps its own message and code.
struct FamilyCase {
  const char* name;
  std::function<void()> raise;
  std::string message;
  int32_t code;
};

class ErrorFamily : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(ErrorFamily, CaughtAsBaseWithMessageAndCode) {
  const FamilyCase& c = GetParam();
  try {
    c.raise();
    FAIL() << "nothing raised";
  } catch (const EError& e) {
    EXPECT_EQ(e.Message(), c.message);
    EXPECT_STREQ(e.what(), c.message.c_str());
    EXPECT_EQ(e.ErrorCode(), c.code);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layers, ErrorFamily,
    ::testing::Values(
        FamilyCase{"Socket", [] { throw EWSockError("データ送信エラー", EPIPE); },
                   "データ送信エラー (" + std::to_string(EPIPE) + ")", EPIPE},
        FamilyCase{"MulticastSocket", [] { throw EMCastSockError("sendto エラー", ENETUNREACH); },
                   "sendto エラー (" + std::to_string(ENETUNREACH) + ")", ENETUNREACH},
        FamilyCase{"Settings", [] { throw ERVEnvironError("設定ファイルの [Tcp] bindPort"); },
                   "設定ファイルの [Tcp] bindPort", 0},
        FamilyCase{"SettingsFile", [] { throw ERVEnvironFileNotFound("vanesrv.ini"); },
                   "vanesrv.ini", 0},
        FamilyCase{"IniWrite", [] { throw EIniFileError("/x/vanesrv.ini に書き込めません"); },
                   "/x/vanesrv.ini に書き込めません", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Result, ValueOrFailureCode) {
  const TResult<int> ok = 7;
  EXPECT_TRUE(ok.Ok());
  EXPECT_EQ(ok.ErrorCode(), 0);
  EXPECT_EQ(ok.ValueOrRaise<EWSockError>("unused"), 7);

  const TResult<int> failed = TResult<int>::Failure(EBADF);
  EXPECT_FALSE(failed.Ok());
  EXPECT_EQ(failed.ErrorCode(), EBADF);
  EXPECT_EQ(failed.Value(), 0);
  try {
    failed.ValueOrRaise<EMCastSockError>("イベントセレクトエラー");
    FAIL() << "nothing raised";
  } catch (const EMCastSockError& e) {
    EXPECT_EQ(e.Message(), "イベントセレクトエラー (" + std::to_string(EBADF) + ")");
    EXPECT_EQ(e.ErrorCode(), EBADF);
  }
}

}  // namespace
}  // namespace rv
