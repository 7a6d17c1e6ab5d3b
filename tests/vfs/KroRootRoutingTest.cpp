// The root's mount table and routing, with test providers behind a real
// root: which mount and which path a request reaches, what a mount's
// permissions refuse, the delayed start of a provider, per-provider batches
// and the refusal of request types the root does not serve.
#include <gtest/gtest.h>

#include "fsproto/QtKroRealPath.h"
#include "fsproto/QtKroDataCopy.h"
#include "fsproto/QtKroRename.h"
#include "tests/vfs/KroRootFixture.h"

using namespace kroroot;

namespace {

TEST(KroRoot, PathsReachTheDeepestMountInsideIt) {
  struct Case {
    const char16_t* path;
    uint32_t mount;
    const char* seen;
  } cases[] = {
      {u"/data/x", 1, "Open /x 3 0"},
      {u"/DATA/x", 0, "Open /DATA/x 3 0"},     // another letter case is another name
      {u"/C:/data/x", 0, "Open /C:/data/x 3 0"},  // a drive form is a name
      {u"C:/data", 0, "Open /C:/data 3 0"},    // ... relative to the home path
      {u"/data", 1, "Open / 3 0"},             // the mount point itself
      {u"/database", 0, "Open /database 3 0"}, // not a prefix at a "/"
      {u"docs/a.txt", 2, "Open /a.txt 3 0"},   // relative: below the home directory
      {u"/data/z/", 1, "Open /z/ 3 0"},        // a trailing "/": only a folder may answer
      {u"/data/../etc/p", 0, "Open /etc/p 3 0"},
      {u"/../../data/q", 1, "Open /q 3 0"},    // ".." stops at "/"
      {u"/data/./a//b/.", 1, "Open /a/b/ 3 0"},
      {u"/docs", 2, "Open / 3 0"},
      {u"/Docs", 0, "Open /Docs 3 0"},
  };
  for (const Case& c : cases) {
    Bench bench;
    RefPtrConst<QtBytes> handle;
    bench.Run(Settings({Mount(u"StrellKroWin", u"/", {{u"MountMode", kAll}}),
                        Mount(u"StrellKroSftp", u"/data", {{u"MountMode", kAll}}),
                        Mount(u"StrellKroWin", u"docs", {{u"MountMode", kAll}})},
                       {{u"HomePath", u"/"}}),
              [&](FrontEnd& fe) {
                fe.Send({fe.Open(1, c.path, KroOpenFlag::OpenOrCreate, kWrite)});
                handle = fe.HandleOf(1);
                fe.SendKroEof();
              });
    for (uint32_t m = 0; m < 3; ++m)
      EXPECT_EQ(Join(bench.State(m).requests), m == c.mount ? c.seen : "") << N(c.path) << " mount " << m;
    // The root handle is the mount's index followed by the provider's handle.
    ASSERT_TRUE(handle) << N(c.path);
    EXPECT_EQ(Hex(handle->GetData()), "0" + std::to_string(c.mount) + "01") << N(c.path);
  }
}

TEST(KroRoot, OfTwoEqualMountPathsTheLaterServes) {
  // "/data" twice: the later serves. "/Data" is a mount path of its own,
  // which serves only what is spelled so.
  Bench bench;
  bench.Run(Settings({Mount(u"StrellKroWin", u"/", {{u"MountMode", kAll}}),
                      Mount(u"StrellKroWin", u"/data", {{u"MountMode", kAll}}),
                      Mount(u"StrellKroSftp", u"/data", {{u"MountMode", kAll}}),
                      Mount(u"StrellKroWin", u"/Data", {{u"MountMode", kAll}})}),
            [](FrontEnd& fe) {
              fe.Send({fe.Open(1, u"/data/x", KroOpenFlag::OpenOrCreate, kWrite)});
              fe.WaitResponse(1);
              fe.Send({fe.Open(2, u"/Data/y", KroOpenFlag::OpenOrCreate, kWrite)});
              fe.WaitResponse(2);
              fe.SendKroEof();
            });
  EXPECT_TRUE(bench.State(0).requests.empty());
  EXPECT_TRUE(bench.State(1).requests.empty());
  EXPECT_EQ(Join(bench.State(2).requests), "Open /x 3 0");
  EXPECT_EQ(Join(bench.State(3).requests), "Open /y 3 0");
  // The full path in the path log is the path as the client spelled it.
  ASSERT_EQ(bench.seen.LogBodies(20904).size(), 2u);
  EXPECT_EQ(bench.seen.LogBodies(20904)[0],
            "[parameters]; pathRaw=/data/x; path=/data/x; [handler]; moduleName=StrellKroTest; mountPath=/data");
  EXPECT_EQ(bench.seen.LogBodies(20904)[1],
            "[parameters]; pathRaw=/Data/y; path=/Data/y; [handler]; moduleName=StrellKroTest; mountPath=/Data");
}

TEST(KroRoot, MissingPermissionIsRefusedWithItsRecord) {
  struct Case {
    const char16_t* mode;
    uint32_t disposition;
    uint32_t access;
    const char* message;  // the refusal, or null when the provider is asked
    const char* seen;     // what the provider saw
  } cases[] = {
      {u"List,ReadExist", KroOpenFlag::OpenExisting, kWrite, "The handler lacks write existing permission.", ""},
      {u"List,WriteExist", KroOpenFlag::OpenExisting, kRead, "The handler lacks read existing permission.", ""},
      {u"ReadExist,WriteExist,DeleteExist", KroOpenFlag::CreateNew, kWrite,
       "The handler lacks read/write/delete new permission.", ""},
      {u"ReadWriteDeleteNew", KroOpenFlag::TruncateExisting, kWrite, "The handler lacks write existing permission.",
       ""},
      {u"List", 5, kRead, "The access disposition part of the flags is invalid.", ""},
      // Narrowed: an open that may create becomes an open of an existing file.
      {u"ReadExist,WriteExist,DeleteExist", KroOpenFlag::OpenOrCreate, kWrite, nullptr, "Open /f 2 0"},
  };
  for (const Case& c : cases) {
    Bench bench;
    bench.State(0).files.insert(u"/f");
    int64_t status = -1;
    bench.Run(Settings({Mount(u"StrellKroWin", u"/", {{u"MountMode", c.mode}})}), [&](FrontEnd& fe) {
      fe.Send({fe.Open(1, u"/f", c.disposition, c.access)});
      status = fe.Status(1);
      fe.SendKroEof();
    });
    EXPECT_EQ(Join(bench.State(0).requests), c.seen) << N(c.mode);
    if (!c.message) {
      EXPECT_EQ(status, -1) << N(c.mode);  // a handle
      continue;
    }
    EXPECT_EQ(status, c.disposition == 5 ? 23 : 3) << N(c.mode);
    std::vector<std::string> fails = bench.seen.LogBodies(20200);
    ASSERT_EQ(fails.size(), 1u) << N(c.mode);
    EXPECT_NE(fails[0].find(std::string("message=") + c.message), std::string::npos) << fails[0];
    EXPECT_NE(fails[0].find("[handler]; moduleName=StrellKroTest; mountPath=/;"), std::string::npos) << fails[0];
  }
}

TEST(KroRoot, NarrowedOpenThatFailsReadsAsTheLackingPermission) {
  Bench bench;
  bench.State(0).logBeforeAnswer = true;
  bench.Run(Settings({Mount(u"StrellKroWin", u"/", {{u"MountMode", u"List,ReadExist,WriteExist,DeleteExist"}})}),
            [](FrontEnd& fe) {
              fe.Send({fe.Open(7, u"/new", KroOpenFlag::OpenOrCreate | KroOpenFlag::Append, kWrite)});
              fe.WaitResponse(7);
              fe.SendKroEof();
            });
  EXPECT_EQ(Join(bench.State(0).requests), "Open /new 2 8");
  // The provider's own record is marked internal and comes first; the
  // root's refusal follows, then the answer.
  EXPECT_EQ(bench.seen.Join(), "log 11901 | log 11000 | log 20904 | log 20200i | log 20200 | resp 7 101 3");
  EXPECT_EQ(bench.seen.LogBodies(20200)[1],
            "[parameters]; path=/new; openFlags=OpenOrCreate,Append; desiredAccess=Write; "
            "statusCode=PermissionDenied; [handler]; moduleName=StrellKroTest; mountPath=/; [result]; "
            "type=Exception; message=The handler lacks read/write/delete new permission.");
}

TEST(KroRoot, PathOutsideEveryMountIsNoSuchPath) {
  // Only Null mounts: no virtual root is made, so "/x" has no mount.
  Bench bench;
  bench.Run(Settings({Mount(u"StrellKroNull", u"/null")}), [](FrontEnd& fe) {
    fe.Send({fe.Open(1, u"/x", 5, kWrite), fe.Open(2, u"/null/y", KroOpenFlag::OpenOrCreate, kWrite)});
    fe.WaitResponse(2);
    fe.SendKroEof();
  });
  EXPECT_EQ(bench.seen.responses.size(), 2u);
  EXPECT_EQ(bench.seen.Join(), "log 11901 | log 11000 | log 20904 | log 20200 | resp 1 101 10 | log 20904 | resp 2 102");
  // Even an invalid disposition is answered NoSuchPath when no mount serves.
  EXPECT_EQ(bench.seen.LogBodies(20200)[0],
            "[parameters]; path=/x; openFlags=0x5; desiredAccess=Write; statusCode=NoSuchPath; [result]; "
            "type=Exception; message=Unable to find a handler for the provided path.");
  // A Null mount has every permission whatever its MountMode.
  EXPECT_EQ(Join(bench.State(0).requests), "Open /y 3 0");
}

TEST(KroRoot, DelayedProviderStartsOnItsFirstRequestOnce) {
  Bench bench;
  bool startedBefore = true;
  bench.Run(Settings({Mount(u"StrellKroWin", u"/", {{u"MountMode", kAll}}),
                      Mount(u"StrellKroSftp", u"/lazy", {{u"MountMode", kAll}, {u"DelayInit", u"Yes"}}),
                      Mount(u"StrellKroSftp", u"/never", {{u"MountMode", kAll}})},
                     {{u"DelayInit", u"yes"}}),
            [&](FrontEnd& fe) {
              // Mount 0 follows the root-level delay too; mount 2 is never asked.
              fe.WaitLog(11000);
              startedBefore = bench.State(1).started;
              fe.Send({fe.Open(1, u"/lazy/a", KroOpenFlag::OpenOrCreate, kWrite)});
              fe.WaitResponse(1);
              fe.Send({fe.Open(2, u"/lazy/b", KroOpenFlag::OpenOrCreate, kWrite)});
              fe.WaitResponse(2);
              fe.SendKroEof();
            });
  EXPECT_FALSE(startedBefore);
  EXPECT_TRUE(bench.State(1).started);
  EXPECT_EQ(bench.State(1).mountPath, "/lazy");
  EXPECT_EQ(bench.State(1).handlerIdx, 1u);
  EXPECT_EQ(Join(bench.State(1).requests), "Open /a 3 0 | Open /b 3 0");
  EXPECT_TRUE(bench.State(1).destroyed);
  for (uint32_t m : {0u, 2u}) {
    EXPECT_FALSE(bench.State(m).started) << m;
    EXPECT_FALSE(bench.State(m).destroyed) << m;
  }
}

TEST(KroRoot, ConsecutiveRequestsForOneProviderShareABatch) {
  Bench bench;
  bench.Run(Settings({Mount(u"StrellKroWin", u"/a", {{u"MountMode", kAll}}),
                      Mount(u"StrellKroWin", u"/b", {{u"MountMode", kAll}})}),
            [](FrontEnd& fe) {
              fe.Send({fe.Open(1, u"/a/1", 3, kWrite), fe.Open(2, u"/a/2", 3, kWrite), fe.Open(3, u"/a/3", 3, kWrite),
                       fe.Open(4, u"/b/4", 3, kWrite), fe.Open(5, u"/a/5", 3, kWrite)});
              for (uint32_t id = 1; id <= 5; ++id) fe.WaitResponse(id);
              fe.SendKroEof();
            });
  EXPECT_EQ(bench.State(0).batchSizes, (std::vector<uint64_t>{3, 1}));
  EXPECT_EQ(bench.State(1).batchSizes, (std::vector<uint64_t>{1}));
  EXPECT_EQ(Join(bench.State(0).requests), "Open /1 3 0 | Open /2 3 0 | Open /3 3 0 | Open /5 3 0");
}

TEST(KroRoot, RequestTypesTheRootDoesNotServeAreUnsupported) {
  Bench bench;
  bench.Run(Settings({Mount(u"StrellKroWin", u"/", {{u"MountMode", kAll}})}), [](FrontEnd& fe) {
    fe.Send({fe.Request(4, KroRequestType::DataCopy, new QtKroDataCopy(nullptr, 0, 0, nullptr, 0)),
             fe.Request(5, static_cast<KroRequestType>(20), new QtKroRename(Str(u"/a"), Str(u"/b"), 0,
                                                                           KroReqPathType::Any))});
    fe.WaitResponse(5);
    fe.SendKroEof();
  });
  EXPECT_TRUE(bench.State(0).requests.empty());
  // The data copy is served (its handles are refused); type 20 is not.
  EXPECT_EQ(bench.seen.Join(), "log 11901 | log 11000 | log 42200 | resp 4 101 9 | log 10200 | resp 5 101 8");
  EXPECT_EQ(bench.seen.LogBodies(10200)[0].substr(0, 26), "[parameters]; request=20; ");
}

TEST(KroRoot, ShareModeOfOlderClientsAndForcedShareMode) {
  struct Case {
    const char16_t* behaviour;
    uint32_t flags;
    const char* seen;
  } cases[] = {
      // A client without block flags: the mount's upload share mode, advisory.
      {u"", KroOpenFlag::OpenOrCreate | KroOpenFlag::BlockDefault, "Open /f 3 896"},
      // Forced: for every client, and not advisory.
      {u"Force", KroOpenFlag::OpenOrCreate | KroOpenFlag::BlockRead, "Open /f 3 384"},
      // Neither: the client's own block flags.
      {u"", KroOpenFlag::OpenOrCreate | KroOpenFlag::BlockRead, "Open /f 3 64"},
  };
  for (const Case& c : cases) {
    Bench bench;
    bench.Run(Settings({Mount(u"StrellKroWin", u"/",
                              {{u"MountMode", kAll}, {u"FileShareUl", u"Read"}, {u"FileShareBeh", c.behaviour}})}),
              [&](FrontEnd& fe) {
                fe.Send({fe.Open(1, u"/f", c.flags, kWrite)});
                fe.WaitResponse(1);
                fe.SendKroEof();
              });
    EXPECT_EQ(Join(bench.State(0).requests), c.seen) << N(c.behaviour);
  }
}

}  // namespace

namespace {

// A provider that is busy never holds up the others: its batches wait at
// the root, in order, while the other mount's requests are answered; an end
// of requests that comes meanwhile waits until every batch has left and
// every intercepted request has its answer.
TEST(KroRoot, BusyProviderHoldsUpNeitherTheOthersNorItsOwnOrder) {
  Bench bench;
  bench.State(1).gated = true;
  constexpr uint32_t kPairs = 6;
  std::vector<std::string> order;
  bench.Run(Settings({Mount(u"StrellKroWin", u"/", {{u"MountMode", kAll}}),
                      Mount(u"StrellKroWin", u"/busy", {{u"MountMode", kAll}})}),
            [&](FrontEnd& fe) {
              for (uint32_t i = 0; i < kPairs; ++i) {
                std::u16string a = u"/busy/a" + std::u16string(1, u'0' + i), b = u"/b" + std::u16string(1, u'0' + i);
                fe.Send({fe.Open(100 + i, a.c_str(), KroOpenFlag::OpenOrCreate, kWrite),
                         fe.Open(200 + i, b.c_str(), KroOpenFlag::OpenOrCreate, kWrite)});
              }
              for (uint32_t i = 0; i < kPairs; ++i) fe.WaitResponse(200 + i);
              for (const RefPtr<QtKroResponse>& r : fe.seen.responses) order.push_back(std::to_string(r->m_id));
              fe.SendKroEof();
              fe.OpenGate();
            });
  // Every other-mount answer came while the busy provider was stopped.
  EXPECT_EQ(order.size(), kPairs);
  for (uint32_t i = 0; i < kPairs; ++i) EXPECT_NE(bench.seen.WaitFor(100 + i), nullptr) << i;
  std::vector<std::string> expected;
  for (uint32_t i = 0; i < kPairs; ++i) expected.push_back("Open /a" + std::to_string(i) + " 3 0");
  EXPECT_EQ(bench.State(1).requests, expected);
  EXPECT_EQ(bench.State(1).batchSizes, std::vector<uint64_t>(kPairs, 1));
  EXPECT_TRUE(bench.seen.errors.empty()) << bench.seen.Join();
}

}  // namespace

namespace {

// Paths a provider answers come back as paths of the virtual tree: the
// mount path in front, and the mount's own root as the mount point itself.
TEST(KroRoot, ProviderPathsBecomeVirtualPaths) {
  Bench bench;
  bench.State(1).script = [](TestProvider& p, const QtKroRequest& r) {
    if (r.m_type != KroRequestType::RealPath) return false;
    const QtKroRealPath* q = KroCast<QtKroRealPath>(r);
    p.SendNameResponse(r, RefPtrConst<QtKroName>(new QtKroName(q->m_originalPath, nullptr)));
    return true;
  };
  std::vector<std::string> got;
  bench.Run(Settings({Mount(u"StrellKroWin", u"/", {{u"MountMode", kAll}}),
                      Mount(u"StrellKroWin", u"/data", {{u"MountMode", kAll}})}),
            [&](FrontEnd& fe) {
              uint32_t id = 1;
              for (const char16_t* path : {u"/data", u"/data/x/../y", u"/data/"}) {
                fe.Send({fe.Request(id, KroRequestType::RealPath,
                                    new QtKroRealPath(Str(path), KroControlByte::NoCheck, nullptr))});
                RefPtr<QtKroResponse> r = fe.WaitResponse(id++);
                const QtKroName* n = r ? r->m_content.DynCast<QtKroName>() : nullptr;
                got.push_back(n ? N(n->m_fileName->AsSeq()) : "?");
              }
              fe.SendKroEof();
            });
  EXPECT_EQ(got, (std::vector<std::string>{"/data", "/data/y", "/data"}));
}

}  // namespace
