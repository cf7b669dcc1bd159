// [Dispatch.HTTP] in the settings model.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/RingvaneEnv.h"
#include "support/TempDir.h"

namespace rv {
namespace {

using test::TTempDir;
using test::WriteFile;

// The smallest settings the load accepts here, with no HTTP section. Each case appends its own
// section text, so a refusal can be put down to that.
const std::string kBase =
    "[Settings]\nlogDirName=/tmp/\nlogLevel=2\nlogFileForcedWrites=false\n"
    "[NumberDisplayAdaptors]\nadaptorCount=0\nconnRetryInterval=60\n"
    "[Dispatch.TCP]\nenabled=false\n"
    "[Dispatch.Multicast]\nenabled=false\n";

// Made by openssl passwd -6 -salt abcdefgh secret.
const std::string kHash =
    "$6$abcdefgh$ltjgWl6579NluT/Vi1nwEvcil.G5Nbc4NiXZaNGStk8PSwGfQv72N2CKPPrVACtLtip/cZ/1GM/"
    "O6IND4WQhG.";

TEST(HttpSettings, LoadTable) {
  struct TCase {
    const char* Name;
    std::string Section;
    const char* Error;  // the key the load names; null: loads
    // Null in the cases that expect an error; it is called only after a load that succeeds, so a
    // case without Error must supply it.
    std::function<void(const TDispHttpEnv&)> Check;
  };
  // The values are judged only while the section is enabled: bindPort=0 and users=x load when it
  // is off, but port 0 is an error when it is on.
  const std::vector<TCase> cases = {
      {"no section: off, with the defaults", "", nullptr,
       [](const TDispHttpEnv& h) {
         EXPECT_FALSE(h.Enabled);
         // Leaving the section out must give the same settings as a default object, which is what
         // lets older settings files load unchanged.
         EXPECT_TRUE(h.SameAs(TDispHttpEnv()));
         EXPECT_EQ(h.BindAddr, "127.0.0.1");
         EXPECT_EQ(h.BindPort, 8080);
         EXPECT_EQ(h.Backlog, 16);
         EXPECT_EQ(h.MaxClients, 256);
         EXPECT_TRUE(h.Users.empty());
       }},
      {"only the switch: every other key its default", "[Dispatch.HTTP]\nenabled=true\n", nullptr,
       [](const TDispHttpEnv& h) {
         EXPECT_TRUE(h.Enabled);
         EXPECT_EQ(h.BindPort, 8080);
         EXPECT_EQ(h.BindAddr, "127.0.0.1");
       }},
      {"disabled with bad values", "[Dispatch.HTTP]\nenabled=false\nbindPort=0\nusers=x\n", nullptr,
       [](const TDispHttpEnv& h) { EXPECT_FALSE(h.Enabled); }},
      {"everything set",
       "[Dispatch.HTTP]\nenabled=true\nbacklog=40\nbindAddr=0.0.0.0\nbindPort=8443\n"
       "certFile=/etc/ssl/c.pem\nkeyFile=k.pem\nusers=alice:" +
           kHash + ",bob:" + kHash + "\nmaxClients=10\nwebRoot=/srv/web\n",
       nullptr,
       [](const TDispHttpEnv& h) {
         EXPECT_EQ(h.Backlog, 40);
         EXPECT_EQ(h.BindAddr, "0.0.0.0");
         EXPECT_EQ(h.BindPort, 8443);
         EXPECT_EQ(h.CertFile, "/etc/ssl/c.pem");
         EXPECT_EQ(h.KeyFile, "k.pem");
         // The list of users is kept as the text that was read, not split into names and hashes.
         EXPECT_EQ(h.Users, "alice:" + kHash + ",bob:" + kHash);
         EXPECT_EQ(h.MaxClients, 10);
         EXPECT_EQ(h.WebRoot, "/srv/web");
       }},
      {"an IPv6 address", "[Dispatch.HTTP]\nenabled=true\nbindAddr=::1\n", nullptr,
       [](const TDispHttpEnv& h) { EXPECT_EQ(h.BindAddr, "::1"); }},
      {"a host name to bind", "[Dispatch.HTTP]\nenabled=true\nbindAddr=server.lan\n", "bindAddr",
       nullptr},
      {"port 0", "[Dispatch.HTTP]\nenabled=true\nbindPort=0\n", "bindPort", nullptr},
      {"a password in the clear", "[Dispatch.HTTP]\nenabled=true\nusers=alice:secret\n", "users",
       nullptr},
      {"a user without a hash", "[Dispatch.HTTP]\nenabled=true\nusers=alice\n", "users", nullptr},
      {"no clients", "[Dispatch.HTTP]\nenabled=true\nmaxClients=0\n", "maxClients", nullptr},
      {"backlog out of range", "[Dispatch.HTTP]\nenabled=true\nbacklog=256\n", "backlog", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    // A new directory for each case, so no settings file is left over from the one before.
    TTempDir dir;
    WriteFile(dir.File("vanesrv.ini"), kBase + tc.Section);
    TRingvaneEnviron env(dir.Path());
    if (tc.Error != nullptr) {
      try {
        env.Load();
        ADD_FAILURE() << "loaded";
      } catch (const ERVEnvironError& e) {
        // The key must directly follow the section's closing bracket and be followed by a blank,
        // as in "] bindPort ". A message that mentions the key elsewhere does not pass.
        EXPECT_NE(std::string(e.what()).find(std::string("] ") + tc.Error + " "), std::string::npos)
            << e.what();
      }
    } else {
      // If the load throws, this ASSERT leaves the whole test, so the cases after it do not run;
      // the trace above names the one that failed.
      ASSERT_NO_THROW(env.Load());
      tc.Check(env.Http);
    }
  }
}

TEST(HttpSettings, ASectionIsSavedBackAndAFileWithoutOneStaysWithout) {
  TTempDir dir;
  WriteFile(dir.File("vanesrv.ini"), kBase);
  TRingvaneEnviron env(dir.Path());
  env.Load();
  env.Save();
  // Saving settings at their defaults must not add a section the file did not have.
  EXPECT_EQ(test::ReadFile(dir.File("vanesrv.ini")).find("Dispatch.HTTP"), std::string::npos);

  env.Http.Enabled = true;
  env.Http.Users = "alice:" + kHash;
  env.Save();
  // A second object reads the file, so the comparison covers what was written and not what the
  // first object still holds in memory.
  TRingvaneEnviron back(dir.Path());
  back.Load();
  EXPECT_TRUE(back.Http.SameAs(env.Http));
}

}  // namespace
}  // namespace rv
