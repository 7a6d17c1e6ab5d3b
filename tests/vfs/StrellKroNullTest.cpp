// The null provider through the provider driver: one record and one fixed
// answer per request, and the two path queries that echo their path.
#include <gtest/gtest.h>

#include "fsproto/QtKroBlock.h"
#include "fsproto/QtKroCheckFileHandle.h"
#include "fsproto/QtKroCheckFileName.h"
#include "fsproto/QtKroClose.h"
#include "fsproto/QtKroDataCopy.h"
#include "fsproto/QtKroFSetStat.h"
#include "fsproto/QtKroFStat.h"
#include "fsproto/QtKroFStatvfs.h"
#include "fsproto/QtKroFSync.h"
#include "fsproto/QtKroFileCopy.h"
#include "fsproto/QtKroHomeDir.h"
#include "fsproto/QtKroLink.h"
#include "fsproto/QtKroMkDir.h"
#include "fsproto/QtKroNativePath.h"
#include "fsproto/QtKroOpen.h"
#include "fsproto/QtKroOpenDir.h"
#include "fsproto/QtKroRead.h"
#include "fsproto/QtKroReadDir.h"
#include "fsproto/QtKroReadLink.h"
#include "fsproto/QtKroRealPath.h"
#include "fsproto/QtKroRemove.h"
#include "fsproto/QtKroRename.h"
#include "fsproto/QtKroRmDir.h"
#include "fsproto/QtKroSetStat.h"
#include "fsproto/QtKroSpaceAvail.h"
#include "fsproto/QtKroStat.h"
#include "fsproto/QtKroStatvfs.h"
#include "fsproto/QtKroTextSeek.h"
#include "fsproto/QtKroUnblock.h"
#include "fsproto/QtKroWrite.h"
#include "tests/vfs/FixedProviderTestUtil.h"
#include "vfs/providers/StrellKroNull.h"

using namespace vfstest;

namespace {

// A one-byte handle, made afresh on each call so that no two requests share a buffer. What the
// byte is doesn't matter here: the expected answer to a request by handle is that the handle is
// invalid. The Write case passes a second one as its data.
RefPtr<QtBytes> H() {
  RefPtr<QtBytes> b(new QtBytes);
  b->GetWritable().push_back(1);
  return b;
}

// Sets only the mask that says which attributes count and leaves the attribute values as
// constructed. That is enough because the SetStat record prints names from the mask: 0x21 must
// come out as "Size,ModifyTime".
RefPtr<QtKroAttrs> AttrsWithFlags(uint32_t flags) {
  RefPtr<QtKroAttrs> a(new QtKroAttrs);
  a->m_validAttrFlags = flags;
  return a;
}

// The end of a refusal's record. Its wording differs from the text sent to the client for the same
// status 10, so the record and the answer need separate expected strings.
const char* const kMissing = "[result]; type=Exception; message=The path requested does not exist.";
const char* const kBadHandle = "[result]; type=Exception; message=The handle is invalid.";

// One request and what must come back for it. The content is a bare pointer until Driver::Request
// puts it in a RefPtr, so each case has to go through Request exactly once.
struct Case {
  KroRequestType type;
  QuantumS* content;
  std::string log;
  std::string answer;
};

TEST(StrellKroNull, EveryRequestGetsItsRecordAndFixedAnswer) {
  // Answers are compared as text: the word "status", the number and the message the client gets. A
  // request by path expects 10, a request by handle 9.
  const std::string s10 = "status 10 The file path does not exist or is invalid.";
  const std::string s9 = "status 9 The handle is invalid.";
  const std::string noPath = "statusCode=NoSuchPath; " + std::string(kMissing);
  const std::string noHandle = "statusCode=InvalidHandle; " + std::string(kBadHandle);
  using T = KroRequestType;
  // In this table a code ending in 200 goes with a status and one ending in 000 with a name. Where
  // a path form and a handle form share a code, as Stat and FStat share 24200, "how=ByHandle"
  // tells them apart. RealPath is refused only for StatAlways; the other control bytes, even 0,
  // return the path unresolved, so "/rp/../x" stays as it is. QtKroLink takes the new path first,
  // while its record prints the existing one first. HomeDir is refused just like the unknown type
  // 77, except that its record has a name to print.
  std::vector<Case> cases = {
      {T::Open, new QtKroOpen(Str(u"/a/f"), 0x10001, 0x403, nullptr),
       "20200: [parameters]; path=/a/f; openFlags=OpenOrCreate,NoFollow; desiredAccess=Read,Delete; " + noPath, s10},
      {T::Close, new QtKroClose(H()), "21200: [parameters]; " + noHandle, s9},
      {T::Read, new QtKroRead(H(), 0, 10), "22200: [parameters]; " + noHandle, s9},
      {T::Write, new QtKroWrite(H(), 0, H()), "23200: [parameters]; " + noHandle, s9},
      {T::ReadDir, new QtKroReadDir(H()), "27200: [parameters]; " + noHandle, s9},
      {T::Block, new QtKroBlock(H(), 0, 1, 0), "35200: [parameters]; " + noHandle, s9},
      {T::Unblock, new QtKroUnblock(H(), 0, 1), "36200: [parameters]; " + noHandle, s9},
      {T::TextSeek, new QtKroTextSeek(H(), 3), "37200: [parameters]; " + noHandle, s9},
      {T::FSync, new QtKroFSync(H()), "44200: [parameters]; " + noHandle, s9},
      {T::FStat, new QtKroFStat(H(), 0x21), "24200: [parameters]; how=ByHandle; " + noHandle, s9},
      {T::FSetStat, new QtKroFSetStat(H(), AttrsWithFlags(4)), "25200: [parameters]; how=ByHandle; " + noHandle, s9},
      {T::CheckFileHandle, new QtKroCheckFileHandle(H(), Str(u"md5"), 0, 0, 0),
       "38200: [parameters]; how=ByHandle; " + noHandle, s9},
      {T::FStatvfs, new QtKroFStatvfs(H()), "45200: [parameters]; how=ByHandle; " + noHandle, s9},
      {T::SetStat, new QtKroSetStat(Str(u"/s"), AttrsWithFlags(0x21), {}),
       "25200: [parameters]; path=/s; attrs=Size,ModifyTime; " + noPath, s10},
      {T::OpenDir, new QtKroOpenDir(Str(u"/")), "26200: [parameters]; path=/; " + noPath, s10},
      {T::Remove, new QtKroRemove(Str(u"/r")), "28200: [parameters]; path=/r; " + noPath, s10},
      {T::MkDir, new QtKroMkDir(Str(u"/m"), nullptr), "29200: [parameters]; path=/m; " + noPath, s10},
      {T::RmDir, new QtKroRmDir(Str(u"/d")), "30200: [parameters]; path=/d; " + noPath, s10},
      {T::ReadLink, new QtKroReadLink(Str(u"/l")), "33200: [parameters]; path=/l; " + noPath, s10},
      {T::CheckFileName, new QtKroCheckFileName(Str(u"/c"), Str(u"sha1"), 0, 0, 0),
       "38200: [parameters]; path=/c; " + noPath, s10},
      {T::SpaceAvail, new QtKroSpaceAvail(Str(u"/")), "39200: [parameters]; path=/; " + noPath, s10},
      {T::Statvfs, new QtKroStatvfs(Str(u"/v")), "45200: [parameters]; path=/v; " + noPath, s10},
      {T::Stat, new QtKroStat(Str(u"/st"), 1, false),
       "24200: [parameters]; path=/st; how=NoFollow; attrs=Size; " + noPath, s10},
      // Following links: no "how".
      {T::Stat, new QtKroStat(Str(u"/st"), 0, true), "24200: [parameters]; path=/st; attrs=; " + noPath, s10},
      {T::Rename, new QtKroRename(Str(u"/o"), Str(u"/n"), 1, {}),
       "32200: [parameters]; oldPath=/o; newPath=/n; renFlags=Overwrite; " + noPath, s10},
      {T::Link, new QtKroLink(Str(u"/new"), Str(u"/old"), true, {}),
       "34200: [parameters]; existingPath=/old; newLinkPath=/new; linkType=Symbolic; " + noPath, s10},
      {T::Link, new QtKroLink(Str(u"/new"), Str(u"/old"), false, {}),
       "34200: [parameters]; existingPath=/old; newLinkPath=/new; linkType=Hard; " + noPath, s10},
      {T::FileCopy, new QtKroFileCopy(Str(u"/src"), Str(u"/dst"), true),
       "41200: [parameters]; sourcePath=/src; destinationPath=/dst; overwrite?1; " + noPath, s10},
      {T::DataCopy, new QtKroDataCopy(H(), 0, 5, H(), 0),
       "42200: [parameters]; statusCode=InvalidHandle; [result]; type=Exception; "
       "message=The read and write handles are invalid.",
       s9},
      {T::RealPath, new QtKroRealPath(Str(u"/rp"), KroControlByte::StatAlways, nullptr),
       "31200: [parameters]; path=/rp; controlByte=StatAlways; " + noPath, s10},
      {T::RealPath, new QtKroRealPath(Str(u"/rp/../x"), KroControlByte::NoCheck, nullptr),
       "31000: [parameters]; path=/rp/../x; controlByte=NoCheck", "name /rp/../x a0/t5"},
      {T::RealPath, new QtKroRealPath(Str(u"/rp"), KroControlByte::StatIf, nullptr),
       "31000: [parameters]; path=/rp; controlByte=StatIf", "name /rp a0/t5"},
      {T::RealPath, new QtKroRealPath(Str(u"/rp"), static_cast<KroControlByte>(0), nullptr),
       "31000: [parameters]; path=/rp; controlByte#0", "name /rp a0/t5"},
      {T::NativePath, new QtKroNativePath(KroNativePath::FromHandle, H(), Str(u"/np")),
       "43200: [parameters]; how=ByHandle; " + noHandle, s9},
      {T::NativePath, new QtKroNativePath(KroNativePath::FromPath, nullptr, Str(u"C:\\odd path")),
       "43000: [parameters]; path=C:\\odd path", "name C:\\odd path a0/t5"},
      {T::NativePath, new QtKroNativePath(KroNativePath::FromPathForKroWin, nullptr, Str(u"")),
       "43000: [parameters]; path=", "name  a0/t5"},
      {T::HomeDir, new QtKroHomeDir(Str(u"user")),
       "10200: [parameters]; request=HomeDir; statusCode=OpUnsupported; [result]; type=Exception; "
       "message=Unsupported request received.",
       "status 8 The requested operation is not supported."},
      {static_cast<T>(77), nullptr,
       "10200: [parameters]; request=77; statusCode=OpUnsupported; [result]; type=Exception; "
       "message=Unsupported request received.",
       "status 8 The requested operation is not supported."},
  };
  // Keeps everything in arrival order, including the init record, which belongs to no request. The
  // pairs in got can't show that order.
  Seen seen;
  // All cases go to one provider in one run, so a request that upset it would also spoil the cases
  // after it. RootPath is set to show that it turns up in the init record and in no answer.
  const std::vector<Exchange> got = ServeEach(
      new StrellKroNull,
      Tree({{u"MountPath", u"/null"}, {u"RootPath", u"C:\\ignored"}}, u"StrellKroNull"),
      [&](Driver& d) {
        std::vector<RefPtr<QtKroRequest>> rs;
        // Ids start at 1, so got[i] belongs to id i + 1, which is also the number printed when a
        // comparison fails.
        for (size_t i = 0; i < cases.size(); ++i)
          rs.push_back(d.Request(static_cast<uint32_t>(i + 1), cases[i].type, cases[i].content));
        return rs;
      },
      &seen, u"kroNull@/null");
  // Must stop the test on a mismatch, because the loop below indexes both vectors by the same i.
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(got[i].log, cases[i].log) << "request " << i + 1;
    EXPECT_EQ(got[i].answer, cases[i].answer) << "request " << i + 1;
  }
  // Each record comes before its answer, and the init record first of all.
  ASSERT_FALSE(seen.logs.empty());
  // Called without the second argument, so the head with the module, mount and root path is
  // rendered too; LogBodies passes true to leave it out.
  EXPECT_EQ(RenderEncoded(seen.logs[0]->m_data->GetData()),
            "[kro]/0x08; moduleName=StrellKroNull; mountPath=/null; rootPath=C:\\ignored; code#11000; "
            "desc=Module initialized.");
  // Event 0 is the init record, so the first request's record is event 1 and its answer event 2:
  // id 1, response type 101, status 10.
  EXPECT_EQ(seen.events[1], "log 20200");
  EXPECT_EQ(seen.events[2], "resp 1 101 10");
  EXPECT_TRUE(seen.errors.empty());
}

TEST(StrellKroNull, RequestsWithoutLogPortOrContentAreStillAnswered) {
  Seen seen;
  const std::vector<Exchange> got = ServeEach(
      new StrellKroNull, Tree({{u"MountPath", u"/n"}}, u"StrellKroNull"),
      [&](Driver& d) {
        // Request() has no parameter for the internal mark, so it is set on the finished object
        // before the batch is sent.
        RefPtr<QtKroRequest> internal = d.Request(2, KroRequestType::Stat, new QtKroStat(Str(u"/x"), 0, true));
        internal->m_internal = true;
        // The order follows the ids, so got[0] is the request whose last argument, false, leaves
        // it without a log port.
        return std::vector<RefPtr<QtKroRequest>>{
            d.Request(1, KroRequestType::Open, new QtKroOpen(Str(u"/x"), 1, 2, nullptr), false), internal,
            // A content of another class reads as empty fields.
            d.Request(3, KroRequestType::RealPath, new QtKroStat(Str(u"/y"), 0, true)),
            d.Request(4, KroRequestType::Rename, nullptr)};
      },
      &seen, u"kroNull@/n");
  ASSERT_EQ(got.size(), 4u);
  // With no log port there is no record to pair, yet the answer below is the same as for a logged
  // request.
  EXPECT_EQ(got[0].log, "");
  EXPECT_EQ(got[0].answer, "status 10 The file path does not exist or is invalid.");
  // The type, not the content, picks the handling: a Stat content under RealPath gives neither its
  // path "/y" nor a control byte. The byte reads as 0, which is not StatAlways, so the empty path
  // is echoed as a name.
  EXPECT_EQ(got[2].log, "31000: [parameters]; path=; controlByte#0");
  EXPECT_EQ(got[2].answer, "name  a0/t5");
  EXPECT_EQ(got[3].log, "32200: [parameters]; oldPath=; newPath=; renFlags=; statusCode=NoSuchPath; " +
                            std::string(kMissing));
  // The internal request's record is marked internal.
  bool sawInternal = false;
  // Only request 2 can log 24200, since request 3 carries a Stat content but is logged as
  // RealPath. If that record never came, the flag would stay false and the test would fail.
  for (const RefPtr<QtKroLog>& l : seen.logs)
    if (l->m_code == static_cast<KroLogCode>(24200)) sawInternal = l->m_internal;
  EXPECT_TRUE(sawInternal);
  EXPECT_TRUE(seen.errors.empty());
}

// Every request type the protocol knows, and one it does not, without
// content: each gets one record and one answer, and the provider lives on.
TEST(StrellKroNull, RequestsWithoutContentAreAnsweredAndTheProviderLivesOn) {
  // The values must stay distinct, because each one also serves as its request's id.
  const uint32_t types[] = {3,  4,  5,  6,    8,    9,    10,   11,   12,   13,   14,   15,   16,   17, 18,
                            19, 21, 22, 23, 1001, 2001, 2002, 2003, 2004, 2005, 2006, 3001, 4001, 4002, 4003,
                            9001, 9002, 9003, 0, 0xFFFFFFFFu};
  Seen seen;
  const std::vector<Exchange> got = ServeEach(
      new StrellKroNull, Tree({{u"MountPath", u"/n"}}, u"StrellKroNull"),
      [&](Driver& d) {
        std::vector<RefPtr<QtKroRequest>> rs;
        for (uint32_t t : types) rs.push_back(d.Request(t, static_cast<KroRequestType>(t), nullptr));
        return rs;
      },
      &seen, u"kroNull@/n");
  ASSERT_EQ(got.size(), std::size(types));
  for (size_t i = 0; i < got.size(); ++i) {
    // Only the presence of a record is checked here; the exact texts are compared in the first
    // test.
    EXPECT_NE(got[i].log, "") << types[i];
    // rfind with position 0 matches only at the start, so this is a prefix test. Types 16 and 3001
    // are the path queries: without content they read an empty path and still answer with a name,
    // while the others answer with a status.
    EXPECT_EQ(got[i].answer.rfind(types[i] == 16 || types[i] == 3001 ? "name " : "status ", 0), 0u)
        << types[i] << ": " << got[i].answer;
  }
  // Together with the full count of answers above, this shows that no request ended the provider
  // early.
  EXPECT_TRUE(seen.errors.empty());
}

}  // namespace
