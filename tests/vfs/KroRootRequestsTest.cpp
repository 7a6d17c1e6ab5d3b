// The root's single-path and attribute requests with test providers behind
// a real root: what each mount's permissions and name lists refuse, with
// which record, and what the provider receives when the root forwards.
#include <gtest/gtest.h>

#include "fsproto/QtKroFSetStat.h"
#include "fsproto/QtKroFStat.h"
#include "fsproto/QtKroFStatvfs.h"
#include "fsproto/QtKroHomeDir.h"
#include "fsproto/QtKroReadLink.h"
#include "fsproto/QtKroRemove.h"
#include "fsproto/QtKroRmDir.h"
#include "fsproto/QtKroSpaceAvail.h"
#include "fsproto/QtKroStatvfs.h"
#include "tests/vfs/KroRootRecord.h"

using namespace kroroot;

namespace {

// With this mode no permission is missing, so a refusal on such a mount in the table below comes
// from a name list or from the rule about mount points.
constexpr const char16_t* kAll = u"List,ReadExist,WriteExist,DeleteExist,ReadWriteDeleteNew,CreateDir,CreateLink";

// The numeric value is printed in the failure text of the permission table, so "/cl/f (4)" is the
// Stat case and "(5)" would be StatNoFollow. Inserting a value in the middle renumbers those
// messages.
enum class Req { Remove, MkDir, RmDir, ReadLink, Stat, StatNoFollow, SetStat };

// Builds one client request with the given id. Each kind returns from inside the switch except
// SetStat, which breaks out because its attributes have to be filled in first.
RefPtr<QtKroRequest> Make(FrontEnd& fe, uint32_t id, Req kind, const char16_t* path) {
  switch (kind) {
    case Req::Remove: return fe.Request(id, KroRequestType::Remove, new QtKroRemove(Str(path)));
    case Req::MkDir: return fe.Request(id, KroRequestType::MkDir, new QtKroMkDir(Str(path), new QtKroAttrs));
    case Req::RmDir: return fe.Request(id, KroRequestType::RmDir, new QtKroRmDir(Str(path)));
    case Req::ReadLink: return fe.Request(id, KroRequestType::ReadLink, new QtKroReadLink(Str(path)));
    // The flags 0x85 are a marker the tests follow: the provider sees flags=0x85 when the root
    // passes the client's wish on, and flags=0x0 when the mount's permissions allow no more than a
    // bare Stat. The failure records print the same value as Size,Permissions,OwnerGroup.
    case Req::Stat: return fe.Request(id, KroRequestType::Stat, new QtKroStat(Str(path), 0x85, true));
    case Req::StatNoFollow: return fe.Request(id, KroRequestType::Stat, new QtKroStat(Str(path), 0x85, false));
    case Req::SetStat: break;
  }
  RefPtr<QtKroAttrs> attrs(new QtKroAttrs);
  // The single valid flag is what the 25200 record shows as attrs=Permissions. The path type Any
  // leaves the root free to narrow it: the provider then sees type=2 for a name blocked as a file
  // and type=1 for one blocked as a directory.
  attrs->m_validAttrFlags = KroAttrFlag::Permissions;
  return fe.Request(id, KroRequestType::SetStat, new QtKroSetStat(Str(path), attrs, KroReqPathType::Any));
}

// The mounts of the permission table, in this order.
RefPtr<QtNameValueTree> PermissionMounts() {
  // The position in this list is the index used by Case::mount and bench.State(m): "/" is 0, /ro
  // 1, /del 2, /flt 3, /data 4, /ls 5, /wr 6 and /cl 7. Add new mounts at the end, or the table's
  // indices shift.
  return Settings({Mount(u"StrellKroWin", u"/", {{u"MountMode", kAll}}),
                   Mount(u"StrellKroWin", u"/ro", {{u"MountMode", u"List,ReadExist"}}),
                   Mount(u"StrellKroWin", u"/del", {{u"MountMode", u"DeleteExist"}}),
                   Mount(u"StrellKroWin", u"/flt",
                         {{u"MountMode", kAll}, {u"FileBlacklist", u"*.exe"}, {u"DirBlacklist", u"tmp*"}}),
                   Mount(u"StrellKroWin", u"/data", {{u"MountMode", kAll}}),
                   Mount(u"StrellKroWin", u"/ls", {{u"MountMode", u"List"}}),
                   Mount(u"StrellKroWin", u"/wr", {{u"MountMode", u"WriteExist"}}),
                   Mount(u"StrellKroWin", u"/cl", {{u"MountMode", u"CreateDir,CreateLink,DeleteExist"}})});
}
// Must equal the number of mounts above, as it sizes the recording arrays and bounds the loops.
// With a smaller value a request reaching the last mount would go unnoticed.
constexpr uint32_t kPermissionMounts = 8;

}  // namespace

// The table also fixes the order of checks. RmDir of /ro reports the missing delete permission
// although it is a mount point too, so the permission is tested first; /data has that permission
// and gets the mount point message. Remove looks at the file list and MkDir and RmDir at the
// directory list, which is why /flt/tmpfile may be removed and /flt/a.exe created as a directory.
// SetStat cannot know the type: a name on both lists, tmp.exe, is refused, and one on a single
// list is forwarded with a type.
TEST(KroRootRequests, PermissionsNameListsAndMountRoots) {
  struct Case {
    Req kind;
    const char16_t* path;
    // 0 is success and 3 is the refusal that the records call PermissionDenied.
    int64_t status;       // what the client gets
    int mount;            // whose provider sees the request, -1 none
    // The path is the one inside the mount: /DEL/x/y arrives at /del as /x/y, since mount paths
    // match without regard to case.
    const char* seen;     // what it sees
    const char* result;   // the failure record's message, "" for none
    // True for refusals by permission or name list. The mount point refusals carry no [handler]
    // group, so this is false for them as well as for requests that succeed.
    bool handlerGroup;    // the failure record names the mount
  } cases[] = {
      {Req::Remove, u"/ro/f", 3, -1, "", "The handler lacks delete existing permission.", true},
      {Req::Remove, u"/DEL/x/y", 0, 2, "Remove /x/y", "", false},
      {Req::Remove, u"/flt/A.EXE", 3, -1, "", "The specified file is blocked on this handler.", true},
      {Req::Remove, u"/flt/tmpfile", 0, 3, "Remove /tmpfile", "", false},
      {Req::MkDir, u"/flt/tmp1", 3, -1, "", "The specified directory is blocked on this handler.", true},
      {Req::RmDir, u"/flt/Tmp1", 3, -1, "", "The specified directory is blocked on this handler.", true},
      {Req::MkDir, u"/flt/a.exe", 0, 3, "MkDir /a.exe", "", false},
      {Req::MkDir, u"/ro/x", 3, -1, "", "The handler lacks create directory permission.", true},
      {Req::RmDir, u"/data", 3, -1, "", "Mount points cannot be removed.", false},
      {Req::RmDir, u"/ro", 3, -1, "", "The handler lacks delete existing permission.", true},
      {Req::Remove, u"/Data/", 3, -1, "", "Mount points cannot be removed.", false},
      {Req::Remove, u"/", 3, -1, "", "Mount points cannot be removed.", false},
      {Req::ReadLink, u"/flt/a.exe", 0, 3, "ReadLink /a.exe", "", false},
      {Req::ReadLink, u"/del/l", 3, -1, "", "The handler lacks read existing permission.", true},
      {Req::Stat, u"/ls/f", 0, 5, "Stat /f flags=0x0 follow=1", "", false},
      {Req::Stat, u"/ro/f", 0, 1, "Stat /f flags=0x85 follow=1", "", false},
      {Req::StatNoFollow, u"/wr/f", 0, 6, "Stat /f flags=0x0 follow=0", "", false},
      {Req::Stat, u"/cl/f", 3, -1, "",
       "The handler lacks list, read or write existing, or read/write/delete new permission.", true},
      {Req::SetStat, u"/ro/f", 3, -1, "", "The handler lacks write existing permission.", true},
      {Req::SetStat, u"/wr/f", 0, 6, "SetStat /f type=0", "", false},
      {Req::SetStat, u"/WR", 3, -1, "", "Mount points cannot be changed.", false},
      {Req::SetStat, u"/flt/tmp.exe", 3, -1, "", "The specified file/directory is blocked on this handler.", true},
      {Req::SetStat, u"/flt/x.exe", 0, 3, "SetStat /x.exe type=2", "", false},
      {Req::SetStat, u"/flt/tmpd", 0, 3, "SetStat /tmpd type=1", "", false},
  };
  for (const Case& c : cases) {
    // A fresh bench for each case keeps the logs and the recorded requests apart, so the last
    // failure record found below belongs to this case.
    Bench bench;
    std::vector<std::string> seen[kPermissionMounts];
    // No case expects -1, so a run that never reaches the status line fails the comparison.
    int64_t status = -1;
    bench.Run(PermissionMounts(), [&](FrontEnd& fe) {
      // The recorders are attached before the request goes out, otherwise a forwarded request
      // could be missed.
      for (uint32_t m = 0; m < kPermissionMounts; ++m) Record(bench.State(m), seen[m]);
      fe.Send({Make(fe, 1, c.kind, c.path)});
      status = fe.Status(1);
      fe.SendKroEof();
    });
    const std::string what = N(c.path) + " (" + std::to_string(static_cast<int>(c.kind)) + ")";
    EXPECT_EQ(status, c.status) << what;
    // Every mount is compared, not just the expected one, so a request sent to the wrong provider,
    // or sent despite a refusal, fails here.
    for (uint32_t m = 0; m < kPermissionMounts; ++m)
      EXPECT_EQ(Join(seen[m]), static_cast<int>(m) == c.mount ? c.seen : "") << what << " mount " << m;
    if (c.result[0]) {
      RefPtr<QtKroLog> last;
      // The failure records of the different request types share the last three digits: 24200 for
      // Stat and 25200 for SetStat both leave 200 modulo 1000. This lets one loop serve all kinds;
      // if several match, the last one wins.
      for (const RefPtr<QtKroLog>& l : bench.seen.logs)
        if (static_cast<uint32_t>(l->m_code) % 1000 == 200) last = l;
      ASSERT_TRUE(last) << what;
      const std::string failure = vfstest::RenderEncoded(last->m_data->GetData(), true);
      // Comparing from "message=" on ties the text to the message field, while the path and the
      // other fields of the record stay out of this check.
      EXPECT_NE(failure.find(std::string("message=") + c.result), std::string::npos) << what << ": " << failure;
      EXPECT_EQ(failure.find("[handler]") != std::string::npos, c.handlerGroup) << what << ": " << failure;
    }
  }
}

// Pins the whole text of the record for both forms of Stat. The NoFollow request adds how=NoFollow
// after the path, and the following one has no such field; everything else differs by path alone.
TEST(KroRootRequests, StatFailureRecords) {
  Bench bench;
  bench.Run(Settings({Mount(u"StrellKroWin", u"/cl", {{u"MountMode", u"CreateDir"}}), Mount(u"StrellKroNull", u"/n")}),
            [&](FrontEnd& fe) {
              fe.Send({Make(fe, 1, Req::StatNoFollow, u"/cl/x"), Make(fe, 2, Req::Stat, u"/cl/y")});
              fe.WaitResponse(2);
              fe.SendKroEof();
            });
  EXPECT_EQ(Join(bench.seen.LogBodies(24200)),
            "[parameters]; path=/cl/x; how=NoFollow; attrs=Size,Permissions,OwnerGroup; statusCode=PermissionDenied; "
            "[handler]; moduleName=StrellKroTest; mountPath=/cl; [result]; type=Exception; message=The handler lacks "
            "list, read or write existing, or read/write/delete new permission. | "
            "[parameters]; path=/cl/y; attrs=Size,Permissions,OwnerGroup; statusCode=PermissionDenied; "
            "[handler]; moduleName=StrellKroTest; mountPath=/cl; [result]; type=Exception; message=The handler lacks "
            "list, read or write existing, or read/write/delete new permission.");
}

TEST(KroRootRequests, SetStatTypeMismatchOnABlockedNameIsRefused) {
  // "x.exe" is blocked as a file: the provider is asked to change it only
  // when it is a directory, and its mismatch reaches the client as a
  // refusal with the prepared record.
  Bench bench;
  std::vector<std::string> seen;
  bench.Run(Settings({Mount(u"StrellKroWin", u"/", {{u"MountMode", kAll}, {u"FileBlacklist", u"*.exe"}})}),
            [&](FrontEnd& fe) {
              // The callback returns true when it has answered the request itself and false for
              // anything that is not a SetStat. Recording does not depend on it: both requests
              // show up in seen.
              Record(bench.State(0), seen, [](TestProvider& tp, const QtKroRequest& r) {
                const QtKroSetStat* s = KroCast<QtKroSetStat>(r);
                if (!s) return false;
                const bool isDir = N(s->m_path->AsSeq()) == "/dir.exe";
                // Plays a provider that finds a directory at /dir.exe and a file at /file.exe. The
                // root asked for a directory (type=2), so the file gets the mismatch status, which
                // the client must see as 3 and not as the provider's own code.
                tp.Answer(r, isDir ? 0u : static_cast<uint32_t>(KroStatusCode::ReqPathTypeMismatch));
                return true;
              });
              fe.Send({Make(fe, 1, Req::SetStat, u"/file.exe"), Make(fe, 2, Req::SetStat, u"/dir.exe")});
              EXPECT_EQ(fe.Status(1), 3);
              EXPECT_EQ(fe.Status(2), 0);
              fe.SendKroEof();
            });
  EXPECT_EQ(Join(seen), "SetStat /file.exe type=2 | SetStat /dir.exe type=2");
  // One record for two requests: the accepted change of /dir.exe must not leave the refusal that
  // was prepared for it.
  EXPECT_EQ(Join(bench.seen.LogBodies(25200)),
            "[parameters]; path=/file.exe; attrs=Permissions; statusCode=PermissionDenied; [handler]; "
            "moduleName=StrellKroTest; mountPath=/; [result]; type=Exception; "
            "message=The specified file is blocked on this handler.");
}

TEST(KroRootRequests, NewDirectoriesOfALimitedMount) {
  // ReadWriteDeleteNew without DeleteExist: what was created through the
  // root may be removed again until its entry expires; what existed before
  // may not.
  Bench bench;
  std::vector<std::string> seen;
  std::vector<int64_t> st;
  bench.Run(Settings({Mount(u"StrellKroWin", u"/up", {{u"MountMode", u"ReadWriteDeleteNew,CreateDir,List"}}),
                      Mount(u"StrellKroWin", u"/nc", {{u"MountMode", u"ReadWriteDeleteNew"}})}),
            [&](FrontEnd& fe) {
              Record(bench.State(0), seen);
              // Put straight into the provider's state, so the root never saw this directory being
              // created. That is what makes it an existing one for the removal below.
              bench.State(0).dirs.insert(u"/old");
              // Reads each status before the next request is sent. The steps build on each other:
              // the removal of /up/d is allowed because its MkDir has already succeeded.
              auto send = [&](uint32_t id, Req kind, const char16_t* path) {
                fe.Send({Make(fe, id, kind, path)});
                st.push_back(fe.Status(id));
              };
              send(1, Req::MkDir, u"/up/d");
              send(2, Req::Stat, u"/up/d");   // a new file keeps the client's flags
              send(3, Req::Stat, u"/up/old"); // any other path is asked with none
              send(4, Req::Stat, u"/UP/D");   // the table compares exactly below the mount
              send(5, Req::RmDir, u"/up/d");
              send(6, Req::RmDir, u"/up/old");
              send(7, Req::MkDir, u"/up/e");
              // The bench clock is moved by hand, so the entry for /up/e runs out without any
              // waiting. /up/d was removed with the clock untouched and passed.
              bench.clock += 60001;
              send(8, Req::RmDir, u"/up/e");  // expired
              send(9, Req::MkDir, u"/nc/x");  // the new-file rule never replaces CreateDir
              fe.SendKroEof();
            });
  // The three refusals are ids 6, 8 and 9: the old directory, the expired one, and the MkDir on a
  // mount without CreateDir. Ids and positions differ by one.
  EXPECT_EQ(st, (std::vector<int64_t>{0, 0, 0, 0, 0, 3, 0, 3, 3}));
  // Six entries for the six requests that succeeded; the refused ones must not reach the provider
  // at all.
  EXPECT_EQ(Join(seen),
            "MkDir /d | Stat /d flags=0x85 follow=1 | Stat /old flags=0x0 follow=1 | Stat /D flags=0x0 follow=1 | "
            "RmDir /d | MkDir /e");
  EXPECT_TRUE(bench.State(1).requests.empty());
}

TEST(KroRootRequests, FStatAndFSetStatByHandle) {
  Bench bench;
  std::vector<std::string> seen[2];
  std::vector<int64_t> st;
  bench.Run(Settings({Mount(u"StrellKroWin", u"/", {{u"MountMode", kAll}, {u"DirBlacklist", u"hidden"}}),
                      Mount(u"StrellKroWin", u"/ls", {{u"MountMode", u"List"}})}),
            [&](FrontEnd& fe) {
              Record(bench.State(0), seen[0]);
              Record(bench.State(1), seen[1]);
              bench.State(0).dirs.insert(u"/hidden");
              bench.State(0).dirs.insert(u"/ok");
              uint32_t id = 0;
              // The id counter is captured by reference and shared with the two lambdas below, so
              // every request of the session gets its own id, which is then used to fetch the
              // matching answer.
              auto open = [&](const char16_t* path) {
                fe.Send({fe.Request(++id, KroRequestType::OpenDir, new QtKroOpenDir(Str(path)))});
                return fe.HandleOf(id);
              };
              RefPtrConst<QtBytes> hidden = open(u"/hidden"), ok = open(u"/ok"), root = open(u"/"),
                                   ls = open(u"/ls");
              // A failed ASSERT leaves this lambda only, not the test, so the comparisons after
              // Run would still execute and report too.
              ASSERT_TRUE(hidden && ok && root && ls);
              auto fsetstat = [&](const RefPtrConst<QtBytes>& h) {
                fe.Send({fe.Request(++id, KroRequestType::FSetStat, new QtKroFSetStat(h, new QtKroAttrs))});
                st.push_back(fe.Status(id));
              };
              auto fstat = [&](const RefPtrConst<QtBytes>& h) {
                fe.Send({fe.Request(++id, KroRequestType::FStat, new QtKroFStat(h, 0x85))});
                st.push_back(fe.Status(id));
              };
              // Opening the blocked directory worked, so the root has to remember the name behind
              // a handle and apply the directory list again when attributes are changed through
              // it.
              fsetstat(hidden);  // opened although its name is blocked
              fsetstat(root);    // the root of the mount "/"
              fsetstat(ok);
              fstat(ls);         // no ReadExist
              fstat(ok);
              // A two-byte handle that no open returned, followed below by an empty one. Both must
              // give status 9, which keeps a bad handle distinct from a refusal (3).
              RefPtr<QtBytes> unknown(new QtBytes);
              unknown->GetWritable().push_back(0);
              unknown->GetWritable().push_back(0x7F);
              fstat(unknown);
              fsetstat(RefPtr<QtBytes>(new QtBytes));
              fe.SendKroEof();
            });
  // The provider answers its FStat and FSetStat with status 0.
  EXPECT_EQ(st, (std::vector<int64_t>{3, 3, 0, 3, 0, 9, 9}));
  // Only the handle of /ok gets through, for one FSetStat and one FStat. The refused changes
  // through the handles of /hidden and "/" leave no trace after their OpenDir.
  EXPECT_EQ(Join(seen[0]), "OpenDir /hidden | OpenDir /ok | OpenDir / | FSetStat h02 | FStat h02");
  EXPECT_EQ(Join(seen[1]), "OpenDir /");
  std::vector<std::string> setLogs = bench.seen.LogBodies(25200);
  // Guards the two index accesses below. The records come in the order of the requests: first the
  // blocked name, then the mount root.
  ASSERT_GE(setLogs.size(), 2u);
  EXPECT_NE(setLogs[0].find("message=The specified directory is blocked on this handler."), std::string::npos);
  EXPECT_NE(setLogs[1].find("message=Mount points cannot be changed."), std::string::npos);
  // A request by handle is logged with how=ByHandle and without a path; the mount is still named.
  EXPECT_EQ(bench.seen.LogBodies(24200).front(),
            "[parameters]; how=ByHandle; statusCode=PermissionDenied; [handler]; moduleName=StrellKroTest; "
            "mountPath=/ls; [result]; type=Exception; message=The handler lacks read existing permission.");
}

TEST(KroRootRequests, RealPathNormalisation) {
  // Relative paths start at the home directory, so "a/./b/../c" gives /home/u/a/c, and ".." stops
  // at the root. A component "..." is dropped, while "..y" and ".y" are ordinary names.
  // Backslashes count as separators and "C:\" becomes /C, but a bare "c:" is a relative name. The
  // part that names a mount is answered in the mount's spelling, so /DATA/f becomes /data/f.
  struct Case {
    const char16_t* original;
    // Applied one after the other to the original path; an absolute one starts over, so /a with
    // "/x" and "y" gives /x/y. The last case goes from /data to "/", stays there on the second
    // "..", then enters /data again and ends at /data/z. The mount is therefore chosen from the
    // final path, not from the original.
    std::vector<const char16_t*> compose;
    const char* answered;  // the name the client receives
    int mount;             // the mount asked
  } cases[] = {
      {u"a/./b/../c", {}, "/home/u/a/c", 0},
      {u"", {}, "/home/u", 0},
      {u"/..", {}, "/", 0},
      {u"/../..", {}, "/", 0},
      {u"//x///y/", {}, "/x/y", 0},
      {u"/x/...", {}, "/x", 0},
      {u"/x/..y", {}, "/x/..y", 0},
      {u"/x/.y", {}, "/x/.y", 0},
      {u"C:\\Temp\\f", {}, "/C/Temp/f", 0},
      {u"c:", {}, "/home/u/c:", 0},
      {u"/DATA/f", {}, "/data/f", 1},
      {u"\\data\\..\\data\\g\\", {}, "/data/g", 1},
      {u"/a", {u"b", u"c"}, "/a/b/c", 0},
      {u"/a", {u"/x", u"y"}, "/x/y", 0},
      {u"", {u"b"}, "/home/u/b", 0},
      {u"/data", {u"..", u"..", u"data", u"z"}, "/data/z", 1},
  };
  for (const Case& c : cases) {
    Bench bench;
    std::vector<std::string> seen[2];
    std::string answered;
    bench.State(0).dirs.insert(u"/home/u");  // the home check finds it
    bench.Run(Settings({Mount(u"StrellKroWin", u"/", {{u"MountMode", u"List"}}),
                        Mount(u"StrellKroSftp", u"/data", {{u"MountMode", u"ReadExist"}})},
                       {{u"HomePath", u"/home/u/"}}),
              [&](FrontEnd& fe) {
                Record(bench.State(0), seen[0], EchoRealPath());
                Record(bench.State(1), seen[1], EchoRealPath());
                RefPtr<QtVectS<QtStr>> compose;
                // Cases without compose paths send a null list rather than an empty one.
                if (!c.compose.empty()) {
                  compose = RefPtr<QtVectS<QtStr>>(new QtVectS<QtStr>);
                  for (const char16_t* s : c.compose) compose->Add(Str(s));
                }
                fe.Send({fe.Request(1, KroRequestType::RealPath,
                                    new QtKroRealPath(Str(c.original), KroControlByte::NoCheck, compose))});
                RefPtr<QtKroResponse> r = fe.WaitResponse(1);
                // Any answer other than a name, including none at all, turns into "<no name>",
                // which no case expects.
                const QtKroName* name = r ? r->m_content.DynCast<QtKroName>() : nullptr;
                answered = name ? N(name->m_fileName->AsSeq()) : "<no name>";
                fe.SendKroEof();
              });
    EXPECT_EQ(answered, c.answered) << N(c.original);
    // Only the serving mount is asked, with the path inside it and no
    // compose paths.
    for (int m = 0; m < 2; ++m) {
      // Other requests, such as those of the home check, may be recorded as well, so only the
      // RealPath entries are counted.
      std::vector<std::string> asked;
      for (const std::string& d : seen[m])
        if (d.rfind("RealPath", 0) == 0) asked.push_back(d);
      EXPECT_EQ(asked.size(), m == c.mount ? 1u : 0u) << N(c.original) << " mount " << m;
      for (const std::string& d : asked) EXPECT_EQ(d.find("compose"), std::string::npos) << d;
    }
  }
}

// The control byte decides the outcome: NoCheck and StatIf return the normalised name with empty
// attributes, whereas StatAlways demands attributes nobody can supply and ends in status 10. /CD/z
// shows that the mount's spelling is used even when its provider is not asked.
TEST(KroRootRequests, RealPathAnsweredByTheRoot) {
  // With only Null mounts there is no virtual root and no mount serves
  // "/x"; the mount /cd lacks every permission a real path needs.
  struct Case {
    const char16_t* path;
    KroControlByte control;
    const char* answer;  // "name <path>" or "status N"
    bool onlyNull;
  } cases[] = {
      {u"/x/../y", KroControlByte::NoCheck, "name /y", true},
      {u"/x", KroControlByte::StatIf, "name /x", true},
      {u"/x", KroControlByte::StatAlways, "status 10", true},
      {u"/CD/z", KroControlByte::StatIf, "name /cd/z", false},
      {u"/cd/z", KroControlByte::StatAlways, "status 10", false},
  };
  for (const Case& c : cases) {
    Bench bench;
    // Stays empty if the answer is neither a name nor a status, and then matches no case.
    std::string answer;
    bench.Run(c.onlyNull ? Settings({Mount(u"StrellKroNull", u"/n")})
                         : Settings({Mount(u"StrellKroNull", u"/n"), Mount(u"StrellKroWin", u"/cd", {{u"MountMode", u"CreateDir"}})}),
              [&](FrontEnd& fe) {
                fe.Send({fe.Request(1, KroRequestType::RealPath, new QtKroRealPath(Str(c.path), c.control, nullptr))});
                RefPtr<QtKroResponse> r = fe.WaitResponse(1);
                if (const QtKroName* n = r ? r->m_content.DynCast<QtKroName>() : nullptr) {
                  answer = "name " + N(n->m_fileName->AsSeq());
                  // Empty attributes: nothing valid, type Unknown.
                  EXPECT_EQ(n->m_attrs->m_validAttrFlags, 0u);
                  EXPECT_EQ(n->m_attrs->m_type, KroType::Unknown);
                } else if (const QtKroStatus* s = r ? r->m_content.DynCast<QtKroStatus>() : nullptr) {
                  answer = "status " + std::to_string(static_cast<uint32_t>(s->m_statusCode));
                }
                fe.SendKroEof();
              });
    EXPECT_EQ(answer, c.answer) << N(c.path);
    // The answers must come from the root alone: no provider may have received a request of any
    // kind.
    for (auto& [idx, state] : bench.states) EXPECT_TRUE(state.requests.empty()) << N(c.path) << " mount " << idx;
  }
}

TEST(KroRootRequests, RealPathCarriesNoMoreAttributesThanStat) {
  // A provider that tells owner, ACL and permissions on RealPath: on a mount
  // without ReadExist the client gets only what a Stat without flags gives.
  RefPtr<QtKroAttrs> rich(new QtKroAttrs);
  // Mixes flags that survive the cut with ones that must not. The provider sends the same set on
  // both mounts, so any difference in what the client gets is the root's doing.
  rich->m_validAttrFlags = KroAttrFlag::Size | KroAttrFlag::Permissions | KroAttrFlag::UidGid | KroAttrFlag::Acl |
                           KroAttrFlag::OwnerGroup | KroAttrFlag::ModifyTime | KroAttrFlag::MimeType;
  rich->m_type = KroType::Regular;
  rich->m_size = 42;
  rich->m_owner = Str(u"alice");
  rich->m_permissions = 0644;
  rich->m_modifyTime = 7;
  std::vector<uint32_t> flags;
  std::vector<std::string> owners;
  Bench bench;
  bench.Run(Settings({Mount(u"StrellKroSftp", u"/", {{u"MountMode", u"List"}}),
                      Mount(u"StrellKroSftp", u"/full", {{u"MountMode", u"List,ReadExist"}})}),
            [&](FrontEnd& fe) {
              std::vector<std::string> ignored;
              bench.State(0).script = EchoRealPath(rich);
              bench.State(1).script = EchoRealPath(rich);
              uint32_t id = 0;
              // The path is the outer loop, so the results are two entries for /f (List only)
              // followed by two for /full/f (with ReadExist).
              for (const char16_t* p : {u"/f", u"/full/f"})
                for (KroControlByte cb : {KroControlByte::StatIf, KroControlByte::StatAlways}) {
                  fe.Send({fe.Request(++id, KroRequestType::RealPath, new QtKroRealPath(Str(p), cb, nullptr))});
                  RefPtr<QtKroResponse> r = fe.WaitResponse(id);
                  const QtKroName* n = r ? r->m_content.DynCast<QtKroName>() : nullptr;
                  ASSERT_TRUE(n);
                  flags.push_back(n->m_attrs->m_validAttrFlags);
                  // The value is checked besides the flag, since clearing the OwnerGroup bit alone
                  // would still hand the owner's name to the client.
                  owners.push_back(n->m_attrs->m_owner ? N(n->m_attrs->m_owner->AsSeq()) : "");
                }
              fe.SendKroEof();
            });
  // What remains of the seven flags on the mount without ReadExist: size and modification time.
  // Permissions, ids, ACL, owner and MIME type are gone.
  const uint32_t cut = KroAttrFlag::Size | KroAttrFlag::ModifyTime;
  EXPECT_EQ(flags, (std::vector<uint32_t>{cut, cut, rich->m_validAttrFlags, rich->m_validAttrFlags}));
  EXPECT_EQ(owners, (std::vector<std::string>{"", "", "alice", "alice"}));
}

// The request names "someone", yet the answer is the configured HomePath: the user name does not
// enter into it. The type is Directory although no attribute is marked valid.
TEST(KroRootRequests, HomeDirIsAnsweredByTheRoot) {
  Bench bench;
  RefPtr<QtKroResponse> r;
  bench.State(0).dirs.insert(u"/nowhere/u");
  bench.Run(Settings({Mount(u"StrellKroWin", u"/", {{u"MountMode", u"List"}})}, {{u"HomePath", u"/nowhere/u"}}),
            [&](FrontEnd& fe) {
    fe.Send({fe.Request(1, KroRequestType::HomeDir, new QtKroHomeDir(Str(u"someone")))});
    r = fe.WaitResponse(1);
    fe.SendKroEof();
  });
  const QtKroName* n = r ? r->m_content.DynCast<QtKroName>() : nullptr;
  ASSERT_TRUE(n);
  EXPECT_EQ(N(n->m_fileName->AsSeq()), "/nowhere/u");
  EXPECT_EQ(n->m_attrs->m_type, KroType::Directory);
  EXPECT_EQ(n->m_attrs->m_validAttrFlags, 0u);
  EXPECT_EQ(Join(bench.seen.LogBodies(40000)), "[parameters]; homePath=/nowhere/u");
}

TEST(KroRootRequests, SpaceQueriesGoToTheNearestRealMount) {
  // "/" is virtual; below it /a/b (Windows) and /a/b/c (remote SFTP); /v
  // is virtual with nothing below it; /q lacks ReadExist.
  Bench bench;
  std::vector<std::string> seen[5];
  std::vector<int64_t> st;
  // The list order is not the nesting order: /a/b/c is index 1 and its parent /a/b is index 2. The
  // results below depend on these indices.
  bench.Run(Settings({Mount(u"StrellKroVirtual", u"/", {{u"MountMode", u"List,ReadExist"}}),
                      Mount(u"StrellKroSftp", u"/a/b/c", {{u"MountMode", u"ReadExist"}}),
                      Mount(u"StrellKroWin", u"/a/b", {{u"MountMode", u"ReadExist"}}),
                      Mount(u"StrellKroWin", u"/q", {{u"MountMode", u"List"}}),
                      Mount(u"StrellKroWin", u"/a/x/y", {{u"MountMode", u"List"}})}),
            [&](FrontEnd& fe) {
              for (uint32_t m = 0; m < 5; ++m) Record(bench.State(m), seen[m]);
              uint32_t id = 0;
              // /a lies on the virtual mount and goes to /a/b, the closest real mount beneath it,
              // as "/". /A/b/c/d belongs to /a/b/c and arrives as /d. Nothing real lies below /x,
              // so the virtual provider itself is asked. /q/f is refused for want of ReadExist.
              for (const char16_t* p : {u"/a", u"/A/b/c/d", u"/x", u"/q/f"}) {
                // Elements of a braced list are evaluated from left to right, so SpaceAvail gets
                // the lower id and Statvfs the higher one; the two status lines below rely on
                // that.
                fe.Send({fe.Request(++id, KroRequestType::SpaceAvail, new QtKroSpaceAvail(Str(p))),
                         fe.Request(++id, KroRequestType::Statvfs, new QtKroStatvfs(Str(p)))});
                st.push_back(fe.Status(id - 1));
                st.push_back(fe.Status(id));
              }
              // A handle of the virtual mount is asked about the real mount
              // below it, under the client's id.
              fe.Send({fe.Request(++id, KroRequestType::OpenDir, new QtKroOpenDir(Str(u"/")))});
              RefPtrConst<QtBytes> h = fe.HandleOf(id);
              ASSERT_TRUE(h);
              // Id 100 is well clear of the nine used so far. The provider of /a/b receives a
              // Statvfs for "/" instead of an FStatvfs, because the handle belongs to the virtual
              // mount and means nothing to it.
              fe.Send({fe.Request(100, KroRequestType::FStatvfs, new QtKroFStatvfs(h))});
              st.push_back(fe.Status(100));
              fe.SendKroEof();
            });
  EXPECT_EQ(st, (std::vector<int64_t>{0, 0, 0, 0, 0, 0, 3, 3, 0}));
  EXPECT_EQ(Join(seen[0]), "SpaceAvail /x | Statvfs /x | OpenDir /");
  EXPECT_EQ(Join(seen[1]), "SpaceAvail /d | Statvfs /d");
  // The first two entries come from the queries for /a, the third from the handle of "/". The real
  // mount /q also lies below "/", but it lacks ReadExist and is not asked.
  EXPECT_EQ(Join(seen[2]), "SpaceAvail / | Statvfs / | Statvfs /");
  EXPECT_TRUE(seen[3].empty() && seen[4].empty());
  EXPECT_EQ(bench.seen.LogBodies(45200).front(),
            "[parameters]; path=/q/f; statusCode=PermissionDenied; [handler]; moduleName=StrellKroTest; "
            "mountPath=/q; [result]; type=Exception; message=The handler lacks read existing permission.");
}
