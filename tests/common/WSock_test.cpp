/*
 * Checks the start-up count of the socket layer, the text of its errors, and how host names and
 * resolver results become lists of IPv4 addresses. Address resolution runs from a parameter table,
 * while host entries are built from hand-made resolver structures, so their order and repeats are
 * known. The last test compares two views of this machine's own addresses with each other, as
 * their values differ from host to host. The start-up count outlives the objects that raise it, so
 * the first test measures from the value it finds.
 */
#include "common/WSock.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace rv {
namespace {

TEST(WSock, StartupAndCleanupArePairedByCount) {
  const int before = WSStartupCount();
  WSStartup();
  {
    // The owner counts as one start-up for as long as it lives: the explicit call makes before +
    // 1, the owner before + 2, and leaving the block takes its share back.
    TWSLibrary owner;
    EXPECT_EQ(WSStartupCount(), before + 2);
  }
  EXPECT_EQ(WSStartupCount(), before + 1);
  EXPECT_EQ(WSCleanup(), 0);
  EXPECT_EQ(WSStartupCount(), before);
  // A clean-up without its start-up is refused and does not unbalance later pairs.
  while (WSStartupCount() > 0) {
    // The count may have been above zero when the test began, so it is drained first. Only at zero
    // does a further clean-up show the refusal: -1, with the count staying at 0.
    WSCleanup();
  }
  EXPECT_EQ(WSCleanup(), -1);
  EXPECT_EQ(WSStartupCount(), 0);
}

TEST(WSock, ErrorCarriesMessageWithNumberAndCode) {
  // Binding to the base class shows that text and code are reachable through EError; the const
  // reference keeps the temporary alive to the end of the test.
  const EError& e = EWSockError("データ受信エラー", ECONNRESET);
  EXPECT_STREQ(e.what(), "データ受信エラー (104)");
  EXPECT_EQ(e.Message(), "データ受信エラー (104)");
  EXPECT_EQ(e.ErrorCode(), ECONNRESET);
  EXPECT_STREQ(EWSockError("x", -1).what(), "x (-1)");
}

struct ResolveCase {
  // Becomes the suffix of the test's name, so it must be unique and hold only letters and digits.
  const char* name;
  const char* input;
  bool result;
  const char* addr;  // expected Addr; nullptr = left as it was
};

class ResolveHostAddrTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveHostAddrTest, Resolves) {
  const ResolveCase& c = GetParam();
  // The marker tells an output left alone, as after a failed lookup, from one set to empty, as for
  // the empty name.
  std::string addr = "unchanged";
  EXPECT_EQ(ResolveHostAddr(c.input, addr), c.result);
  EXPECT_EQ(addr, c.addr != nullptr ? c.addr : "unchanged");
}

// A label longer than 63 bytes cannot be put into a query, so the lookup fails on this machine
// without asking a name server.
const std::string kUnresolvable = std::string(64, 'x') + ".invalid";

INSTANTIATE_TEST_SUITE_P(
    Rules, ResolveHostAddrTest,
    ::testing::Values(ResolveCase{"Empty", "", true, ""},
                      ResolveCase{"Dotted", "127.0.0.1", true, "127.0.0.1"},
                      // Taken as text without a lookup: the lookup would answer 127.0.0.1.
                      ResolveCase{"ShortDottedKeptAsWritten", "127.1", true, "127.1"},
                      ResolveCase{"Name", "localhost", true, "127.0.0.1"},
                      // Not taken as an address, but the lookup reads it back.
                      ResolveCase{"AllOnesGoesToLookup", "255.255.255.255", true,
                                  "255.255.255.255"},
                      ResolveCase{"Unresolvable", kUnresolvable.c_str(), false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WSock, LookupOfUnresolvableNameAnswersNull) {
  EXPECT_EQ(LookupHost(kUnresolvable), nullptr);
}

TEST(WSock, HostEntFromLookupListKeepsOrderAndDropsRepeats) {
  sockaddr_in a[3]{};
  const char* texts[3] = {"10.0.0.2", "10.0.0.1", "10.0.0.2"};
  addrinfo list[3]{};
  for (int i = 0; i < 3; ++i) {
    a[i].sin_family = AF_INET;
    inet_pton(AF_INET, texts[i], &a[i].sin_addr);
    list[i].ai_family = AF_INET;
    list[i].ai_addr = reinterpret_cast<sockaddr*>(&a[i]);
    list[i].ai_addrlen = sizeof(a[i]);
    list[i].ai_next = i < 2 ? &list[i + 1] : nullptr;
  }
  char canon[] = "host.example";
  // The canonical name sits on the first entry alone, which is where getaddrinfo puts it.
  list[0].ai_canonname = canon;
  TWSHostEnt e(list);
  EXPECT_EQ(e.HostName, "host.example");
  EXPECT_TRUE(e.Aliases.empty());
  EXPECT_EQ(e.AddrType, AF_INET);
  EXPECT_EQ(e.AddrLength, 4);
  EXPECT_EQ(e.Addresses, (std::vector<std::string>{"10.0.0.2", "10.0.0.1"}));
}

TEST(WSock, HostEntFromClassicEntry) {
  in_addr a1{}, a2{};
  inet_pton(AF_INET, "192.168.1.5", &a1);
  inet_pton(AF_INET, "10.1.2.3", &a2);
  // The classic entry points to raw addresses of h_length bytes in network order, ended by a null
  // pointer.
  char* addrs[] = {reinterpret_cast<char*>(&a1), reinterpret_cast<char*>(&a2), nullptr};
  char alias[] = "alias1";
  char* aliases[] = {alias, nullptr};
  char* noAliases[] = {nullptr};
  char name[] = "host";
  hostent h{};
  h.h_name = name;
  h.h_aliases = aliases;
  h.h_addrtype = AF_INET;
  h.h_length = 4;
  h.h_addr_list = addrs;
  TWSHostEnt e(h);
  EXPECT_EQ(e.HostName, "host");
  EXPECT_EQ(e.Aliases, std::vector<std::string>{"alias1"});
  EXPECT_EQ(e.Addresses, (std::vector<std::string>{"192.168.1.5", "10.1.2.3"}));
  // No aliases means a list holding just its terminator, not a null list pointer.
  h.h_aliases = noAliases;
  EXPECT_TRUE(TWSHostEnt(h).Aliases.empty());
}

TEST(WSock, LocalAddressListEndsWithLoopbackAndHoldsNoOtherLoopback) {
  std::vector<std::string> list = LocalAddressList();
  // Must stop the test here, because back() and end() - 1 need a list that is not empty.
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.back(), "127.0.0.1");
  for (size_t i = 0; i + 1 < list.size(); ++i) {
    in_addr a{};
    ASSERT_EQ(inet_pton(AF_INET, list[i].c_str(), &a), 1) << list[i];
    EXPECT_NE(ntohl(a.s_addr) >> 24, 127u) << list[i];
  }
  std::unique_ptr<TWSHostEnt> local = LookupHost("");
  ASSERT_NE(local, nullptr);
  // The empty name stands for this machine: the same addresses in the same order, without the
  // loopback at the end.
  EXPECT_EQ(local->Addresses, std::vector<std::string>(list.begin(), list.end() - 1));
}

}  // namespace
}  // namespace rv
