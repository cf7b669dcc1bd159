// The registration store file, and creation through it with the real vanecom.so.

#include "automation/RegistrationStore.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "automation/AutoServer.h"
#include "automation/Automation.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace {

namespace fs = std::filesystem;
using rv::automation::TRef;
using rv::automation::TRegistrationStore;

// Gives each test a temporary directory of its own. The order of the fields matters: dir is
// initialised from tmp, so tmp has to be declared first.
class StoreDir : public ::testing::Test {
 protected:
  rv::test::TTempDir tmp{"ringvane-store"};
  const std::string dir = tmp.Path();
};

TEST_F(StoreDir, EntriesSurviveTheFileWithEveryCharacterEscaped) {
  // Nothing here makes sub/dir, so Edit has to create the missing parent directories itself.
  TRegistrationStore store(dir + "sub/dir/store");
  ASSERT_EQ(store.Edit([](TRegistrationStore::TEntries& e) {
    e[{"CLSID/{X}", ""}] = "description";
    // Tab separates the fields of a stored line, newline ends it and backslash escapes, so each of
    // these is placed inside a key, a name or a value. Left raw, the newline in the name would cut
    // this entry into two damaged lines.
    e[{"odd\tkey\\", "name\n"}] = "value\r\n\twith \\ and 日本語";
    return true;
  }),
            TRegistrationStore::TEditStatus::Done);
  std::optional<TRegistrationStore::TEntries> read = store.Read();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 2u);
  EXPECT_EQ(((*read)[{"odd\tkey\\", "name\n"}]), "value\r\n\twith \\ and 日本語");
  EXPECT_EQ(((*read)[{"CLSID/{X}", ""}]), "description");
  // No store yet is an empty one, not an unreadable one.
  EXPECT_EQ(TRegistrationStore(dir + "none").Read(), TRegistrationStore::TEntries{});
}

TEST_F(StoreDir, DamagedLinesCostOnlyThemselves) {
  // An entry needs two tabs. Of the six lines, the comment, the empty line, the one without tabs
  // and the one with a single tab are dropped, and the two after them are still read.
  TRegistrationStore::TEntries e = TRegistrationStore::Parse(
      "# comment\n\nno tabs at all\none\ttab only\nkey\tname\tvalue\ntrailing\t\t\\");
  EXPECT_EQ(e.size(), 2u);
  EXPECT_EQ((e[{"key", "name"}]), "value");
  // A backslash at the very end has nothing to escape and is kept as it is.
  EXPECT_EQ((e[{"trailing", ""}]), "\\");
}

TEST_F(StoreDir, DeleteTreeRemovesTheKeyAndWhatIsBelowItOnly) {
  // "A/B" lies below "A" because a slash follows the prefix; "AB" merely starts with the same
  // letter, so a plain prefix comparison would wrongly delete it.
  TRegistrationStore::TEntries e{{{"A", ""}, "1"}, {{"A/B", "x"}, "2"}, {{"AB", ""}, "3"}};
  TRegistrationStore::DeleteTree(e, "A");
  EXPECT_EQ(e.size(), 1u);
  EXPECT_EQ(e.begin()->first.first, "AB");
}

TEST_F(StoreDir, WritersAtTheSameTimeLoseNothing) {
  TRegistrationStore store(dir + "store");
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&store, w] {
      // With an object per thread, a lock held inside one object could not keep the writers apart;
      // the exclusion has to work through the file. Without it, two writers could read the same
      // state and the later write would drop the other's entry.
      TRegistrationStore mine(store.Path());  // a registrar of its own
      for (int i = 0; i < 25; ++i)
        mine.Edit([&](TRegistrationStore::TEntries& e) {
          e[{"W" + std::to_string(w) + "/" + std::to_string(i), ""}] = "v";
          return true;
        });
    });
  }
  for (auto& t : writers)
    t.join();
  // Four writers with 25 distinct keys each give 100 entries, so a single lost update shows in the
  // count.
  EXPECT_EQ(store.Read().value().size(), 100u);
  // The temporary file, named after the process, must not be left behind.
  EXPECT_FALSE(fs::exists(dir + "store.tmp." + std::to_string(getpid())));
}

// Runs `fn` on a thread of its own. Should it still run after the wait bound (stuck opening or
// reading the FIFO at `fifo`), a writer opens and closes the FIFO, which lets a waiting reader
// go on, so that a fault fails the test instead of hanging it. False when that was needed.
bool EndsByItself(const std::string& fifo, const std::function<void()>& fn) {
  std::promise<void> ended;
  std::future<void> done = ended.get_future();
  std::thread runner([&] {
    fn();
    ended.set_value();
  });
  // Settled before the loop below starts to help, so a rescued run still counts as a failure.
  const bool byItself = done.wait_for(rv::test::kWaitBound) == std::future_status::ready;
  // Repeated because fn may get stuck more than once, for example first in Read and then in Edit;
  // one open and close may free just one of these waits.
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    // With O_NONBLOCK, opening a FIFO for writing fails at once when no reader has it open, so
    // this helper cannot get stuck itself.
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0)
      close(fd);
  }
  // The thread uses fn and the promise by reference, so it must have ended before this function
  // returns.
  runner.join();
  return byItself;
}

TEST_F(StoreDir, AStoreThatIsNotAWholeRegularFileIsUnreadableAndLeftAlone) {
  struct TCase {
    const char* Name;
    std::function<void(const std::string&)> Make;
  };
  const TCase cases[] = {
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }},
      {"a directory", [](const std::string& p) { fs::create_directory(p); }},
      {"a file one byte past the bound",
       [](const std::string& p) {
         // The file starts with a well-formed entry and is then stretched with zero bytes to one
         // byte more than kMaxFileBytes, so a reader that stopped at the bound would still find
         // something to return.
         std::ofstream(p) << "k\tn\tv\n";
         fs::resize_file(p, TRegistrationStore::kMaxFileBytes + 1);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = dir + "store" + std::to_string(n++);
    c.Make(path);
    // symlink_status does not follow links, so the link to /dev/zero is recorded as a link. Should
    // an edit put a regular file in its place, the comparison at the end would notice.
    const auto type = fs::symlink_status(path).type();
    TRegistrationStore store(path);
    // Both results start as successes: an engaged value here and Done below. The expected failures
    // can therefore come from nowhere but the calls.
    std::optional<TRegistrationStore::TEntries> read{TRegistrationStore::TEntries{}};
    bool changed = false;
    TRegistrationStore::TEditStatus edit = TRegistrationStore::TEditStatus::Done;
    EXPECT_TRUE(EndsByItself(path, [&] {
      read = store.Read();
      edit = store.Edit([&](TRegistrationStore::TEntries& e) {
        changed = true;
        e[{"k", ""}] = "v";
        return true;
      });
    }));
    EXPECT_FALSE(read);
    EXPECT_EQ(edit, TRegistrationStore::TEditStatus::Unreadable);
    // The callback must not even run: it would be given entries that do not reflect what is on
    // disk.
    EXPECT_FALSE(changed) << "a change made to a store that was not read would lose it";
    EXPECT_EQ(fs::symlink_status(path).type(), type) << "the store was replaced";
  }
}

TEST_F(StoreDir, AChangeThatWouldTakeTheStorePastTheBoundIsNotWritten) {
  TRegistrationStore store(dir + "store");
  ASSERT_EQ(store.Edit([](TRegistrationStore::TEntries& e) {
    e[{"small", ""}] = "v";
    return true;
  }),
            TRegistrationStore::TEditStatus::Done);
  EXPECT_EQ(store.Edit([](TRegistrationStore::TEntries& e) {
    // The value alone fills kMaxFileBytes, so its key and separators, together with the first
    // entry, take the file past the bound.
    e[{"large", ""}] = std::string(TRegistrationStore::kMaxFileBytes, 'x');
    return true;
  }),
            TRegistrationStore::TEditStatus::Failed);
  // The refused edit leaves the earlier content in place, without the large entry.
  EXPECT_EQ(store.Read(), (TRegistrationStore::TEntries{{{"small", ""}, "v"}}));
}

// ---- creation through the store, with vanecom.so ----

class Creation : public ::testing::Test {
 protected:
  // Runs once before the tests of this suite. What registration writes stays in the store after
  // dlclose, and the tests then have the runtime load the library again from the path recorded
  // there.
  static void SetUpTestSuite() {
    // The library registers itself (its own absolute path) as the registrar would make it.
    void* lib = dlopen(RV_BIN_DIR "/vanecom.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto reg = reinterpret_cast<AxDllRegisterServerFn>(dlsym(lib, "DllRegisterServer"));
    ASSERT_EQ(reg(), S_OK);
    dlclose(lib);
  }
};

TEST_F(Creation, ByProgrammaticOrClassIdentifier) {
  TRef<IDispatch> data;
  ASSERT_EQ(AxCreateObject("NumberReceiver.NumberData", &IID_IDispatch, data.OutVoid()), S_OK);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT r;
  AxVariantInit(&r);
  // DISPID 9 is the number text and DISPID 1, read further down, the adapter index. On a fresh
  // object they give an empty text and a 16-bit zero.
  ASSERT_EQ(data->lpVtbl->Invoke(data.Get(), 9, &IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &r,
                                 nullptr, nullptr),
            S_OK);
  EXPECT_EQ(r.vt, VT_BSTR);
  EXPECT_EQ(AxStringLen(r.u.bstrVal), 0u) << "a NumberData made by a client is empty";
  AxVariantClear(&r);
  ASSERT_EQ(data->lpVtbl->Invoke(data.Get(), 1, &IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &r,
                                 nullptr, nullptr),
            S_OK);
  EXPECT_EQ(r.vt, VT_I2);
  EXPECT_EQ(r.u.iVal, 0);

  TRef<IDispatch> tcp;
  // A class identifier in braces is looked up directly, without going through a programmatic name.
  EXPECT_EQ(AxCreateObject("{D7825478-E6CB-4D19-8BA2-5D699DC184B4}", &IID_IDispatch, tcp.OutVoid()),
            S_OK);
  TRef<IUnknown> noFactory;
  // The class exists but its objects do not offer the requested interface, so the failure is
  // E_NOINTERFACE and not a registration error.
  EXPECT_EQ(AxCreateObject("NumberReceiver.TcpReceiver", &IID_IClassFactory, noFactory.OutVoid()),
            E_NOINTERFACE);
}

TEST_F(Creation, FailsForWhatIsNotRegisteredOrCannotBeLoaded) {
  void* out = nullptr;
  EXPECT_EQ(AxCreateObject("NumberReceiver.Nothing", &IID_IDispatch, &out), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(AxCreateObject("{00000000-0000-0000-0000-000000000001}", &IID_IDispatch, &out),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(AxCreateObject("{not a class}", &IID_IDispatch, &out), CO_E_CLASSSTRING);
  // An entry for the library path is enough to get past the lookup, so the failure then comes from
  // loading the file and has a status of its own.
  ASSERT_EQ(AxRegSetValue("CLSID/{00000000-0000-0000-0000-000000000002}/InprocServer32", "",
                          "/nonexistent/missing.so"),
            S_OK);
  EXPECT_EQ(AxCreateObject("{00000000-0000-0000-0000-000000000002}", &IID_IDispatch, &out),
            CO_E_DLLNOTFOUND);
  EXPECT_EQ(out, nullptr);
  // Takes the made-up class out again, since the tests of this program share one store. Reading
  // the deleted value then gives REGDB_E_READREGDB, the status an unreadable store gives as well.
  EXPECT_EQ(AxRegDeleteTree("CLSID/{00000000-0000-0000-0000-000000000002}"), S_OK);
  AxString gone = nullptr;
  EXPECT_EQ(AxRegGetValue("CLSID/{00000000-0000-0000-0000-000000000002}/InprocServer32", "", &gone),
            REGDB_E_READREGDB);
}

TEST_F(Creation, TheRegisteredTypeLibraryListsItsTypesInOrder) {
  const GUID libId = {0xA4902F85, 0x91F1, 0x424D, {0xA1, 0x41, 0x72, 0x39, 0xB7, 0x73, 0x5C, 0x54}};
  const AxTypeLibDesc* lib = nullptr;
  // The second argument is the version: 1 is found here, while 2 is reported as not registered at
  // the end.
  ASSERT_EQ(AxLoadRegTypeLib(&libId, 1, &lib), S_OK);
  EXPECT_STREQ(lib->Name, "NumberReceiver");
  EXPECT_EQ(lib->Lcid, 0x409u);
  EXPECT_STREQ(lib->HelpString, "Ringvane クライアントライブラリ");
  std::vector<std::string> names;
  for (uint32_t i = 0; i < lib->TypeCount; ++i)
    names.push_back(lib->Types[i].Name);
  EXPECT_EQ(names, (std::vector<std::string>{"IMulticastReceiver", "IMulticastReceiverEvents",
                                             "MulticastReceiver", "INumberData", "NumberData",
                                             "ITcpReceiver", "ITcpReceiverEvents", "TcpReceiver",
                                             "NumberType"}));
  const AxTypeDesc* tcp = AxFindType(lib, "ITcpReceiver");
  ASSERT_NE(tcp, nullptr);
  std::vector<std::pair<DISPID, std::string>> members;
  for (uint32_t i = 0; i < tcp->MemberCount; ++i)
    members.emplace_back(tcp->Members[i].MemberId, tcp->Members[i].Name);
  EXPECT_EQ(members.back(), (std::pair<DISPID, std::string>{13, "BindPort"}));
  // The position in the member array is not the DISPID: index 14 holds Close, whose DISPID is 9,
  // and the last entry has DISPID 13.
  EXPECT_EQ(members[14], (std::pair<DISPID, std::string>{9, "Close"}));
  EXPECT_EQ(AxLoadRegTypeLib(&libId, 2, &lib), TYPE_E_LIBNOTREGISTERED);
}

TEST_F(Creation, AStoreThatCannotBeReadIsToldAsSuchAndNothingWaitsForIt) {
  char buf[4096];
  // A result below the buffer size means the path was not cut short.
  ASSERT_LT(AxRegStorePath(buf, sizeof buf), static_cast<int32_t>(sizeof buf));
  const std::string path = buf;
  const std::string aside = path + ".aside";
  // The working store is moved aside and a FIFO takes its name, so a plain open for reading would
  // wait for a writer. It has to be put back before the test ends, because other tests use the
  // same store.
  fs::rename(path, aside);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  void* lib = dlopen(RV_BIN_DIR "/vanecom.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto reg = reinterpret_cast<AxDllRegisterServerFn>(dlsym(lib, "DllRegisterServer"));
  const GUID libId = {0xA4902F85, 0x91F1, 0x424D, {0xA1, 0x41, 0x72, 0x39, 0xB7, 0x73, 0x5C, 0x54}};
  // All four start as S_OK, so a call that did not report its failure would be noticed.
  HRESULT created = S_OK, registered = S_OK, typeLib = S_OK, value = S_OK;
  void* out = nullptr;
  EXPECT_TRUE(EndsByItself(path, [&] {
    created = AxCreateObject("NumberReceiver.TcpReceiver", &IID_IDispatch, &out);
    registered = reg();
    const AxTypeLibDesc* found = nullptr;
    typeLib = AxLoadRegTypeLib(&libId, 1, &found);
    AxString text = nullptr;
    value = AxRegGetValue("NumberReceiver.TcpReceiver/CLSID", "", &text);
    AxFreeString(text);
  }));
  dlclose(lib);
  EXPECT_EQ(created, REGDB_E_READREGDB);
  EXPECT_EQ(out, nullptr);
  EXPECT_STREQ(AxStatusText(created), "could not read the registration store");
  EXPECT_EQ(registered, REGDB_E_READREGDB);
  EXPECT_EQ(typeLib, REGDB_E_READREGDB);
  EXPECT_EQ(value, REGDB_E_READREGDB);
  // Registration, which writes, has not replaced the FIFO with a file of its own.
  EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::fifo);
  fs::remove(path);
  fs::rename(aside, path);
  // Creation works again as soon as the store is back, so the earlier failure was not remembered.
  TRef<IDispatch> tcp;
  EXPECT_EQ(AxCreateObject("NumberReceiver.TcpReceiver", &IID_IDispatch, tcp.OutVoid()), S_OK);
}

}  // namespace
