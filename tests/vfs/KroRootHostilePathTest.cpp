// Hostile client paths against the root: whatever the path holds (".." in
// every position, "\", drive forms, U+0000, over-long names, the names of
// mount points in another case), a provider only ever sees a canonical path
// inside the mount that the path addresses, and no request removes,
// renames, links or changes the root of a mount.
#include <gtest/gtest.h>

#include <string>

#include "fsproto/QtKroLink.h"
#include "fsproto/QtKroReadLink.h"
#include "fsproto/QtKroRemove.h"
#include "fsproto/QtKroRename.h"
#include "fsproto/QtKroRmDir.h"
#include "fsproto/QtKroSpaceAvail.h"
#include "fsproto/QtKroStatvfs.h"
#include "tests/vfs/KroRootRecord.h"

using namespace kroroot;

namespace {

constexpr uint32_t kMounts = 4;  // "/", "/data", "/data/in", "/pub" (Null)

// Every request type that names a path, built around one path.
std::vector<RefPtr<QtKroRequest>> AllRequests(FrontEnd& fe, uint32_t& id, const std::u16string& p) {
  auto S = [&p]() { return RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(p.data(), p.size()))); };
  std::vector<RefPtr<QtKroRequest>> r;
  r.push_back(fe.Request(++id, KroRequestType::Stat, new QtKroStat(S(), 0xFFFFFFFF, true)));
  r.push_back(fe.Request(++id, KroRequestType::SetStat, new QtKroSetStat(S(), new QtKroAttrs, KroReqPathType::Any)));
  r.push_back(fe.Request(++id, KroRequestType::Remove, new QtKroRemove(S())));
  r.push_back(fe.Request(++id, KroRequestType::MkDir, new QtKroMkDir(S(), new QtKroAttrs)));
  r.push_back(fe.Request(++id, KroRequestType::RmDir, new QtKroRmDir(S())));
  r.push_back(fe.Request(++id, KroRequestType::OpenDir, new QtKroOpenDir(S())));
  r.push_back(fe.Request(++id, KroRequestType::RealPath, new QtKroRealPath(S(), KroControlByte::StatIf, nullptr)));
  r.push_back(fe.Request(++id, KroRequestType::ReadLink, new QtKroReadLink(S())));
  r.push_back(fe.Request(++id, KroRequestType::Statvfs, new QtKroStatvfs(S())));
  r.push_back(fe.Request(++id, KroRequestType::SpaceAvail, new QtKroSpaceAvail(S())));
  r.push_back(fe.Request(++id, KroRequestType::Open, new QtKroOpen(S(), kWrite, KroOpenFlag::OpenOrCreate, nullptr)));
  r.push_back(fe.Request(++id, KroRequestType::Rename, new QtKroRename(S(), Str(u"/data/in/new"), 0, KroReqPathType::Any)));
  r.push_back(fe.Request(++id, KroRequestType::Rename, new QtKroRename(Str(u"/data/in/old"), S(), 0, KroReqPathType::Any)));
  r.push_back(fe.Request(++id, KroRequestType::Link, new QtKroLink(S(), Str(u"/data/in/old"), true, KroReqPathType::Any)));
  r.push_back(fe.Request(++id, KroRequestType::Link, new QtKroLink(Str(u"/data/in/new"), S(), false, KroReqPathType::Any)));
  return r;
}

bool Modifies(const std::string& type) {
  return type == "Remove" || type == "RmDir" || type == "SetStat" || type == "Rename" || type == "Link";
}

}  // namespace

TEST(KroRootHostilePath, ProvidersSeeOnlyCanonicalPathsInsideTheAddressedMount) {
  const std::u16string longName(40000, u'a');
  std::u16string climb;
  for (int i = 0; i < 5000; ++i) climb += u"../";
  const char16_t nulPath[] = {u'/', u'd', u'a', u't', u'a', u'/', u'x', 0, u'/', u'.', u'.', u'/', u'.', u'.', u'/',
                              u'e', u't', u'c'};
  struct Case {
    std::u16string path;
    int mount;              // -1: no provider may see anything
    std::u16string inside;  // the path the provider sees
  };
  const Case cases[] = {
      {u"/data/../../../etc/passwd", 0, u"/etc/passwd"},
      {u"../../data/in/../x", 1, u"/x"},
      // "\" is no separator, and dots alone beyond ".." no step: they are
      // characters of names, which reach the mount that serves the path
      // as they were sent.
      {u"/data/in/..\\..\\data\\in\\y", 2, u"/..\\..\\data\\in\\y"},
      {u"\\DATA\\IN\\..\\..\\Data/z", 0, u"/\\DATA\\IN\\..\\..\\Data/z"},
      {u"/data/./in/./../in", 2, u"/"},
      {u"//data//in//", 2, u"/"},
      {u"/data\\..\\..", 0, u"/data\\..\\.."},
      {u"C:\\..\\data\\f", 0, u"/C:\\..\\data\\f"},
      {u"/data/in/.../..../q", 2, u"/.../..../q"},
      {u"/data/in/...", 2, u"/..."},
      {u"/data/in\\../../data/in2", 1, u"/data/in2"},
      {u"/data/in/notes?.txt", 2, u"/notes?.txt"},
      {u"/data/say\"hi\"|<*>\t\x7f", 1, u"/say\"hi\"|<*>\t\x7f"},
      // A mount path in another letter case is another name, served by
      // the mount above it.
      {u"/DATA", 0, u"/DATA"},
      {u"/Data/in/x", 0, u"/Data/in/x"},
      {u"/data/IN/x", 1, u"/IN/x"},
      // A drive form is a name in every position.
      {u"/C:/../data", 1, u"/"},
      {u"/C:", 0, u"/C:"},
      {u"C:", 0, u"/C:"},
      {u"/D:/x", 0, u"/D:/x"},
      {u"/data/c:", 1, u"/c:"},
      {u"/data/in/a:b:c", 2, u"/a:b:c"},
      {u"/datain/x", 0, u"/datain/x"},
      {u"/pub/../pub/x", 3, u"/x"},
      {u"/data/" + longName, 1, u"/" + longName},
      {u"/" + climb + u"data/in/q", 2, u"/q"},
      {climb + u"..", 0, u"/"},
      {std::u16string(nulPath, sizeof nulPath / sizeof nulPath[0]), -1, u""},
      {std::u16string(1, u'\0'), -1, u""},
      {u"/data/in/ok" + std::u16string(1, u'\0'), -1, u""},
  };
  for (const Case& c : cases) {
    Bench bench;
    std::vector<std::string> seen[kMounts];
    std::vector<int64_t> statuses;
    bench.Run(Settings({Mount(u"StrellKroWin", u"/", {{u"MountMode", kAll}}),
                        Mount(u"StrellKroWin", u"/data", {{u"MountMode", kAll}}),
                        Mount(u"StrellKroSftp", u"/data/in", {{u"MountMode", kAll}}),
                        Mount(u"StrellKroNull", u"/pub")}),
              [&](FrontEnd& fe) {
                for (uint32_t m = 0; m < kMounts; ++m) Record(bench.State(m), seen[m]);
                uint32_t id = 0;
                for (const RefPtr<QtKroRequest>& r : AllRequests(fe, id, c.path)) {
                  fe.Send({r});
                  statuses.push_back(fe.Status(r->m_id));
                }
                fe.SendKroEof();
              });
    const std::string what = Shown16(SeqPtr<WCHAR>(c.path.data(), std::min<size_t>(c.path.size(), 60)));
    const std::string inside = Shown16(SeqPtr<WCHAR>(c.inside.data(), c.inside.size()));
    for (uint32_t m = 0; m < kMounts; ++m) {
      for (const std::string& d : seen[m]) {
        const std::string type = d.substr(0, d.find(' '));
        const std::string path = d.substr(type.size() + 1, d.find(' ', type.size() + 1) - type.size() - 1);
        // The emulator of a rename across mounts asks the mount of the
        // fixed second path about that path.
        const bool emulatorSide = m == 2 && (path == "/old" || path == "/new");
        if (!emulatorSide) {
          EXPECT_EQ(static_cast<int>(m), c.mount) << what << ": mount " << m << " saw " << d.substr(0, 80);
        }
        // Rename and Link name a second, fixed path; only the first path
        // the test varies is checked there.
        const bool fixedOther = ((type == "Rename" || type == "Link") && path != inside) || emulatorSide;
        if (!fixedOther) {
          EXPECT_EQ(path, inside) << what << ": " << d.substr(0, 80);
        }
        EXPECT_FALSE(Modifies(type) && path == "/") << what << ": a mount root changed by " << d.substr(0, 80);
      }
    }
    if (c.mount == -1) {
      // Refused as an invalid file name before any routing.
      for (int64_t s : statuses) EXPECT_EQ(s, 20) << what;
    }
    // The root of a mount is never removed, changed, renamed or linked.
    if (c.inside == u"/") {
      for (size_t i : {1u, 2u, 4u}) EXPECT_EQ(statuses[i], 3) << what << " request " << i;
    }
  }
}

TEST(KroRootHostilePath, NulPathIsRefusedWithItsRecord) {
  Bench bench;
  std::vector<std::string> seen;
  const char16_t nulPath[] = {u'/', u'a', 0, u'b'};
  bench.Run(Settings({Mount(u"StrellKroWin", u"/", {{u"MountMode", kAll}})}), [&](FrontEnd& fe) {
    Record(bench.State(0), seen);
    fe.Send({fe.Request(1, KroRequestType::Stat, new QtKroStat(RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(nulPath, 4))), 0, true)),
             fe.Request(2, KroRequestType::RealPath,
                        new QtKroRealPath(Str(u"/a"), KroControlByte::NoCheck, [&] {
                          RefPtr<QtVectS<QtStr>> v(new QtVectS<QtStr>);
                          v->Add(RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(nulPath + 1, 3))));
                          return v;
                        }()))});
    EXPECT_EQ(fe.Status(1), 20);
    EXPECT_EQ(fe.Status(2), 20);
    fe.SendKroEof();
  });
  EXPECT_TRUE(seen.empty()) << Join(seen);
  std::vector<std::string> logs = bench.seen.LogBodies(24200);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "[parameters]; path=/a?b; statusCode=InvalidFilename; [result]; type=Exception; "
                     "message=The path contains a null character.");
}
