#include "server/FilterBinding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rv {
namespace {

TEST(FilterBinding, WithoutAdminFilterOnlyLoopbackClientsAreAdministrators) {
  std::vector<std::string> log;
  TFilterBinding none("/nonexistent/vanefilt.so", "", "",
                      [&](const std::string& m, int) { log.push_back(m); });
  EXPECT_TRUE(log.empty());  // nothing configured: no library is loaded
  EXPECT_TRUE(none.AdmitClient("192.168.1.2", 9876, "192.168.1.3", 5000));
  EXPECT_TRUE(none.IsAdministrator("127.0.0.1", 9876, "127.0.0.1", 5000));
  EXPECT_TRUE(none.IsAdministrator("127.0.0.1", 9876, "127.200.3.4", 5000));
  EXPECT_FALSE(none.IsAdministrator("192.168.1.2", 9876, "192.168.1.3", 5000));
  EXPECT_FALSE(none.IsAdministrator("10.0.0.1", 9876, "128.0.0.1", 5000));
}

TEST(FilterBinding, BindsOnlyFunctionsTheLibraryItselfExports) {
  // The library links the C library; its functions are found through the library's handle
  // too, but must never be bound as filters (free would be called with the address text).
  for (const char* name : {"free", "getpid"}) {
    SCOPED_TRACE(name);
    std::vector<std::string> log;
    TFilterBinding b(std::string(RV_BIN_DIR) + "/vanefilt.so", name, name,
                     [&](const std::string& m, int) { log.push_back(m); });
    EXPECT_EQ(b.ClientState(), TFilterBinding::fsUnbound);
    EXPECT_EQ(b.AdminState(), TFilterBinding::fsUnbound);
    EXPECT_FALSE(b.LibraryLoaded());
    const std::string missing = std::string("vanefilt.so に ") + name + " 関数はありません。";
    EXPECT_EQ(log, (std::vector<std::string>{"vanefilt.so をロードしました。", missing, missing,
                                             "vanefilt.so をアンロードしました。"}));
  }
  std::vector<std::string> log;
  TFilterBinding own(std::string(RV_BIN_DIR) + "/vanefilt.so", "localhost", "",
                     [&](const std::string& m, int) { log.push_back(m); });
  EXPECT_EQ(own.ClientState(), TFilterBinding::fsBound);
  EXPECT_TRUE(own.AdmitClient("127.0.0.1", 9876, "127.0.0.1", 5000));
  EXPECT_FALSE(own.AdmitClient("127.0.0.1", 9876, "127.0.0.2", 5000));
}

}  // namespace
}  // namespace rv
