// The plug-in provider through the provider driver, with a real module (the
// probe, tests/vfs/plugin/kro_probe.c) that records what reaches it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>

#include "fsproto/QtKroAce.h"
#include "fsproto/QtKroAcl.h"
#include "fsproto/QtKroClose.h"
#include "fsproto/QtKroDataCopy.h"
#include "fsproto/QtKroFSetStat.h"
#include "fsproto/QtKroFSync.h"
#include "fsproto/QtKroHomeDir.h"
#include "fsproto/QtKroNames.h"
#include "fsproto/QtKroNativePath.h"
#include "fsproto/QtKroOpen.h"
#include "fsproto/QtKroOpenDir.h"
#include "fsproto/QtKroRead.h"
#include "fsproto/QtKroReadDir.h"
#include "fsproto/QtKroRemove.h"
#include "fsproto/QtKroStat.h"
#include "fsproto/QtKroStatvfs.h"
#include "platform/ModuleLoader.h"
#include "platform/ModuleText.h"
#include "platform/Time.h"
#include "tests/vfs/FixedProviderTestUtil.h"
#include "tests/vfs/plugin/kro_probe.h"
#include "vfs/providers/plugin/StrellKroDll.h"

using namespace vfstest;

namespace {

// Loads the probe once per process and keeps it loaded; a failed load is kept as null too and is
// not tried again. The path is put into Windows form and UTF-16, as LoadLibraryW takes it.
HMODULE ProbeModule() {
  static HMODULE m = [] {
    const std::string path = std::string(KRO_BINARY_DIR) + "/plugins/kro_probe.so";
    const std::u16string w = plat::Utf8ToUtf16(plat::WindowsPathOf(path));
    return LoadLibraryW(w.c_str());
  }();
  return m;
}

// The probe exports a function that returns its one record, shared by the module and the tests:
// settings go in, and what the module saw comes out. The module must be loaded, which SetUp checks
// first.
kro_probe& Probe() {
  auto get = reinterpret_cast<kro_probe* (*)()>(GetProcAddress(ProbeModule(), "kro_probe"));
  return *get();
}

struct PluginProvider : ::testing::Test {
  // The module stays loaded between tests, so its record still holds the values of the test before
  // and is cleared here. A failed ASSERT in SetUp keeps GoogleTest from running the test body,
  // which would otherwise work with a null module.
  void SetUp() override {
    ASSERT_NE(ProbeModule(), nullptr);
    kro_probe& p = Probe();
    std::memset(&p, 0, sizeof p);
    p.version = KRO_VERSION_CURRENT;
    // Reaches the client as the bytes 34 12, lowest byte first; later requests in the tests name
    // the handle by these two bytes.
    p.openHandle = 0x1234;
    p.initResult = 1;
  }
  static StrellKroDll* NewProvider(HMODULE m = ProbeModule()) {
    return new StrellKroDll(3, Str(u"kro_probe.so"), m);
  }
};

RefPtr<QtBytes> B(std::initializer_list<unsigned char> bytes) {
  RefPtr<QtBytes> b(new QtBytes);
  for (unsigned char c : bytes) b->GetWritable().push_back(c);
  return b;
}

// Both entries are present in either case and just the flag bit differs, so a test can tell
// whether the code goes by the bit or by the pointer.
RefPtr<QtKroAttrs> AttrsWithAcl(bool aclBit) {
  RefPtr<QtKroAttrs> a(new QtKroAttrs);
  a->m_validAttrFlags = aclBit ? KroAttrFlag::Acl : 0;
  RefPtr<QtVectS<QtKroAce>> aces(new QtVectS<QtKroAce>);
  aces->Add(RefPtrConst<QtKroAce>(new QtKroAce(KroAceType::AccessAllowed, 0, 1, Str(u"alice"))));
  aces->Add(RefPtrConst<QtKroAce>(new QtKroAce(KroAceType::AccessDenied, 0, 2, Str(u"bob"))));
  a->m_acl = RefPtrConst<QtKroAcl>(new QtKroAcl(0, RefPtrConst<QtVectS<QtKroAce>>(aces.Get())));
  return a;
}

std::string Text(const KRO_WCHAR* s) { return N(SeqPtr<WCHAR>(s, WideStrLen(s))); }

}  // namespace

// Numbers are written lowest byte first with no zero byte at the top, so 0 is no bytes at all and
// 1, 2, 3 is 0x030201. {1, 0} and {0} are refused because they would convert back to {1} and {},
// other bytes than the client holds. Nine bytes do not fit into 64 bits.
TEST(PluginHandles, NumbersAndTheirBytes) {
  struct Case {
    std::vector<unsigned char> bytes;
    bool valid;
    uint64_t number;
  };
  const Case cases[] = {
      {{}, true, 0},
      {{1, 2, 3}, true, 0x030201},
      {{0x34, 0x12}, true, 0x1234},
      {{1, 0}, false, 0},
      {{0}, false, 0},
      {{1, 2, 3, 4, 5, 6, 7, 8}, true, 0x0807060504030201ull},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9}, false, 0},
  };
  for (const Case& c : cases) {
    uint64_t n = 99;
    EXPECT_EQ(StrellKroDll::HandleBytesToNumber(SeqPtr<unsigned char>(c.bytes.data(), c.bytes.size()), n), c.valid)
        << c.bytes.size();
    if (!c.valid) continue;
    EXPECT_EQ(n, c.number);
    // An accepted handle has to come back byte for byte, or the client and the provider would use
    // different bytes for the same handle.
    RefPtr<QtBytes> back = StrellKroDll::NumberToHandleBytes(n);
    EXPECT_EQ(Hex(back->GetData()), Hex(SeqPtr<unsigned char>(c.bytes.data(), c.bytes.size())));
  }
}

TEST(PluginAttrs, TheAclCrossesOnlyWithItsBit) {
  std::vector<KRO_Ace> buffer;
  // The record points into the attributes, which must outlive it.
  RefPtr<QtKroAttrs> clear = AttrsWithAcl(false), set = AttrsWithAcl(true);
  KRO_Attrs without = StrellKroDll::AttrsToModule(clear.Get(), buffer);
  // The attributes do hold two entries; without the bit the module gets a count of 0 and a null
  // pointer.
  EXPECT_EQ(without.aceCount, 0u);
  EXPECT_EQ(without.aces, nullptr);
  EXPECT_EQ(without.owner, nullptr);
  KRO_Attrs with = StrellKroDll::AttrsToModule(set.Get(), buffer);
  ASSERT_EQ(with.aceCount, 2u);
  EXPECT_EQ(Text(with.aces[1].who), "bob");
  EXPECT_EQ(with.aces[1].mask, 2u);

  // Back from a module: without the bit, whatever aces points to is ignored.
  KRO_Attrs fromModule = with;
  // The record is a copy of with, so aceCount is still 2. Just the missing ACL bit keeps the
  // pointer set below from being followed.
  fromModule.validAttrFlags = KRO_ATTR_SIZE;
  fromModule.aces = reinterpret_cast<const KRO_Ace*>(0x10);  // never read
  RefPtr<QtKroAttrs> a = StrellKroDll::AttrsFromModule(fromModule);
  EXPECT_FALSE(a->m_acl);
  fromModule = with;
  a = StrellKroDll::AttrsFromModule(fromModule);
  ASSERT_TRUE(a->m_acl);
  EXPECT_EQ(a->m_acl->m_aces->Size(), 2u);
  EXPECT_EQ(N(a->m_acl->m_aces->At(0)->m_who->AsSeq()), "alice");
}

// NativePath is given both a handle and a path, and the module sees the one its kind selects; the
// other arrives as 0 or null. A Remove without a path arrives as an empty string, not as null. The
// handle 1, 2, 3 reads 197121, which is 3 * 65536 + 2 * 256 + 1.
TEST_F(PluginProvider, EachRecordAsTheModuleSeesIt) {
  kro_probe& p = Probe();
  struct Case {
    KroRequestType type;
    // A function and not an object, so the content is made anew when the request is built inside
    // the run.
    std::function<QuantumS*()> content;
    std::string seen;
  };
  const Case cases[] = {
      {KroRequestType::Close, [] { return new QtKroClose(B({})); }, "h=0"},
      {KroRequestType::Close, [] { return new QtKroClose(B({1, 2, 3})); }, "h=197121"},
      {KroRequestType::NativePath,
       [] { return new QtKroNativePath(KroNativePath::FromHandle, B({5}), Str(u"/x")); }, "h=5 byHandle=1 path=null"},
      {KroRequestType::NativePath,
       [] { return new QtKroNativePath(KroNativePath::FromPath, B({5}), Str(u"/x")); }, "h=0 byHandle=0 path=/x"},
      {KroRequestType::Remove, [] { return new QtKroRemove(nullptr); }, "path="},
      {KroRequestType::Open, [] { return new QtKroOpen(Str(u"/f"), 1, 2, AttrsWithAcl(true)); },
       "path=/f aces=2 who=bob"},
      {KroRequestType::Open, [] { return new QtKroOpen(Str(u"/g"), 1, 2, AttrsWithAcl(false)); },
       "path=/g aces=0 who=null"},
  };
  for (const Case& c : cases) {
    // Clears from lastHandle to the end of the struct and so depends on the order of the fields in
    // kro_probe: whatever stands before lastHandle keeps its value. A field added to the record
    // has to go on the right side of it.
    std::memset(&p.lastHandle, 0, sizeof p - offsetof(kro_probe, lastHandle));
    p.lastPathNull = 0;
    ServeEach(NewProvider(), MountTree(), [&](Driver& d) {
      return std::vector<RefPtr<QtKroRequest>>{d.Request(1, c.type, c.content())};
    });
    std::string seen;
    auto add = [&](const std::string& s) { seen += (seen.empty() ? "" : " ") + s; };
    // Just the fields that the expected text names are added, in the fixed order h, byHandle,
    // path, aces, so a case has to write them in that order too.
    if (c.seen.rfind("h=", 0) == 0) add("h=" + std::to_string(p.lastHandle));
    if (c.seen.find("byHandle=") != std::string::npos) add("byHandle=" + std::to_string(p.lastByHandle));
    if (c.seen.find("path=") != std::string::npos) add("path=" + (p.lastPathNull ? std::string("null") : Text(p.lastPath)));
    if (c.seen.find("aces=") != std::string::npos)
      add("aces=" + std::to_string(p.lastAceCount) + " who=" + (p.lastAcesNull ? std::string("null") : Text(p.lastWho)));
    EXPECT_EQ(seen, c.seen) << static_cast<uint32_t>(c.type);
    EXPECT_EQ(p.lastType, static_cast<uint32_t>(c.type));
  }
}

// The provider answers all nine by itself, so requestCalls stays 0. The module reports version 1,
// and FSync and Statvfs are answered as not supported. For DataCopy the message tells which
// handles are bad: just the read handle in request 5, both in request 6.
TEST_F(PluginProvider, RefusedRequestsNeverReachTheModule) {
  kro_probe& p = Probe();
  p.version = 1;
  std::vector<Exchange> got = ServeEach(NewProvider(), MountTree(), [&](Driver& d) {
    return std::vector<RefPtr<QtKroRequest>>{
        d.Request(1, KroRequestType::Close, new QtKroClose(B({1, 2, 3, 4, 5, 6, 7, 8, 9}))),
        d.Request(2, KroRequestType::Close, new QtKroClose(B({1, 0}))),
        d.Request(3, KroRequestType::HomeDir, new QtKroHomeDir(Str(u"u"))),
        d.Request(4, static_cast<KroRequestType>(7), new QtKroClose(B({}))),
        d.Request(5, KroRequestType::DataCopy, new QtKroDataCopy(B({1, 0}), 0, 1, B({2}), 0)),
        d.Request(6, KroRequestType::DataCopy, new QtKroDataCopy(B({0}), 0, 1, B({2, 0}), 0)),
        d.Request(7, KroRequestType::FSync, new QtKroFSync(B({1}))),
        d.Request(8, KroRequestType::FSync, new QtKroFSync(B({1, 0}))),
        d.Request(9, KroRequestType::Statvfs, new QtKroStatvfs(Str(u"/v"))),
    };
  });
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[0].answer, "status 9 The handle is invalid.");
  EXPECT_EQ(got[0].log, "21200: [parameters]; statusCode=InvalidHandle; [result]; type=Exception; message=The handle is invalid.");
  EXPECT_EQ(got[1].answer, "status 9 The handle is invalid.");
  EXPECT_EQ(got[2].answer.substr(0, 8), "status 8");
  EXPECT_EQ(got[2].log, "10200: [parameters]; request=HomeDir; statusCode=OpUnsupported; [result]; type=Exception; "
                        "message=Unsupported request received.");
  // This request type has no name to log, so the record shows its number, where HomeDir above
  // appears by name.
  EXPECT_NE(got[3].log.find("request=7;"), std::string::npos) << got[3].log;
  EXPECT_NE(got[4].log.find("message=The read handle is invalid."), std::string::npos) << got[4].log;
  EXPECT_NE(got[5].log.find("message=The read and write handles are invalid."), std::string::npos) << got[5].log;
  EXPECT_EQ(got[6].answer, "status 4 The operation is not supported by this provider.");
  EXPECT_EQ(got[7].answer, "status 9 The handle is invalid.");  // the handle is judged first
  EXPECT_EQ(got[8].answer, "status 4 The operation is not supported by this provider.");
  EXPECT_NE(got[8].log.find("path=/v"), std::string::npos) << got[8].log;
  EXPECT_EQ(p.requestCalls, 0u);
}

// The provider remembers what was opened under each number. FSetStat carries a handle and no path,
// so this memory is what tells it that 0x1234 stands for a blacklisted directory in the second
// mount, while in the first the same request is passed on.
TEST_F(PluginProvider, OpenAnswersKeepTheHandleMap) {
  kro_probe& p = Probe();
  std::vector<Exchange> got =
      ServeEach(NewProvider(), Tree({{u"MountPath", u"/data"}, {u"DirBlacklist", u"secret"}}), [&](Driver& d) {
        return std::vector<RefPtr<QtKroRequest>>{
            d.Request(1, KroRequestType::Open, new QtKroOpen(Str(u"/f"), 1, 2, AttrsWithAcl(false))),
            d.Request(2, KroRequestType::FSetStat, new QtKroFSetStat(B({0x34, 0x12}), AttrsWithAcl(false))),
        };
      });
  EXPECT_EQ(got[0].answer, "handle 3412 1");
  EXPECT_EQ(got[1].answer, "status 0 ");
  EXPECT_EQ(p.requestCalls, 2u);

  // The same number for a directory the mount's blacklist names: a set-stat
  // on it is refused as the root would refuse it.
  p.requestCalls = 0;
  got = ServeEach(NewProvider(), Tree({{u"MountPath", u"/data"}, {u"DirBlacklist", u"secret"}}), [&](Driver& d) {
    return std::vector<RefPtr<QtKroRequest>>{
        d.Request(1, KroRequestType::OpenDir, new QtKroOpenDir(Str(u"/a/secret"))),
        d.Request(2, KroRequestType::FSetStat, new QtKroFSetStat(B({0x34, 0x12}), AttrsWithAcl(false))),
    };
  });
  EXPECT_EQ(got[1].answer, "status 3 " + std::string("Permission denied."));
  EXPECT_NE(got[1].log.find("message=The specified directory is blocked on this handler."), std::string::npos)
      << got[1].log;
  EXPECT_EQ(p.requestCalls, 1u);
}

// The children of the root reach the module, but not their children: NoValue has a child Deep, yet
// its count is 0. A missing value stays null and an empty one stays empty, so the module can tell
// the two apart.
TEST_F(PluginProvider, InitPassesOneLevelOfSettings) {
  kro_probe& p = Probe();
  RefPtr<QtVectS<QtNameValueTree>> grand(new QtVectS<QtNameValueTree>);
  grand->Add(RefPtrConst<QtNameValueTree>(new QtNameValueTree(Str(u"Deep"), Str(u"1"), nullptr)));
  RefPtr<QtVectS<QtNameValueTree>> kids(new QtVectS<QtNameValueTree>);
  kids->Add(RefPtrConst<QtNameValueTree>(new QtNameValueTree(Str(u"MountPath"), Str(u"/data"), nullptr)));
  kids->Add(RefPtrConst<QtNameValueTree>(new QtNameValueTree(Str(u"NoValue"), nullptr, grand)));
  kids->Add(RefPtrConst<QtNameValueTree>(new QtNameValueTree(Str(u"Empty"), Str(u""), nullptr)));
  RefPtr<QtNameValueTree> tree(new QtNameValueTree(Str(u"Provider"), Str(u"kro_probe.so"), kids));
  Seen seen;
  ServeEach(NewProvider(), tree, [](Driver&) { return std::vector<RefPtr<QtKroRequest>>{}; }, &seen);
  EXPECT_EQ(p.initChildCount, 3u);
  EXPECT_EQ(p.childValueNull[1], 1);
  EXPECT_EQ(p.childGrandCount[1], 0u);
  EXPECT_EQ(p.childValueEmpty[2], 1);
  EXPECT_EQ(p.destroyCalls, 1u);
  std::string codes;
  for (const auto& l : seen.logs) codes += std::to_string(static_cast<uint32_t>(l->m_code)) + " ";
  EXPECT_EQ(codes, "11000 ");

  // A module that logs its own init record gets none from the provider.
  p.logInInit = 3;
  seen = Seen();
  ServeEach(NewProvider(), MountTree(), [](Driver&) { return std::vector<RefPtr<QtKroRequest>>{}; }, &seen);
  codes.clear();
  for (const auto& l : seen.logs) codes += std::to_string(static_cast<uint32_t>(l->m_code)) + " ";
  EXPECT_EQ(codes, "11003 ");
}

TEST_F(PluginProvider, CallbackFailuresEndTheMount) {
  kro_probe& p = Probe();
  // Inside HandleKroInit no asynchronous context exists; the failure is
  // raised before the init record.
  p.acquireInInit = 1;
  Seen seen;
  ServeEach(NewProvider(), MountTree(), [](Driver&) { return std::vector<RefPtr<QtKroRequest>>{}; }, &seen);
  EXPECT_EQ(p.acquireInInitResult, 0);
  ASSERT_EQ(seen.errors.size(), 1u);
  EXPECT_EQ(N(seen.errors[0]->m_desc->AsSeq()),
            "StrellKroDll: AcquireAsyncContext() handler failed: Asynchronous context is available for request "
            "processing only");
  for (const auto& l : seen.logs) EXPECT_NE(static_cast<uint32_t>(l->m_code), 11000u);
  // The init did not succeed, so the module gets no destroy call. The 1 checked at the end
  // therefore comes from the second mount.
  EXPECT_EQ(p.destroyCalls, 0u);

  // Two failures in one request: the mount ends with the first, and the
  // module still gets its HandleKroDestroy.
  p.acquireInInit = 0;
  p.setExceptionOnStat = 1;
  seen = Seen();
  std::vector<Exchange> got = ServeEach(NewProvider(), MountTree(), [&](Driver& d) {
    return std::vector<RefPtr<QtKroRequest>>{d.Request(1, KroRequestType::Stat, new QtKroStat(Str(u"/s"), 0, true))};
  }, &seen);
  ASSERT_EQ(seen.errors.size(), 1u);
  EXPECT_EQ(N(seen.errors[0]->m_desc->AsSeq()), "StrellKroDll: first failure");
  EXPECT_EQ(got[0].answer, "status 0 ");  // answered before it failed
  EXPECT_EQ(p.destroyCalls, 1u);
}

TEST_F(PluginProvider, AModuleWithoutTheExportsIsRefused) {
  // The executable is a module without any of the four exports.
  Seen seen;
  // The probe's file name goes with another module here, so the library shown in the record is the
  // name given to the constructor and is not read from the module.
  ServeEach(NewProvider(GetModuleHandleW(nullptr)), MountTree(),
            [](Driver&) { return std::vector<RefPtr<QtKroRequest>>{}; }, &seen);
  ASSERT_FALSE(seen.logs.empty());
  EXPECT_EQ(DescribeLog(seen.logs[0].GetRef()),
            "11200: [parameters]; library=kro_probe.so; [result]; type=Exception; message=The library is not a valid "
            "KRO provider.");
  EXPECT_EQ(Probe().versionCalls, 0u);
}

// statAnswer picks the type of response the module gives to a Stat. For the version 3 module the
// count of hashed bytes becomes 18446744073709551615, which is 2^64 - 1, while the version 4
// module's 77 is passed on. Type 1102 is refused: the client gets status 4 and the mount reports
// an error.
TEST_F(PluginProvider, ResponsesAsTheClientGetsThem) {
  kro_probe& p = Probe();
  struct Case {
    int32_t version;
    uint32_t type;
    std::string answer;
  };
  const Case cases[] = {
      {4, KRO_RESP_STATUS, "status 9 The handle is invalid. en"},
      {4, KRO_RESP_CHECKFILEREPLY, "md5 010203 77"},
      {3, KRO_RESP_CHECKFILEREPLY, "md5 010203 18446744073709551615"},
      {4, 1102, "status 4 error StrellKroDll: SendResponse() handler failed: The provided response is invalid"},
  };
  for (const Case& c : cases) {
    p.version = c.version;
    p.statAnswer = c.type;
    Seen seen;
    ServeEach(NewProvider(), MountTree(), [&](Driver& d) {
      return std::vector<RefPtr<QtKroRequest>>{d.Request(1, KroRequestType::Stat, new QtKroStat(Str(u"/s"), 0, true))};
    }, &seen);
    ASSERT_EQ(seen.responses.size(), 1u) << c.type;
    const QtKroResponse& r = seen.responses[0].GetRef();
    std::string answer;
    if (const QtKroCheckFileReply* f = r.m_content.DynCast<QtKroCheckFileReply>())
      answer = N(f->m_hashAlgUsed->AsSeq()) + " " + Hex(f->m_hashData->GetData()) + " " + std::to_string(f->m_bytesHashed);
    else if (const QtKroStatus* st = r.m_content.DynCast<QtKroStatus>())
      answer = DescribeAnswer(r) + (st->m_languageTag && !st->m_languageTag->empty() ? " " + N(st->m_languageTag->AsSeq()) : "");
    for (const RefPtr<QtError>& e : seen.errors) answer += " error " + N(e->m_desc->AsSeq());
    // Keeps "status 4" and everything from " error" on. The status message between them is cut
    // out, so this case does not depend on its wording.
    if (c.type == 1102) answer = answer.substr(0, 8) + answer.substr(answer.find(" error"));
    EXPECT_EQ(answer, c.answer) << c.type;
  }
}

// Every name Linux allows is listed as the module sent it; what cannot be
// a name here is left out, with one record per listing however many
// answers hold such names.
TEST_F(PluginProvider, ListingKeepsEveryLinuxNameAndLogsWhatItLeavesOutOnce) {
  kro_probe& p = Probe();
  // static, because the module's record keeps this pointer after the test function has returned.
  static const KRO_WCHAR* const names[] = {u".",     u"a\\b", u"notes?.txt", u"x|y", u"...",     u"C:",
                                           u"a:b:c", u"a/b",  u"",           u"\xF05C", u"half\xD83D", u"end."};
  p.readDirNames = names;
  // Nine of these twelve remain: "a/b", the empty name and the one with half a surrogate pair go.
  // "." is listed because the module sent it, and the provider adds no ".." of its own.
  p.readDirCount = sizeof names / sizeof names[0];
  Seen seen;
  ServeEach(NewProvider(), MountTree(), [&](Driver& d) {
    return std::vector<RefPtr<QtKroRequest>>{
        d.Request(1, KroRequestType::OpenDir, new QtKroOpenDir(Str(u"/d"))),
        d.Request(2, KroRequestType::ReadDir, new QtKroReadDir(B({0x34, 0x12}))),
        d.Request(3, KroRequestType::ReadDir, new QtKroReadDir(B({0x34, 0x12}))),
    };
  }, &seen);
  std::vector<std::string> listed;
  for (const RefPtr<QtKroResponse>& r : seen.responses)
    if (const QtKroNames* n = r->m_content.DynCast<QtKroNames>())
      for (uint64_t i = 0; i < n->m_names->Size(); ++i) listed.push_back(N(n->m_names->At(i)->m_fileName->AsSeq()));
  const std::vector<std::string> once = {".", "a\\b", "notes?.txt", "x|y", "...", "C:", "a:b:c", "?", "end."};
  std::vector<std::string> twice = once;
  // The module gives the whole array to both reads, so the names arrive twice, while the names
  // left out are logged once for the open directory.
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(listed, twice);
  std::vector<std::string> leftOut;
  for (const RefPtr<QtKroLog>& l : seen.logs)
    if (static_cast<uint32_t>(l->m_code) == 27250) leftOut.push_back(RenderEncoded(l->m_data->GetData(), true));
  ASSERT_EQ(leftOut.size(), 1u);
  EXPECT_NE(leftOut[0].find("path=/d"), std::string::npos) << leftOut[0];
  EXPECT_NE(leftOut[0].find("name=a/b"), std::string::npos) << leftOut[0];
  EXPECT_TRUE(seen.errors.empty());
}

// A log by handle needs a handle that is open at that moment. In the second run the read after the
// close still reaches the module, whose log call then fails, and this ends the mount with an error
// instead of just losing the record.
TEST_F(PluginProvider, LogsByHandleOnlyForOpenHandles) {
  kro_probe& p = Probe();
  p.logByHandleOnRead = 1;
  Seen seen;
  std::vector<Exchange> got = ServeEach(NewProvider(), MountTree(), [&](Driver& d) {
    return std::vector<RefPtr<QtKroRequest>>{
        d.Request(1, KroRequestType::Open, new QtKroOpen(Str(u"/f"), 1, 2, AttrsWithAcl(false))),
        d.Request(2, KroRequestType::Read, new QtKroRead(B({0x34, 0x12}), 0, 10)),
    };
  }, &seen);
  EXPECT_EQ(p.logByHandleResult, 1);
  EXPECT_NE(got[1].log.find("22000"), std::string::npos) << got[1].log;  // the Read's code, the Open's port
  EXPECT_TRUE(seen.errors.empty());

  got = ServeEach(NewProvider(), MountTree(), [&](Driver& d) {
    return std::vector<RefPtr<QtKroRequest>>{
        d.Request(1, KroRequestType::Open, new QtKroOpen(Str(u"/f"), 1, 2, AttrsWithAcl(false))),
        d.Request(2, KroRequestType::Close, new QtKroClose(B({0x34, 0x12}))),
        d.Request(3, KroRequestType::Read, new QtKroRead(B({0x34, 0x12}), 0, 10)),
    };
  }, &seen);
  // The first run left 1 here, so the 0 must have been written in this run.
  EXPECT_EQ(p.logByHandleResult, 0);
  ASSERT_EQ(seen.errors.size(), 1u);
  EXPECT_EQ(N(seen.errors[0]->m_desc->AsSeq()),
            "StrellKroDll: SendLogByHandle() handler failed: The provided handle is invalid");
}

// waitOnRemoveMs makes the module wait 30 ms while it handles a Remove. Timer and wait both
// succeed there and the request is still answered, whereas the same two calls on an asynchronous
// context return 0.
TEST_F(PluginProvider, AModuleWaitsForItsTimerOnTheMainContextOnly) {
  kro_probe& p = Probe();
  p.waitOnRemoveMs = 30;
  // Neither 0 nor 1, so the zeros expected below must have been written by the module.
  p.asyncTimerResult = p.asyncWaitResult = 9;
  // The timer counts whole milliseconds of the tick the controller reads
  // (cached within an activation, every activation after this read), so
  // the wait is measured in that tick: a finer clock can see it end up to
  // a millisecond early.
  const uint64_t start = GetTickCount64();
  std::vector<Exchange> got = ServeEach(NewProvider(), MountTree(), [&](Driver& d) {
    return std::vector<RefPtr<QtKroRequest>>{d.Request(1, KroRequestType::Remove, new QtKroRemove(Str(u"/r")))};
  });
  EXPECT_GE(GetTickCount64() - start, 30u);
  EXPECT_EQ(p.timerResult, 1);
  EXPECT_EQ(p.waitResult, 1);
  // Not on an asynchronous context (its failure goes to the helper, which
  // this test has none of).
  EXPECT_EQ(p.asyncTimerResult, 0);
  EXPECT_EQ(p.asyncWaitResult, 0);
  EXPECT_EQ(got[0].answer, "status 0 ");
}
