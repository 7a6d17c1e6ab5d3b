// The virtual-directory provider through the provider driver: the tree
// built from the Directory settings, the answers chosen from what the tree
// holds, directory handles and their listings, and the records of each.
#include <gtest/gtest.h>

#include "fsproto/QtKroCheckFileHandle.h"
#include "fsproto/QtKroCheckFileName.h"
#include "fsproto/QtKroClose.h"
#include "fsproto/QtKroDataCopy.h"
#include "fsproto/QtKroFSetStat.h"
#include "fsproto/QtKroFStat.h"
#include "fsproto/QtKroFStatvfs.h"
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
#include "tests/vfs/FixedProviderTestUtil.h"
#include "vfs/providers/StrellKroVirtual.h"

using namespace vfstest;

namespace {

using T = KroRequestType;
using Pairs = std::initializer_list<std::pair<const char16_t*, const char16_t*>>;

// Makes a one-byte handle so a test can name a directory handle before it has been answered. The
// contents of all requests are built up front, so the tests count on the numbering: the first
// OpenDir answers "handle 01", the second "handle 02". Moving an OpenDir within a list shifts the
// numbers every later Handle(n) relies on.
RefPtr<QtBytes> Handle(unsigned char b) {
  RefPtr<QtBytes> h(new QtBytes);
  h->GetWritable().push_back(b);
  return h;
}

// Sets only the mask and fills in no values. That is enough here because the record prints the
// names of the flags and the request is refused: 4 is logged as "attrs=Permissions", 1 as
// "attrs=Size".
RefPtr<QtKroAttrs> AttrsWithFlags(uint32_t flags) {
  RefPtr<QtKroAttrs> a(new QtKroAttrs);
  a->m_validAttrFlags = flags;
  return a;
}

// One request with the record and the answer it must produce. content is a bare pointer that Case
// never deletes; Check hands each one to Driver::Request exactly once, so a Case is not meant to
// be served twice.
struct Case {
  T type;
  QuantumS* content;
  std::string log;
  std::string answer;
};

// Serves the cases in order against a virtual mount and compares each
// record and answer.
void Check(Pairs settings, std::vector<Case> cases, Seen* seen = nullptr) {
  // One provider serves the whole list, so handles opened by an early case are still there for
  // later ones. The mount name is fixed to /v, so the settings passed in must say MountPath /v
  // too; the test mounted at / calls ServeEach itself for that reason.
  const std::vector<Exchange> got = ServeEach(
      new StrellKroVirtual, Tree(settings, u"StrellKroVirtual"),
      [&](Driver& d) {
        std::vector<RefPtr<QtKroRequest>> rs;
        // Request ids start at 1, so case 0 becomes request 1. The failure texts below print i + 1
        // and therefore name the same number.
        for (size_t i = 0; i < cases.size(); ++i)
          rs.push_back(d.Request(static_cast<uint32_t>(i + 1), cases[i].type, cases[i].content));
        return rs;
      },
      seen, u"kroVirtual@/v");
  // Guards the indexing in the loop below. A failed ASSERT returns from Check alone and not from
  // the test that called it, so a test that reads seen afterwards needs a size check of its own.
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    // Record and answer are matched as whole strings, and with EXPECT, so one wrong case does not
    // hide the others. After a wrong case in a list with handles, look at the first mismatch: the
    // later ones may only follow from it.
    EXPECT_EQ(got[i].log, cases[i].log) << "request " << i + 1;
    EXPECT_EQ(got[i].answer, cases[i].answer) << "request " << i + 1;
  }
}

// Tails of the failure records, appended after "statusCode=...; ". They hold the provider's own
// reason, while the client is sent one of the status lines below.
const std::string kA = "[result]; type=Exception; message=The path requested does not exist.";
const std::string kF = "[result]; type=Exception; message=File access is not supported by this provider.";
const std::string kW = "[result]; type=Exception; message=Write access is not supported by this provider.";
const std::string kH = "[result]; type=Exception; message=The handle is invalid.";
// For these codes the client's text follows the status code and not the reason in the record: kF
// is paired with 2, 3, 10 and 24, and s9 also answers DataCopy, whose record words its reason
// differently from kH. ReadLink's status 4 is the exception, as it repeats the record's message.
const std::string s2 = "status 2 The file does not exist.";
const std::string s3 = "status 3 Permission denied.";
const std::string s9 = "status 9 The handle is invalid.";
const std::string s10 = "status 10 The file path does not exist or is invalid.";
const std::string s24 = "status 24 The specified file is a directory.";
// Four settings that give four nodes: /a/b creates a and, under it, b; /A/ adds A, its trailing
// slash adding nothing; /a is there already and is not added again. With the root that makes the
// files=4 of the Statvfs answers. Pairs is an initializer_list, which only refers to its elements;
// they live as long as kTree because it is initialized from the braces at namespace scope.
const Pairs kTree = {{u"MountPath", u"/v"}, {u"Directory", u"/a/b"}, {u"Directory", u"/A/"}, {u"Directory", u"/a"}};

// Request paths are relative to the mount point: the tree is mounted at /v, yet the cases ask for
// /a and the records say /a. A request that succeeds is recorded under a code ending in 000, a
// refused one under the same code ending in 200.
TEST(StrellKroVirtual, PathQueriesAnswerFromTheTree) {
  // Directories report Size and nothing more, whatever was asked: the Stat of / requests no
  // attributes, that of /a/b/ requests Size, and both records end with this text.
  const std::string dirAttrs = "attrsReturned=Size; fileType=Directory";
  // The three control bytes differ in what a missing path does. NoCheck never consults the tree,
  // so /a and /nowhere are answered alike; StatIf adds attributes when the path exists and
  // otherwise still returns the name; StatAlways fails with NoSuchPath. NativePath from a path
  // does no lookup either. The space figures agree with each other: 16 blocks of 4096 bytes are
  // the 65536 bytes SpaceAvail reports, with none free.
  Check(kTree,
        {
            {T::Stat, new QtKroStat(Str(u"/"), 0, true), "24000: [parameters]; path=/; attrs=; " + dirAttrs,
             "attrs a1/t2"},
            {T::Stat, new QtKroStat(Str(u"/a/b/"), 1, false),
             "24000: [parameters]; path=/a/b/; how=NoFollow; attrs=Size; " + dirAttrs, "attrs a1/t2"},
            // Names are case-sensitive: /A and /a are two directories, /B is none.
            {T::Stat, new QtKroStat(Str(u"/A"), 0, true), "24000: [parameters]; path=/A; attrs=; " + dirAttrs,
             "attrs a1/t2"},
            {T::Stat, new QtKroStat(Str(u"/B"), 0, true),
             "24200: [parameters]; path=/B; attrs=; statusCode=NoSuchPath; " + kA, s10},
            {T::Stat, new QtKroStat(Str(u"/a/B"), 0, false),
             "24200: [parameters]; path=/a/B; how=NoFollow; attrs=; statusCode=NoSuchPath; " + kA, s10},
            // Two slashes after a missing name are never examined.
            {T::Stat, new QtKroStat(Str(u"/x//y"), 0, true),
             "24200: [parameters]; path=/x//y; attrs=; statusCode=NoSuchPath; " + kA, s10},
            {T::RealPath, new QtKroRealPath(Str(u"/nowhere"), KroControlByte::NoCheck, nullptr),
             "31000: [parameters]; path=/nowhere; controlByte=NoCheck", "name /nowhere a0/t5"},
            {T::RealPath, new QtKroRealPath(Str(u"/a"), KroControlByte::NoCheck, nullptr),
             "31000: [parameters]; path=/a; controlByte=NoCheck", "name /a a0/t5"},
            {T::RealPath, new QtKroRealPath(Str(u"/a"), KroControlByte::StatIf, nullptr),
             "31000: [parameters]; path=/a; controlByte=StatIf; how=WithStat", "name /a a1/t2"},
            {T::RealPath, new QtKroRealPath(Str(u"/x"), KroControlByte::StatIf, nullptr),
             "31000: [parameters]; path=/x; controlByte=StatIf", "name /x a0/t5"},
            {T::RealPath, new QtKroRealPath(Str(u"/a/b"), KroControlByte::StatAlways, nullptr),
             "31000: [parameters]; path=/a/b; controlByte=StatAlways; how=WithStat", "name /a/b a1/t2"},
            {T::RealPath, new QtKroRealPath(Str(u"/x"), KroControlByte::StatAlways, nullptr),
             "31200: [parameters]; path=/x; controlByte=StatAlways; statusCode=NoSuchPath; " + kA, s10},
            {T::NativePath, new QtKroNativePath(KroNativePath::FromPath, nullptr, Str(u"/any/thing")),
             "43000: [parameters]; path=/any/thing", "name /any/thing a0/t5"},
            {T::NativePath, new QtKroNativePath(KroNativePath::FromHandle, Handle(7), nullptr),
             "43200: [parameters]; how=ByHandle; statusCode=InvalidHandle; " + kH, s9},
            {T::SpaceAvail, new QtKroSpaceAvail(Str(u"/a")),
             "39000: [parameters]; path=/a; bytesOnDevice#65536; unusedBytesOnDevice#0; unusedBytesAvailableToUser#0",
             "space 65536 0 0 0 4096"},
            {T::SpaceAvail, new QtKroSpaceAvail(Str(u"/x")),
             "39200: [parameters]; path=/x; statusCode=NoSuchPath; " + kA, s10},
            // The file count is the node count: the root, a, b and A.
            {T::Statvfs, new QtKroStatvfs(Str(u"/")),
             "45000: [parameters]; path=/; blockSize#4096; totalBlocks#16; freeBlocks#0; availBlocks#0",
             "statvfs bsize=4096 frsize=4096 blocks=16 bfree=0 bavail=0 files=4 ffree=0 favail=0 fsid=0 flag=1 "
             "namemax=255"},
            {T::Statvfs, new QtKroStatvfs(Str(u"/x")), "45200: [parameters]; path=/x; statusCode=NoSuchPath; " + kA,
             s10},
        });
}

// No request here succeeds; what is tested is which refusal is chosen. For Open, a path that is
// itself a directory gives 24, a missing parent gives 10, and a missing name in an existing
// directory gives 2 when opening an existing file but 3 when the flags could create one. So /a/x
// gives 2 or 3 depending on the flags, and /x/f gives 10 even with CreateNew.
TEST(StrellKroVirtual, FileAndWriteRequestsAreRefusedByWhatTheTreeHolds) {
  // QtKroOpen takes the access first and the open mode second: 1, 2 is logged as Read and
  // OpenExisting, 2, 0 as Write and CreateNew. MkDir looks up the path itself, so /a/new is
  // NoSuchPath although /a exists. Rename needs the old path and the parent of the new one: /A/b
  // gets as far as the write refusal, /q/b does not. No case opens a handle, so Handle(1) is
  // unknown to DataCopy, Read and TextSeek.
  Check(kTree,
        {
            {T::Open, new QtKroOpen(Str(u"/a/x"), 1, 2, nullptr),
             "20200: [parameters]; path=/a/x; openFlags=OpenExisting; desiredAccess=Read; statusCode=NoSuchFile; " + kF,
             s2},
            {T::Open, new QtKroOpen(Str(u"/a/x"), 2, 0, nullptr),
             "20200: [parameters]; path=/a/x; openFlags=CreateNew; desiredAccess=Write; statusCode=PermissionDenied; " +
                 kF,
             s3},
            {T::Open, new QtKroOpen(Str(u"/a/x"), 2, 3, nullptr),
             "20200: [parameters]; path=/a/x; openFlags=OpenOrCreate; desiredAccess=Write; "
             "statusCode=PermissionDenied; " + kF,
             s3},
            {T::Open, new QtKroOpen(Str(u"/a"), 1, 2, nullptr),
             "20200: [parameters]; path=/a; openFlags=OpenExisting; desiredAccess=Read; statusCode=FileIsADirectory; " +
                 kF,
             s24},
            {T::Open, new QtKroOpen(Str(u"/x/f"), 2, 0, nullptr),
             "20200: [parameters]; path=/x/f; openFlags=CreateNew; desiredAccess=Write; statusCode=NoSuchPath; " + kF,
             s10},
            // Remove answers the other way round from Open.
            {T::Remove, new QtKroRemove(Str(u"/a/x")), "28200: [parameters]; path=/a/x; statusCode=NoSuchPath; " + kF,
             s10},
            {T::Remove, new QtKroRemove(Str(u"/x/f")), "28200: [parameters]; path=/x/f; statusCode=NoSuchFile; " + kF,
             s2},
            {T::Remove, new QtKroRemove(Str(u"/a")), "28200: [parameters]; path=/a; statusCode=FileIsADirectory; " + kF,
             s24},
            {T::MkDir, new QtKroMkDir(Str(u"/a"), nullptr),
             "29200: [parameters]; path=/a; statusCode=PermissionDenied; " + kW, s3},
            {T::MkDir, new QtKroMkDir(Str(u"/a/new"), nullptr),
             "29200: [parameters]; path=/a/new; statusCode=NoSuchPath; " + kA, s10},
            {T::RmDir, new QtKroRmDir(Str(u"/a/b")), "30200: [parameters]; path=/a/b; statusCode=PermissionDenied; " + kW,
             s3},
            {T::RmDir, new QtKroRmDir(Str(u"/q")), "30200: [parameters]; path=/q; statusCode=NoSuchPath; " + kA, s10},
            {T::SetStat, new QtKroSetStat(Str(u"/A"), AttrsWithFlags(4), {}),
             "25200: [parameters]; path=/A; attrs=Permissions; statusCode=PermissionDenied; " + kW, s3},
            {T::SetStat, new QtKroSetStat(Str(u"/q"), nullptr, {}),
             "25200: [parameters]; path=/q; attrs=; statusCode=NoSuchPath; " + kA, s10},
            {T::Rename, new QtKroRename(Str(u"/a/b"), Str(u"/A/b"), 0, {}),
             "32200: [parameters]; oldPath=/a/b; newPath=/A/b; renFlags=; statusCode=PermissionDenied; " + kW, s3},
            {T::Rename, new QtKroRename(Str(u"/a/b"), Str(u"/q/b"), 0, {}),
             "32200: [parameters]; oldPath=/a/b; newPath=/q/b; renFlags=; statusCode=NoSuchPath; " + kA, s10},
            {T::Rename, new QtKroRename(Str(u"/q"), Str(u"/z"), 0, {}),
             "32200: [parameters]; oldPath=/q; newPath=/z; renFlags=; statusCode=NoSuchPath; " + kA, s10},
            {T::ReadLink, new QtKroReadLink(Str(u"/a")),
             "33200: [parameters]; linkPath=/a; statusCode=OpUnsuccessful; [result]; type=Exception; "
             "message=The path specified is not a symbolic link.",
             "status 4 The path specified is not a symbolic link."},
            {T::ReadLink, new QtKroReadLink(Str(u"/q")), "33200: [parameters]; linkPath=/q; statusCode=NoSuchPath; " + kA,
             s10},
            {T::Link, new QtKroLink(Str(u"/a/l"), Str(u"/A"), true, {}),
             "34200: [parameters]; existingPath=/A; newLinkPath=/a/l; linkType=Symbolic; statusCode=PermissionDenied; " +
                 kW,
             s3},
            {T::Link, new QtKroLink(Str(u"/q/l"), Str(u"/A"), false, {}),
             "34200: [parameters]; existingPath=/A; newLinkPath=/q/l; linkType=Hard; statusCode=NoSuchPath; " + kA,
             s10},
            {T::CheckFileName, new QtKroCheckFileName(Str(u"/a"), nullptr, 0, 0, 0),
             "38200: [parameters]; path=/a; statusCode=FileIsADirectory; " + kF, s24},
            {T::CheckFileName, new QtKroCheckFileName(Str(u"/a/f"), nullptr, 0, 0, 0),
             "38200: [parameters]; path=/a/f; statusCode=NoSuchFile; " + kF, s2},
            {T::CheckFileName, new QtKroCheckFileName(Str(u"/q/f"), nullptr, 0, 0, 0),
             "38200: [parameters]; path=/q/f; statusCode=NoSuchPath; " + kF, s10},
            {T::FileCopy, new QtKroFileCopy(Str(u"/a/f"), Str(u"/A/g"), false),
             "41200: [parameters]; sourcePath=/a/f; destinationPath=/A/g; overwrite?0; statusCode=NoSuchFile; " + kF,
             s2},
            {T::FileCopy, new QtKroFileCopy(Str(u"/a/f"), Str(u"/a/b"), true),
             "41200: [parameters]; sourcePath=/a/f; destinationPath=/a/b; overwrite?1; statusCode=FileIsADirectory; " +
                 kF,
             s24},
            {T::FileCopy, new QtKroFileCopy(Str(u"/q/f"), Str(u"/a/g"), false),
             "41200: [parameters]; sourcePath=/q/f; destinationPath=/a/g; overwrite?0; statusCode=NoSuchPath; " + kF,
             s10},
            {T::DataCopy, new QtKroDataCopy(Handle(1), 0, 1, Handle(1), 0),
             "42200: [parameters]; statusCode=InvalidHandle; [result]; type=Exception; "
             "message=The read and write handles are invalid.",
             s9},
            {T::Read, new QtKroRead(Handle(1), 0, 1), "22200: [parameters]; statusCode=InvalidHandle; " + kH, s9},
            {T::TextSeek, new QtKroTextSeek(Handle(1), 1), "37200: [parameters]; statusCode=InvalidHandle; " + kH, s9},
            {T::HomeDir, new QtKroHomeDir(Str(u"u")),
             "10200: [parameters]; request=HomeDir; statusCode=OpUnsupported; [result]; type=Exception; "
             "message=Unsupported request received.",
             "status 8 The requested operation is not supported."},
        });
}

// The cases form one session and their order matters. Handle 1 is listed, read to its end, queried
// and closed, and only then used again to show that Close, ReadDir and FStat all reject it. Those
// last records carry no path, since a closed handle no longer leads to one.
TEST(StrellKroVirtual, DirectoryHandlesListOnceAndClose) {
  const std::string dirAttrs = "attrsReturned=Size; fileType=Directory";
  // Collects everything the driver saw, including the clean-up records, which belong to no request
  // and so cannot appear in any Case.
  Seen seen;
  // entriesCount includes the dot entries: the root lists ".", "..", a and A, which makes 4, and
  // /a/ lists 3. The whole listing comes in one answer with eol=1, and the next ReadDir gives Eof,
  // recorded under the success code 27000 and not as a failure. Reaching the end does not close
  // the handle, so FStat and FStatvfs still work on it. The path is recorded as the client sent
  // it, hence /a/ with its slash.
  Check(kTree,
        {
            {T::OpenDir, new QtKroOpenDir(Str(u"/")), "26000: [parameters]; path=/", "handle 01 0"},
            {T::ReadDir, new QtKroReadDir(Handle(1)), "27000: [parameters]; path=/; entriesCount#4; reachedEof?1",
             "names . a1/t2, .. a1/t2, a a1/t2, A a1/t2 eol=1"},
            {T::ReadDir, new QtKroReadDir(Handle(1)),
             "27000: [parameters]; path=/; entriesCount#0; reachedEof?1; statusCode=Eof",
             "status 1 Reached the end of the file."},
            {T::FStat, new QtKroFStat(Handle(1), 1),
             "24000: [parameters]; path=/; how=ByHandle; attrs=Size; " + dirAttrs, "attrs a1/t2"},
            {T::FSetStat, new QtKroFSetStat(Handle(1), AttrsWithFlags(1)),
             "25200: [parameters]; path=/; how=ByHandle; attrs=Size; statusCode=PermissionDenied; " + kW, s3},
            {T::FStatvfs, new QtKroFStatvfs(Handle(1)),
             "45000: [parameters]; path=/; how=ByHandle; blockSize#4096; totalBlocks#16; freeBlocks#0; availBlocks#0",
             "statvfs bsize=4096 frsize=4096 blocks=16 bfree=0 bavail=0 files=4 ffree=0 favail=0 fsid=0 flag=1 "
             "namemax=255"},
            // A directory handle is no file handle.
            {T::CheckFileHandle, new QtKroCheckFileHandle(Handle(1), nullptr, 0, 0, 0),
             "38200: [parameters]; how=ByHandle; statusCode=InvalidHandle; " + kH, s9},
            {T::NativePath, new QtKroNativePath(KroNativePath::FromHandle, Handle(1), Str(u"/ignored")),
             "43000: [parameters]; path=/; how=ByHandle", "name / a0/t2"},
            {T::OpenDir, new QtKroOpenDir(Str(u"/a/b")), "26000: [parameters]; path=/a/b", "handle 02 0"},
            // A directory without children answers Eof at once, without "." and "..".
            {T::ReadDir, new QtKroReadDir(Handle(2)),
             "27000: [parameters]; path=/a/b; entriesCount#0; reachedEof?1; statusCode=Eof",
             "status 1 Reached the end of the file."},
            {T::OpenDir, new QtKroOpenDir(Str(u"/a/")), "26000: [parameters]; path=/a/", "handle 03 0"},
            {T::ReadDir, new QtKroReadDir(Handle(3)), "27000: [parameters]; path=/a/; entriesCount#3; reachedEof?1",
             "names . a1/t2, .. a1/t2, b a1/t2 eol=1"},
            {T::OpenDir, new QtKroOpenDir(Str(u"/q")), "26200: [parameters]; path=/q; statusCode=NoSuchPath; " + kA,
             s10},
            {T::Close, new QtKroClose(Handle(1)), "21000: [parameters]; path=/; type=Directory", "status 0 "},
            {T::Close, new QtKroClose(Handle(1)), "21200: [parameters]; statusCode=InvalidHandle; " + kH, s9},
            {T::ReadDir, new QtKroReadDir(Handle(1)), "27200: [parameters]; statusCode=InvalidHandle; " + kH, s9},
            {T::FStat, new QtKroFStat(Handle(1), 0), "24200: [parameters]; how=ByHandle; statusCode=InvalidHandle; " + kH,
             s9},
        },
        &seen);
  // Handles 2 and 3 are still open at the end: closed by the clean-up, in
  // table order, each with its record on the port of its OpenDir.
  ASSERT_GE(seen.logs.size(), 2u);
  // Counted from the end because the clean-up writes the last records. Handle 1 has none, having
  // been closed by its own request; the size check above keeps size() - 2 from wrapping around.
  EXPECT_EQ(DescribeLog(seen.logs[seen.logs.size() - 2].GetRef()),
            "21000: [parameters]; path=/a/b; type=Directory; how=ByCleanup");
  EXPECT_EQ(DescribeLog(seen.logs.back().GetRef()), "21000: [parameters]; path=/a/; type=Directory; how=ByCleanup");
  // Handles left open by the client are not an error: the provider closes them and ends normally.
  EXPECT_TRUE(seen.errors.empty());
}

// The ".." entry depends on where the provider is mounted. At / the root has nothing above it and
// lists only "."; a directory inside the tree has a parent and lists both, as does the root of a
// provider mounted at /v.
TEST(StrellKroVirtual, MountAtSlashListsTheRootWithoutDotDot) {
  // Calls ServeEach directly because Check always mounts at /v. Nothing outside the four exchanges
  // is examined, so no Seen is passed.
  const std::vector<Exchange> got = ServeEach(
      new StrellKroVirtual,
      Tree({{u"MountPath", u"/"}, {u"Directory", u"/data"}, {u"Directory", u"/data/in"}, {u"Directory", u"/x"}},
           u"StrellKroVirtual"),
      [](Driver& d) {
        // Handle(1) and Handle(2) name the first and second OpenDir, not request ids: the second
        // OpenDir is request 3.
        return std::vector<RefPtr<QtKroRequest>>{
            d.Request(1, T::OpenDir, new QtKroOpenDir(Str(u"/"))), d.Request(2, T::ReadDir, new QtKroReadDir(Handle(1))),
            d.Request(3, T::OpenDir, new QtKroOpenDir(Str(u"/data"))),
            d.Request(4, T::ReadDir, new QtKroReadDir(Handle(2)))};
      },
      nullptr, u"kroVirtual@/");
  // Keeps got[1] and got[3], the two ReadDir exchanges, within bounds.
  ASSERT_EQ(got.size(), 4u);
  // Only direct children are listed: /data/in does not show here, but appears as "in" in the
  // listing of /data.
  EXPECT_EQ(got[1].answer, "names . a1/t2, data a1/t2, x a1/t2 eol=1");
  EXPECT_EQ(got[3].answer, "names . a1/t2, .. a1/t2, in a1/t2 eol=1");
}

// Directory settings are optional: the root exists without them, can be opened and answers Stat.
// The node count falls to files=1, while the block figures stay the same as for the larger tree,
// so they do not depend on its contents.
TEST(StrellKroVirtual, NoDirectoriesLeavesAnEmptyRoot) {
  Seen seen;
  // The very first ReadDir answers Eof. A directory without children returns no names at all, and
  // this holds for the root as well.
  Check({{u"MountPath", u"/v"}},
        {
            {T::Stat, new QtKroStat(Str(u"/"), 0, true),
             "24000: [parameters]; path=/; attrs=; attrsReturned=Size; fileType=Directory", "attrs a1/t2"},
            {T::OpenDir, new QtKroOpenDir(Str(u"/")), "26000: [parameters]; path=/", "handle 01 0"},
            {T::ReadDir, new QtKroReadDir(Handle(1)),
             "27000: [parameters]; path=/; entriesCount#0; reachedEof?1; statusCode=Eof",
             "status 1 Reached the end of the file."},
            {T::Statvfs, new QtKroStatvfs(Str(u"/")),
             "45000: [parameters]; path=/; blockSize#4096; totalBlocks#16; freeBlocks#0; availBlocks#0",
             "statvfs bsize=4096 frsize=4096 blocks=16 bfree=0 bavail=0 files=1 ffree=0 favail=0 fsid=0 flag=1 "
             "namemax=255"},
        },
        &seen);
  // Needed before logs[0] and logs[1] are read, since a failure inside Check does not stop this
  // test.
  ASSERT_GE(seen.logs.size(), 2u);
  // Start-up writes two records ahead of any request's: first the settings as received, then the
  // notice that the module is initialized.
  EXPECT_EQ(DescribeLog(seen.logs[0].GetRef()),
            "11601: [parameters]; settings=Provider=StrellKroVirtual\n  MountPath=/v/0x04");
  // Compares the encoded form of the record, so the module name, mount path and empty rootPath
  // around the event are checked too.
  EXPECT_EQ(RenderEncoded(seen.logs[1]->m_data->GetData()),
            "[kro]/0x08; moduleName=StrellKroVirtual; mountPath=/v; rootPath=; code#11000; desc=Module initialized.");
}

// Settings the tree cannot be built from: the settings record (secrets
// masked), the failure record, and the provider ends.
TEST(StrellKroVirtual, MalformedDirectoryEndsTheProvider) {
  // A Directory value must start with a slash and may not have an empty component between two
  // names. A slash at the end is accepted, as /A/ in kTree shows, so "/a//b" fails for its middle
  // and not for its number of slashes.
  struct Bad {
    const char16_t* value;
    std::string result;
  } bads[] = {
      {u"a/b", "Virtual directory path is not in absolute form."},
      {u"", "Virtual directory path is not in absolute form."},
      {u"/a//b", "Virtual directory path holds an empty path component."},
  };
  for (const Bad& b : bads) {
    // Uses RunDriver because the order of records, responses and the final error matters here,
    // which a list of exchanges would not show. Each value gets a new provider, since a failed one
    // has ended.
    Seen seen = RunDriver(
        new StrellKroVirtual,
        [&](Driver& d) {
          // The valid /ok comes before the bad value, so the failure has to be found at the second
          // Directory. One bad entry is enough to end the provider; it does not go on with the
          // directories that were good.
          d.Init(Tree({{u"MountPath", u"/v"},
                       {u"Password", u"hunter2"},
                       {u"ObfsKeyword", u"xyzzy"},
                       {u"ProxyPassword", u"pr0xy"},
                       {u"Directory", u"/ok"},
                       {u"Directory", b.value}},
                      u"StrellKroVirtual"));
          // Sent straight after Init, before anything is drained, so that a request is waiting
          // when the initialization fails. It asks for /ok, a path the settings name correctly, to
          // show that even this gets a failure.
          d.Send({d.Request(1, T::Stat, new QtKroStat(Str(u"/ok"), 0, true))});
          d.Drain();
        },
        u"kroVirtual@/v");
    // Exactly three: the settings, the failed initialization and the refused Stat. A record 11000
    // for an initialized module would make it four. ASSERT, because the records are indexed below.
    ASSERT_EQ(seen.logs.size(), 3u);
    const std::string settings = DescribeLog(seen.logs[0].GetRef());
    // Searches the whole settings text for each value, so a secret printed under any other name
    // would be found as well.
    for (const char* secret : {"hunter2", "xyzzy", "pr0xy"}) EXPECT_EQ(settings.find(secret), std::string::npos) << settings;
    // The Directory right after a secret's line shows by its length too.
    EXPECT_NE(settings.find("\n  Password=<7 characters>\n  ObfsKeyword=<5 characters>\n  ProxyPassword=<5 characters>\n"
                            "  Directory=<3 characters>\n"),
              std::string::npos)
        << settings;
    // The record names the offending value only and not /ok. For the empty value nothing stands
    // between "directory=" and the next separator.
    EXPECT_EQ(DescribeLog(seen.logs[1].GetRef()), "11200: [parameters]; directory=" + N(SeqPtr<WCHAR>(b.value)) +
                                                      "; [result]; type=Exception; message=" + b.result);
    // The waiting request is still answered.
    EXPECT_EQ(seen.events[2], "log 24200");
    // The first number is the request's id. The answer is status 4 and not the status 10 of a
    // missing path, because there is no tree to look the path up in.
    EXPECT_EQ(seen.events[3], "resp 1 101 4");
    // The error must be the last event: the waiting client has its answer before the provider
    // reports its end.
    EXPECT_EQ(seen.events.back(), "error StrellKroProvider: HandleInit() returned false");
  }
}

// Paths the root never forwards: the provider ends with its error; the
// request is answered by the provider base and no clean-up records follow.
TEST(StrellKroVirtual, MalformedRequestPathEndsTheProvider) {
  // error is the complete event text, prefix included, and is compared exactly. The two messages
  // differ in the capital of "Invalid", so they cannot be merged into one.
  struct Bad {
    const char16_t* path;
    const char* error;
  } bads[] = {
      {u"a", "error StrellKroVirtual: Invalid KRO path received: Expecting absolute path"},
      {u"", "error StrellKroVirtual: Invalid KRO path received: Expecting absolute path"},
      {u"//a", "error StrellKroVirtual: invalid KRO path received: Empty path component found"},
      {u"/a//b", "error StrellKroVirtual: invalid KRO path received: Empty path component found"},
  };
  for (const Bad& b : bads) {
    // "/a//b" is rejected because the walk finds /a and then meets the empty component. The
    // Directory setting below is therefore part of the case: with /a missing, the lookup would
    // stop earlier and answer NoSuchPath, as /x//y does in the first test.
    Seen seen = RunDriver(
        new StrellKroVirtual,
        [&](Driver& d) {
          d.Init(Tree({{u"MountPath", u"/v"}, {u"Directory", u"/a"}}, u"StrellKroVirtual"));
          // The OpenDir comes first so that a handle is open when the bad path ends the provider.
          // Without it, the absence of clean-up records would prove nothing.
          d.Send({d.Request(1, T::OpenDir, new QtKroOpenDir(Str(u"/a"))),
                  d.Request(2, T::Stat, new QtKroStat(Str(b.path), 0, true))});
          d.Drain();
        },
        u"kroVirtual@/v");
    // Matches the entire event sequence, so an extra event fails too: a 21000 record for the
    // handle still open on /a would show up here. Request 1 gets its handle as usual; only request
    // 2 gets the failure, before the error.
    EXPECT_EQ(seen.Join(), std::string("log 11601 | log 11000 | log 26000 | resp 1 102 | log 24200 | resp 2 101 4 | ") +
                               b.error);
  }
}

}  // namespace
