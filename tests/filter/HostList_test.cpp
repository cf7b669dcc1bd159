#include "filter/HostList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/Clocks.h"
#include "support/TempDir.h"

namespace rv {
namespace {

using test::TFakeClock;
using test::TTempDir;
using test::WriteFile;

// Answers from a table; a name it does not hold has no address.
class TTableResolver : public IHostResolver {
 public:
  explicit TTableResolver(std::map<std::string, THostAddresses> table) : table_(std::move(table)) {}
  THostAddresses Resolve(const std::string& name) const override {
    auto it = table_.find(name);
    if (it == table_.end())
      return {THostAddresses::haNoSuchHost, {}};
    return it->second;
  }

 private:
  std::map<std::string, THostAddresses> table_;
};

const TTableResolver kResolver({
    {"badhost.example", {THostAddresses::haFound, {"192.0.2.1", "192.0.2.2", "2001:db8::7"}}},
    {"v6only.example", {THostAddresses::haFound, {"2001:db8::1:0:0:1"}}},
    {"silent.example", {THostAddresses::haNoAnswer, {}}},
    {"broken.example", {THostAddresses::haFailed, {}}},
    {"empty.example", {THostAddresses::haFound, {}}},
});

class HostListFilterTest : public ::testing::Test {
 protected:
  void Lists(const std::string& allow, const std::string& deny) {
    WriteFile(path_, "[hosts.allow]\n" + allow + "[hosts.deny]\n" + deny);
  }
  bool Allow(const std::string& client) { return filter_.Allow(path_, client); }
  bool Deny(const std::string& client) { return filter_.Deny(path_, client); }

  TTempDir dir_{"rv-hostlist"};
  const std::string path_ = dir_.File("vanesrv.ini");
  TFakeClock clock_;
  std::vector<std::string> reports_;
  THostListFilter filter_{kResolver, clock_,
                          [this](const std::string& line) { reports_.push_back(line); }};
};

TEST_F(HostListFilterTest, ANameStandsForEveryAddressItHas) {
  Lists("badhost.example=\nv6only.example=\n", "badhost.example=\nv6only.example=\n");
  const struct {
    const char* Client;
    bool Listed;
  } rows[] = {
      {"192.0.2.1", true},
      {"192.0.2.2", true},  // not only the first address
      {"2001:db8::7", true},
      {"2001:DB8:0:0::7", true},    // the same IPv6 address written otherwise
      {"::ffff:192.0.2.2", true},   // an IPv4 client carried in IPv6
      {"2001:db8:0:0:1::1", true},  // v6only's address written otherwise
      {"192.0.2.3", false},
      {"2001:db8::8", false},
      {"badhost.example", false},  // a client is an address, never the name itself
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Client);
    EXPECT_EQ(Allow(row.Client), row.Listed);
    EXPECT_EQ(Deny(row.Client), !row.Listed);
  }
  EXPECT_TRUE(reports_.empty());
}

TEST_F(HostListFilterTest, AddressEntriesStayAsWritten) {
  Lists("127.1=\n10.0.0.1=\n2001:DB8::5=\n", "127.1=\n10.0.0.1=\n");
  const struct {
    const char* Client;
    bool Listed;
  } rows[] = {
      {"127.1", true},           {"127.0.0.1", false}, {"10.0.0.1", true},
      {"::ffff:10.0.0.1", true}, {"10.0.0.2", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Client);
    EXPECT_EQ(Allow(row.Client), row.Listed);
    EXPECT_EQ(Deny(row.Client), !row.Listed);
  }
  EXPECT_TRUE(Allow("2001:db8:0::5"));
}

TEST_F(HostListFilterTest, ADenyEntryThatCannotBeResolvedRefusesEveryone) {
  // No such name, a resolver that does not answer, one that fails, a name without addresses:
  // any of them could be the client, so the deny list says no to all; the allow list merely
  // admits nobody by that name.
  const struct {
    const char* Name;
    const char* Why;
  } rows[] = {
      {"gone.example", "その名前のアドレスはありません"},
      {"silent.example", "名前解決の応答がありません"},
      {"broken.example", "名前解決に失敗しました"},
      {"empty.example", "その名前のアドレスはありません"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    reports_.clear();
    const std::string entry = std::string(row.Name) + "=\n";
    Lists(entry + "10.0.0.1=\n", entry + "10.0.0.9=\n");
    for (const char* client : {"10.0.0.1", "10.0.0.9", "192.0.2.1"})
      EXPECT_FALSE(Deny(client)) << client;
    EXPECT_TRUE(Allow("10.0.0.1"));
    EXPECT_FALSE(Allow("10.0.0.2"));
    // One line for the name, however many clients were refused.
    EXPECT_EQ(reports_,
              std::vector<std::string>{"vanefilt: [hosts.deny] の " + std::string(row.Name) +
                                       " をアドレスにできません（" + row.Why +
                                       "）。拒否リストのフィルタはクライアントを許可しません。"});
  }
}

TEST_F(HostListFilterTest, EachReasonIsReportedOnceAMinute) {
  Lists("", "gone.example=\n");
  EXPECT_FALSE(Deny("10.0.0.1"));
  clock_.Advance(59'999);
  EXPECT_FALSE(Deny("10.0.0.1"));
  EXPECT_EQ(reports_.size(), 1u);
  // Another name is another reason: said at once.
  Lists("", "other.example=\n");
  EXPECT_FALSE(Deny("10.0.0.1"));
  EXPECT_EQ(reports_.size(), 2u);
  Lists("", "GONE.example=\n");  // the same name: case does not count
  EXPECT_FALSE(Deny("10.0.0.1"));
  EXPECT_EQ(reports_.size(), 2u);
  clock_.Advance(1);
  EXPECT_FALSE(Deny("10.0.0.1"));
  ASSERT_EQ(reports_.size(), 3u);
  EXPECT_NE(reports_[2].find("GONE.example"), std::string::npos);

  // A file that cannot be read: both lists say no, once a minute.
  std::remove(path_.c_str());
  reports_.clear();
  EXPECT_FALSE(Allow("10.0.0.1"));
  EXPECT_FALSE(Deny("10.0.0.1"));
  EXPECT_EQ(reports_,
            std::vector<std::string>{
                "vanefilt: " + path_ +
                " を読み込めません。ホストリストのフィルタはクライアントを許可しません。"});
  clock_.Advance(60'000);
  EXPECT_FALSE(Deny("10.0.0.1"));
  EXPECT_EQ(reports_.size(), 2u);
}

TEST_F(HostListFilterTest, ClientsAskingAtOnceShareTheReports) {
  // The server asks from its listening thread and from every client's thread.
  Lists("", "gone.example=\n");
  std::vector<std::thread> threads;
  std::atomic<int> admitted{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        admitted += Deny("10.0.0.1") ? 1 : 0;
    });
  }
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(admitted.load(), 0);
  EXPECT_EQ(reports_.size(), 1u);
}

TEST(ReportOncePerInterval, RemembersABoundedNumberOfKeys) {
  TFakeClock clock;
  TReportOncePerInterval reports(clock, 1000, 2);
  EXPECT_TRUE(reports.Due("a"));
  EXPECT_TRUE(reports.Due("b"));
  EXPECT_FALSE(reports.Due("a"));
  EXPECT_FALSE(reports.Due("c"));  // full: not said, and not remembered either
  clock.Advance(500);
  EXPECT_FALSE(reports.Due("c"));
  clock.Advance(500);  // a and b have expired and make room
  EXPECT_TRUE(reports.Due("c"));
  EXPECT_TRUE(reports.Due("a"));
  EXPECT_FALSE(reports.Due("b"));
}

}  // namespace
}  // namespace rv
