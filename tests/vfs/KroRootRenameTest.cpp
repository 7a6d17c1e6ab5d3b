// The root's rename and link requests with test providers behind a real
// root: what the mounts' permissions, move modes and name lists refuse and
// with which record, what reaches the provider when the root forwards, and
// how the new-file table of a limited mount follows a rename.
#include <gtest/gtest.h>

#include "fsproto/QtKroFileCopy.h"
#include "fsproto/QtKroMkDir.h"
#include "fsproto/QtKroRemove.h"
#include "fsproto/QtKroSetStat.h"
#include "tests/vfs/KroRootRecord.h"

using namespace kroroot;

namespace {

RefPtr<QtKroRequest> Rename(FrontEnd& fe, uint32_t id, const char16_t* from, const char16_t* to, uint32_t flags = 0) {
  return fe.Request(id, KroRequestType::Rename, new QtKroRename(Str(from), Str(to), flags, KroReqPathType::Any));
}
RefPtr<QtKroRequest> Link(FrontEnd& fe, uint32_t id, const char16_t* link, const char16_t* target, bool symlink) {
  return fe.Request(id, KroRequestType::Link, new QtKroLink(Str(link), Str(target), symlink, KroReqPathType::Any));
}
RefPtr<QtKroRequest> SetStat(FrontEnd& fe, uint32_t id, const char16_t* path) {
  RefPtr<QtKroAttrs> attrs(new QtKroAttrs);
  attrs->m_validAttrFlags = KroAttrFlag::Permissions;
  return fe.Request(id, KroRequestType::SetStat, new QtKroSetStat(Str(path), attrs, KroReqPathType::Any));
}

// The "message" of every record with this code, in order.
std::string Messages(const Seen& seen, uint32_t code) {
  std::vector<std::string> out;
  for (const std::string& body : seen.LogBodies(code)) out.push_back(body.substr(body.find("message=") + 8));
  return Join(out);
}

// Each case's status, and the request that the provider of its first
// path's mount saw for it ("" for none), in order; no mount saw more.
// checked: how many requests of each mount were checked already.
template <class Case, size_t kCases>
void ExpectForwarded(const Case (&cases)[kCases], const std::vector<int64_t>& statuses,
                     const std::vector<std::string>* seen, const std::map<std::u16string, uint32_t>& mountOf,
                     std::vector<size_t> checked) {
  for (size_t i = 0; i < kCases; ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(statuses[i], c.status) << N(SeqPtr<WCHAR>(c.from)) << " -> " << N(SeqPtr<WCHAR>(c.to));
    const std::u16string from(c.from);
    const uint32_t m = mountOf.at(from.substr(0, from.find(u'/', 1)));
    if (*c.forwarded) {
      ASSERT_LT(checked[m], seen[m].size()) << c.forwarded;
      EXPECT_EQ(seen[m][checked[m]++], c.forwarded);
    }
  }
  for (uint32_t m = 0; m < checked.size(); ++m)
    EXPECT_EQ(checked[m], seen[m].size()) << "mount " << m << ": " << Join(seen[m]);
}

}  // namespace

TEST(KroRootRename, RefusedForwardedOrLeftToTheEmulator) {
  struct Case {
    const char16_t* from;
    const char16_t* to;
    uint32_t flags;
    int64_t status;
    const char* forwarded;  // what the provider of the old path's mount saw; "" for nothing
  };
  const Case cases[] = {
      {u"/a/x", u"/a/d/y", 1, 0, "Rename /x /d/y flags=0x1 type=0"},
      // Across mounts an emulator takes over: it asks the old path's provider
      // for the native path, which the test provider answers with a bare Ok
      // that the emulator refuses.
      {u"/a/x", u"/b/y", 0, 4, "NativePath /x internal"},
      {u"/a", u"/a/y", 0, 3, ""},         // a mount root is never renamed
      {u"/a/x", u"/a/", 0, 3, ""},        // nor replaced
      {u"/ro/x", u"/ro/y", 0, 3, ""},
      {u"/mv/d/x", u"/mv/d/y", 0, 0, "Rename /d/x /d/y flags=0x0 type=0"},
      {u"/mv/d/x", u"/mv/e/y", 0, 3, ""}, // another directory
      {u"/mv/Dir/x", u"/mv/dir/y", 0, 3, ""},
      {u"/flt/x.exe", u"/flt/tmp1", 0, 3, ""},
      {u"/flt/x.exe", u"/flt/y", 0, 0, "Rename /x.exe /y flags=0x0 type=2"},
      {u"/flt/tmp1", u"/flt/y", 0, 0, "Rename /tmp1 /y flags=0x0 type=1"},
      {u"/nw/x", u"/nw/free", 1, 0, "Rename /x /free flags=0x0 type=0"},
      {u"/nw/x", u"/nw/taken", 1, 3, "Rename /x /taken flags=0x0 type=0"},
      {u"/em/x", u"/em/y", 0, 0, "Rename /x /y flags=0x0 type=0"},  // asked before any emulation
  };
  Bench bench;
  std::vector<std::string> seen[7];
  std::vector<int64_t> statuses;
  bench.Run(
      Settings({Mount(u"StrellKroWin", u"/a", {{u"MountMode", kAll}}),
                Mount(u"StrellKroWin", u"/b", {{u"MountMode", kAll}}),
                Mount(u"StrellKroWin", u"/ro", {{u"MountMode", u"List,ReadExist"}}),
                Mount(u"StrellKroWin", u"/mv", {{u"MountMode", u"List,MoveExistWithinDirectory"}}),
                Mount(u"StrellKroWin", u"/flt",
                      {{u"MountMode", kAll}, {u"FileBlacklist", u"*.exe"}, {u"DirBlacklist", u"tmp*"}}),
                Mount(u"StrellKroWin", u"/nw", {{u"MountMode", u"ReadWriteDeleteNew,MoveExist"}}),
                Mount(u"StrellKroSftp", u"/em", {{u"MountMode", kAll}})}),
      [&](FrontEnd& fe) {
        for (uint32_t m = 0; m < 7; ++m) Record(bench.State(m), seen[m]);
        // The provider of /nw holds one name already.
        bench.State(5).script = [&](TestProvider& tp, const QtKroRequest& r) {
          seen[5].push_back(Describe(r));
          const QtKroRename* rn = KroCast<QtKroRename>(r);
          if (!rn || N(rn->m_newPath->AsSeq()) != "/taken") return false;
          tp.Answer(r, static_cast<uint32_t>(KroStatusCode::FileAlreadyExists));
          return true;
        };
        uint32_t id = 0;
        for (const Case& c : cases) {
          fe.Send({Rename(fe, ++id, c.from, c.to, c.flags)});
          statuses.push_back(fe.Status(id));
        }
        fe.SendKroEof();
      });
  const std::map<std::u16string, uint32_t> mountOf = {{u"/a", 0}, {u"/b", 1}, {u"/ro", 2}, {u"/mv", 3},
                                                      {u"/flt", 4}, {u"/nw", 5}, {u"/em", 6}};
  ExpectForwarded(cases, statuses, seen, mountOf, std::vector<size_t>(7, 0));

  EXPECT_EQ(Messages(bench.seen, 32200),
            "Querying native path for the old path failed with Ok. | "
            "Mount points cannot be renamed or replaced. | Mount points cannot be renamed or replaced. | "
            "The handler lacks delete existing and read/write/delete new permissions. | "
            "The handler lacks read existing, delete existing, and read/write/delete new permissions. | "
            "The handler lacks read existing, delete existing, and read/write/delete new permissions. | "
            "The specified old and/or new files/directories are blocked on this handler. | "
            "The handler lacks write existing or delete existing permission.");
  // The prepared record of the narrowed overwrite still shows the flag the
  // client sent.
  const std::vector<std::string> failures = bench.seen.LogBodies(32200);
  EXPECT_EQ(failures.back().substr(0, failures.back().find("; [handler]")),
            "[parameters]; oldPath=/nw/x; newPath=/nw/taken; renFlags=Overwrite; statusCode=PermissionDenied");
  EXPECT_EQ(bench.seen.LogBodies(10200).size(), 0u);
}

TEST(KroRootRename, TypeMismatchBecomesTheBlockedRefusal) {
  Bench bench;
  bench.Run(Settings({Mount(u"StrellKroWin", u"/", {{u"MountMode", kAll}, {u"FileWhitelist", u"*.txt"}})}),
            [&](FrontEnd& fe) {
              bench.State(0).script = [](TestProvider& tp, const QtKroRequest& r) {
                tp.Answer(r, static_cast<uint32_t>(KroStatusCode::ReqPathTypeMismatch));
                return true;
              };
              fe.Send({Rename(fe, 1, u"/a.bin", u"/b.txt")});
              EXPECT_EQ(fe.Status(1), 3);
              fe.SendKroEof();
            });
  EXPECT_EQ(Messages(bench.seen, 32200), "The specified old file is blocked on this handler.");
}

TEST(KroRootRename, NewFileEntryFollowsOnlyANewFile) {
  // ReadWriteDeleteNew without WriteExist: SetStat works only on what was
  // created through the root.
  Bench bench;
  std::vector<int64_t> st;
  bench.Run(Settings({Mount(u"StrellKroWin", u"/lm", {{u"MountMode", u"ReadWriteDeleteNew,ReadExist,DeleteExist,CreateDir"}}),
                      Mount(u"StrellKroWin", u"/up", {{u"MountMode", u"ReadWriteDeleteNew,CreateDir"}})}),
            [&](FrontEnd& fe) {
              uint32_t id = 0;
              auto send = [&](RefPtr<QtKroRequest> r) {
                fe.Send({r});
                st.push_back(fe.Status(r->m_id));
              };
              send(fe.Request(++id, KroRequestType::MkDir, new QtKroMkDir(Str(u"/lm/d"), new QtKroAttrs)));
              send(Rename(fe, ++id, u"/lm/d", u"/lm/d2"));
              send(SetStat(fe, ++id, u"/lm/d2"));        // carried over
              send(SetStat(fe, ++id, u"/lm/d"));         // the old name left the table
              send(Rename(fe, ++id, u"/lm/old", u"/lm/n"));
              send(SetStat(fe, ++id, u"/lm/n"));         // an old object stays old
              send(fe.Request(++id, KroRequestType::MkDir, new QtKroMkDir(Str(u"/lm/t"), new QtKroAttrs)));
              send(Rename(fe, ++id, u"/lm/old2", u"/lm/t", 1));
              send(SetStat(fe, ++id, u"/lm/t"));         // replaced by an old object
              send(fe.Request(++id, KroRequestType::MkDir, new QtKroMkDir(Str(u"/up/d"), new QtKroAttrs)));
              send(Rename(fe, ++id, u"/up/d", u"/up/e"));  // a new file needs no existing rights
              send(Rename(fe, ++id, u"/up/old", u"/up/f"));
              fe.SendKroEof();
            });
  EXPECT_EQ(st, (std::vector<int64_t>{0, 0, 0, 3, 0, 3, 0, 0, 3, 0, 0, 3}));
}

TEST(KroRootLink, RefusedOrForwardedWithMountPaths) {
  struct Case {
    const char16_t* link;
    const char16_t* target;
    bool symlink;
    int64_t status;
  };
  const Case cases[] = {
      {u"/l/dir/link", u"data/f.txt", true, 0},  // relative to the link's directory
      {u"/l/h", u"/l/f", false, 0},
      {u"/l/dir/h2", u"l/f", false, 0},          // a hard link's relative target: from the start folder
      {u"/l/x", u"/sl/f", true, 4},               // across mounts
      {u"/nl/x", u"/nl/f", true, 3},              // no CreateLink
      {u"/sl/s", u"/sl/f", true, 0},              // a symbolic link needs read access
      {u"/sl/h", u"/sl/f", false, 3},             // a hard link write access too
      {u"/rl/s", u"/rl/f", true, 3},              // no read access to an old target
      {u"/rl/s", u"/rl/new", true, 0},            // a new target needs none
      {u"/rl/s", u"/rl/new", false, 0},
      {u"/l/r", u"/l", true, 3},                  // a mount root is never linked
      {u"/l", u"/l/f", true, 3},
  };
  Bench bench;
  std::vector<std::string> seen;
  std::vector<int64_t> statuses;
  bench.Run(Settings({Mount(u"StrellKroWin", u"/l", {{u"MountMode", kAll}}),
                      Mount(u"StrellKroWin", u"/sl", {{u"MountMode", u"CreateLink,ReadExist"}}),
                      Mount(u"StrellKroWin", u"/nl", {{u"MountMode", u"List,ReadExist,WriteExist,DeleteExist"}}),
                      Mount(u"StrellKroWin", u"/rl", {{u"MountMode", u"CreateLink,ReadWriteDeleteNew,CreateDir"}})}),
            [&](FrontEnd& fe) {
              Record(bench.State(0), seen);
              fe.Send({fe.Request(100, KroRequestType::MkDir, new QtKroMkDir(Str(u"/rl/new"), new QtKroAttrs))});
              ASSERT_EQ(fe.Status(100), 0);
              uint32_t id = 0;
              for (const Case& c : cases) {
                fe.Send({Link(fe, ++id, c.link, c.target, c.symlink)});
                statuses.push_back(fe.Status(id));
              }
              // The link itself is no new file: removing it needs DeleteExist.
              fe.Send({fe.Request(200, KroRequestType::Remove, new QtKroRemove(Str(u"/rl/s")))});
              EXPECT_EQ(fe.Status(200), 3);
              fe.SendKroEof();
            });
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(statuses[i], cases[i].status) << N(SeqPtr<WCHAR>(cases[i].link)) << " -> " << N(SeqPtr<WCHAR>(cases[i].target));
  // The local provider gets a relative target of a symbolic link as the
  // client wrote it (it keeps the text); a hard link's target resolved, a
  // relative one as any request path is, not from the link's folder.
  EXPECT_EQ(Join(seen),
            "Link /dir/link data/f.txt symbolic type=0 | Link /h /f hard type=0 | Link /dir/h2 /f hard type=0");
  EXPECT_EQ(Messages(bench.seen, 34200),
            "Link across handlers is not supported. | "
            "The handler lacks create link permission. | The handler lacks write existing permission. | "
            "The handler lacks read existing permission. | Mount points cannot be linked. | "
            "Mount points cannot be linked.");
  const QtKroResponse* across = bench.seen.WaitFor(4);
  ASSERT_TRUE(across);
  const QtKroStatus* s = across->m_content.DynCast<QtKroStatus>();
  ASSERT_TRUE(s && s->m_errorMessage);
  EXPECT_EQ(N(s->m_errorMessage->AsSeq()), "Creating link is not supported for the provided paths.");
}

TEST(KroRootFileCopy, RefusedForwardedOrLeftToTheEmulator) {
  struct Case {
    const char16_t* from;
    const char16_t* to;
    bool overwrite;
    int64_t status;
    const char* forwarded;  // what the provider of the source's mount saw; "" for nothing
  };
  const Case cases[] = {
      {u"/c/x", u"/c/d/y", true, 0, "FileCopy /x /d/y overwrite=1"},
      // Across mounts, and on a local mount, which always copies through the
      // root, an emulator takes over (and refuses the test provider's bare
      // Ok to its NativePath).
      {u"/c/x", u"/e/y", false, 4, "NativePath /x internal"},
      {u"/w/x", u"/w/y", false, 4, "NativePath /x internal"},
      {u"/nr/x", u"/nr/y", false, 3, ""},
      {u"/c/x", u"/ro/y", false, 3, ""},
      {u"/nr/x", u"/ro/y", false, 3, ""},
      {u"/nr/n", u"/nr/m", false, 0, "FileCopy /n /m overwrite=0"},  // a new source needs no ReadExist
      {u"/nr/n", u"/nr/m", true, 0, "FileCopy /n /m overwrite=1"},   // a new target may be replaced
      {u"/nw/x", u"/nw/free", true, 0, "FileCopy /x /free overwrite=0"},
      {u"/nw/x", u"/nw/taken", true, 3, "FileCopy /x /taken overwrite=0"},
      {u"/flt/x.exe", u"/flt/y", false, 3, ""},
      {u"/flt/tmp1", u"/flt/tmp2", false, 0, "FileCopy /tmp1 /tmp2 overwrite=0"},  // directory lists play no part
  };
  Bench bench;
  constexpr uint32_t kMounts = 7;
  std::vector<std::string> seen[kMounts];
  std::vector<int64_t> statuses;
  bench.Run(Settings({Mount(u"StrellKroSftp", u"/c", {{u"MountMode", kAll}}),
                      Mount(u"StrellKroSftp", u"/e", {{u"MountMode", kAll}}),
                      Mount(u"StrellKroWin", u"/w", {{u"MountMode", kAll}}),
                      Mount(u"StrellKroSftp", u"/nr", {{u"MountMode", u"ReadWriteDeleteNew,CreateDir"}}),
                      Mount(u"StrellKroSftp", u"/nw", {{u"MountMode", u"ReadExist,ReadWriteDeleteNew"}}),
                      Mount(u"StrellKroSftp", u"/flt",
                            {{u"MountMode", kAll}, {u"FileBlacklist", u"*.exe"}, {u"DirBlacklist", u"tmp*"}}),
                      Mount(u"StrellKroSftp", u"/ro", {{u"MountMode", u"ReadExist"}})}),
            [&](FrontEnd& fe) {
              for (uint32_t m = 0; m < kMounts; ++m) Record(bench.State(m), seen[m]);
              bench.State(4).script = [&](TestProvider& tp, const QtKroRequest& r) {
                seen[4].push_back(Describe(r));
                const QtKroFileCopy* fc = KroCast<QtKroFileCopy>(r);
                if (!fc || N(fc->m_dstFileName->AsSeq()) != "/taken") return false;
                tp.Answer(r, static_cast<uint32_t>(KroStatusCode::FileAlreadyExists));
                return true;
              };
              fe.Send({fe.Request(100, KroRequestType::MkDir, new QtKroMkDir(Str(u"/nr/n"), new QtKroAttrs))});
              ASSERT_EQ(fe.Status(100), 0);
              uint32_t id = 0;
              for (const Case& c : cases) {
                fe.Send({fe.Request(++id, KroRequestType::FileCopy,
                                    new QtKroFileCopy(Str(c.from), Str(c.to), c.overwrite))});
                statuses.push_back(fe.Status(id));
              }
              fe.SendKroEof();
            });
  const std::map<std::u16string, uint32_t> mountOf = {{u"/c", 0},  {u"/e", 1},   {u"/w", 2}, {u"/nr", 3},
                                                      {u"/nw", 4}, {u"/flt", 5}, {u"/ro", 6}};
  std::vector<size_t> checked(kMounts, 0);
  checked[3] = 1;  // the MkDir
  ExpectForwarded(cases, statuses, seen, mountOf, checked);
  EXPECT_EQ(Messages(bench.seen, 41200),
            "Querying native path for the source file failed with Ok. | "
            "Querying native path for the source file failed with Ok. | "
            "The handler lacks read existing permission. | "
            "The second handler lacks read/write/delete new permission. | "
            "The first handler lacks read existing permission while the second handler lacks read/write/delete new "
            "permission. | "
            "The handler lacks write existing or delete existing permission. | "
            "The specified source file is blocked on this handler.");
  EXPECT_EQ(bench.seen.LogBodies(10200).size(), 0u);
}
