// Directory listings through the root: mount points merged into the
// listing of the directory that holds them, "." and ".." once at the start,
// Null mounts hidden, and directories shown empty where a mount may not
// list them.
#include <gtest/gtest.h>

#include <deque>

#include "fsproto/QtKroFSetStat.h"
#include "fsproto/QtKroFStat.h"
#include "fsproto/QtKroNames.h"
#include "fsproto/QtKroReadDir.h"
#include "tests/vfs/KroRootFixture.h"

using namespace kroroot;

namespace {

// One provider reply to a ReadDir: names, or an empty list for Eof.
struct Reply {
  std::vector<const char16_t*> names;
  bool end = false;
};

// Answers the provider's ReadDir requests with the replies in order.
void ScriptListing(ProviderState& state, std::deque<Reply> replies) {
  state.script = [replies](TestProvider& tp, const QtKroRequest& r) mutable {
    if (r.m_type != KroRequestType::ReadDir) return false;
    if (replies.empty() || replies.front().names.empty()) {
      if (!replies.empty()) replies.pop_front();
      tp.SendStatus(r, static_cast<uint32_t>(KroStatusCode::Eof));
      return true;
    }
    RefPtr<QtVectS<QtKroName>> v(new QtVectS<QtKroName>);
    for (const char16_t* n : replies.front().names) {
      RefPtr<QtKroAttrs> attrs(new QtKroAttrs);
      attrs->m_type = KroType::Regular;  // tells a provider entry from a mount's
      v->Add(RefPtrConst<QtKroName>(new QtKroName(Str(n), attrs)));
    }
    tp.SendNamesResponse(r, RefPtrConst<QtKroNames>(new QtKroNames(v, replies.front().end)));
    replies.pop_front();
    return true;
  };
}

RefPtr<QtKroRequest> OpenDir(FrontEnd& fe, uint32_t id, const char16_t* path) {
  return fe.Request(id, KroRequestType::OpenDir, new QtKroOpenDir(Str(path)));
}
RefPtr<QtKroRequest> ReadDir(FrontEnd& fe, uint32_t id, const RefPtrConst<QtBytes>& h) {
  return fe.Request(id, KroRequestType::ReadDir, new QtKroReadDir(h));
}

bool IsDots(const QtKroName* n) {
  const std::string s = N(n->m_fileName->AsSeq());
  return s == "." || s == "..";
}

// What a reply shows: "name" for a provider entry, "name/" for a mount's
// directory entry, "+" at the end of the listing; "eof", or "status N".
std::string Shown(const RefPtr<QtKroResponse>& r) {
  if (!r) return "<none>";
  if (const QtKroStatus* s = r->m_content.DynCast<QtKroStatus>())
    return s->m_statusCode == KroStatusCode::Eof ? "eof" : "status " + std::to_string(uint32_t(s->m_statusCode));
  const QtKroNames* names = r->m_content.DynCast<QtKroNames>();
  if (!names) return "<other>";
  std::string out;
  for (uint64_t i = 0; names->m_names && i < names->m_names->Size(); ++i) {
    const QtKroName* n = names->m_names->At(i);
    if (!out.empty()) out += " ";
    out += N(n->m_fileName->AsSeq());
    if (!IsDots(n) && n->m_attrs && n->m_attrs->m_type == KroType::Directory) out += "/";
  }
  if (names->m_endOfList) out += out.empty() ? "+" : " +";
  return out;
}

// Lists path: OpenDir, then ReadDir until Eof or an end of list (at most
// eight replies); the replies as Shown, separated by " | ".
std::string List(FrontEnd& fe, const char16_t* path, uint32_t& id) {
  const uint32_t open = ++id;
  fe.Send({OpenDir(fe, open, path)});
  RefPtr<QtKroResponse> opened = fe.WaitResponse(open);
  const QtKroHandle* handle = opened ? opened->m_content.DynCast<QtKroHandle>() : nullptr;
  if (!handle) return "open: " + Shown(opened);
  RefPtrConst<QtBytes> h = handle->m_handle;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    const uint32_t rd = ++id;
    fe.Send({ReadDir(fe, rd, h)});
    const std::string shown = Shown(fe.WaitResponse(rd));
    out += (out.empty() ? "" : " | ") + shown;
    if (shown == "eof" || shown.back() == '+') break;
  }
  return out;
}

}  // namespace

TEST(KroRootList, MountPointsMergeIntoTheListingOnce) {
  struct Case {
    const char* what;
    std::deque<Reply> replies;
    const char* shown;
  } cases[] = {
      {"provider lists names that differ from mount points in case only: other names, which stay",
       {{{u".", u"..", u"IN", u"HIDE", u"a"}, false}, {{u"b"}, true}},
       ". .. IN HIDE a | b in/ +"},
      {"provider lists the mount point",
       {{{u".", u"..", u"in", u"hide", u"a"}, false}, {{u"b"}, true}},
       ". .. in/ a | b +"},
      {"mount point added at the end of the listing",
       {{{u".", u"..", u"a"}, false}, {{u"b"}, true}},
       ". .. a | b in/ +"},
      {"the provider ends with Eof",
       {{{u"a"}, false}, {}},
       ". .. a | in/ +"},
      {"a reply of nothing but dots, then the name again",
       {{{u".", u".."}, false}, {{u"in", u"in", u"In"}, false}, {{u"hide", u"c"}, true}},
       ". .. | in/ In | c +"},
      {"an empty end of list after everything was listed",
       {{{u"in", u"a"}, false}, {{u".."}, true}},
       ". .. in/ a | eof"},
  };
  for (const Case& c : cases) {
    Bench bench;
    std::string shown;
    bench.Run(Settings({Mount(u"StrellKroWin", u"/", {{u"MountMode", kAll}}),
                        Mount(u"StrellKroWin", u"/pub", {{u"MountMode", kAll}}),
                        Mount(u"StrellKroWin", u"/pub/in", {{u"MountMode", kAll}}),
                        Mount(u"StrellKroNull", u"/pub/hide")}),
              [&](FrontEnd& fe) {
                ScriptListing(bench.State(1), c.replies);
                uint32_t id = 0;
                shown = List(fe, u"/pub", id);
                fe.SendKroEof();
              });
    EXPECT_EQ(shown, c.shown) << c.what;
    // The provider saw its own root; the mount below was asked only for
    // its root's attributes, which its mount point shows; the others saw
    // nothing.
    EXPECT_EQ(bench.State(1).requests.front(), "OpenDir /") << c.what;
    EXPECT_TRUE(bench.State(0).requests.empty()) << c.what;
    EXPECT_EQ(bench.State(2).requests, std::vector<std::string>{"Stat"}) << c.what;
  }
}

TEST(KroRootList, ListingOfTheRoot) {
  // "/" lists "." but never "..", however often the provider sends them;
  // the Null mount is hidden, the other mount replaces the provider's entry
  // of its own name. A folder whose name differs from a mount path in
  // letter case only is another folder: it is listed beside the mount.
  Bench bench;
  std::string root, again;
  bench.Run(Settings({Mount(u"StrellKroWin", u"/", {{u"MountMode", kAll}}),
                      Mount(u"StrellKroWin", u"/data", {{u"MountMode", kAll}}),
                      Mount(u"StrellKroNull", u"/pub")}),
            [&](FrontEnd& fe) {
              ScriptListing(bench.State(0), {{{u".", u"..", u"pub", u"DATA", u"x"}, false},
                                             {{u"..", u"y"}, true},
                                             {{u".", u"..", u"pub", u"data", u"PUB", u"x"}, true}});
              uint32_t id = 0;
              root = List(fe, u"/", id);
              again = List(fe, u"//./data/..", id);
              fe.SendKroEof();
            });
  EXPECT_EQ(root, ". DATA x | y data/ +");
  EXPECT_EQ(again, ". data/ PUB x +");
}

TEST(KroRootList, AutomaticRootListsTheMountsOfAVirtualTree) {
  // No mount at "/": the virtual root serves "/" and "/a"; the mount
  // points directly below each listed directory are merged in. "/A" is
  // another folder: the mount point "/a/b" is not merged into it.
  Bench bench;
  std::string root, a, upperA;
  bench.Run(Settings({Mount(u"StrellKroWin", u"/a/b", {{u"MountMode", kAll}}),
                      Mount(u"StrellKroWin", u"/c", {{u"MountMode", kAll}})}),
            [&](FrontEnd& fe) {
              ScriptListing(bench.State(2), {{{u".", u".."}, true}, {{u"b"}, true}, {{u"x"}, true}});
              bench.State(2).dirs.insert(u"/a");
              bench.State(2).dirs.insert(u"/A");
              uint32_t id = 0;
              root = List(fe, u"/", id);
              a = List(fe, u"/a", id);
              upperA = List(fe, u"/A", id);
              fe.SendKroEof();
            });
  EXPECT_EQ(root, ". c/ +");
  EXPECT_EQ(a, ". .. b/ +");
  EXPECT_EQ(upperA, ". .. x +");
  EXPECT_EQ(Join(bench.State(2).requests), "OpenDir / | ReadDir | OpenDir /a | ReadDir | OpenDir /A | ReadDir");
}

TEST(KroRootList, ShowRelativeOffDropsEveryDot) {
  Bench bench;
  std::string shown;
  bench.Run(Settings({Mount(u"StrellKroWin", u"/", {{u"MountMode", kAll}})}, {{u"ShowRelative", u"No"}}),
            [&](FrontEnd& fe) {
              ScriptListing(bench.State(0), {{{u".", u"..", u"x"}, false}, {{u".."}, true}});
              bench.State(0).dirs.insert(u"/d");
              uint32_t id = 0;
              shown = List(fe, u"/d", id);
              fe.SendKroEof();
            });
  EXPECT_EQ(shown, "x | eof");
}

TEST(KroRootList, MountWithoutListRefusesOrShowsEmpty) {
  struct Case {
    const char* what;
    const char16_t* showEmpty;
    bool exists;
    bool showRelative;
    const char* shown;
  } cases[] = {
      {"refused as not listable", u"", true, true, "open: status 3"},
      {"shown empty", u"IfNoAccess", true, true, ". .. +"},
      {"shown empty without dots", u"IfNoAccess", true, false, "eof"},
      {"missing directory is refused", u"IfNoAccess", false, true, "open: status 3"},
  };
  for (const Case& c : cases) {
    Bench bench;
    std::string shown;
    RefPtr<QtKroResponse> fstat, fsetstat;
    bench.Run(Settings({Mount(u"StrellKroWin", u"/m", {{u"MountMode", u"ReadExist"}, {u"ShowEmptyDir", c.showEmpty}})},
                       {{u"ShowRelative", c.showRelative ? u"Yes" : u"No"}}),
              [&](FrontEnd& fe) {
                if (c.exists) bench.State(0).dirs.insert(u"/d");
                uint32_t id = 0;
                shown = List(fe, u"/m/d", id);
                // A second listing of the same handle after Eof stays at Eof.
                RefPtr<QtKroResponse> opened = bench.seen.responses.empty() ? nullptr : bench.seen.responses.front();
                const QtKroHandle* handle = opened ? opened->m_content.DynCast<QtKroHandle>() : nullptr;
                if (RefPtrConst<QtBytes> h = handle ? handle->m_handle : nullptr) {
                  fe.Send({ReadDir(fe, 50, h),
                           fe.Request(51, KroRequestType::FStat, new QtKroFStat(h, 0xFFFFFFFF)),
                           fe.Request(52, KroRequestType::FSetStat, new QtKroFSetStat(h, new QtKroAttrs))});
                  EXPECT_EQ(Shown(fe.WaitResponse(50)), "eof");
                  fstat = fe.WaitResponse(51);
                  fsetstat = fe.WaitResponse(52);
                }
                fe.SendKroEof();
              });
    EXPECT_EQ(shown, c.shown) << c.what;
    if (c.exists && c.showEmpty[0]) {
      // The root answers for its own empty directory.
      const QtKroAttrs* attrs = fstat ? fstat->m_content.DynCast<QtKroAttrs>() : nullptr;
      ASSERT_TRUE(attrs) << c.what;
      EXPECT_EQ(attrs->m_type, KroType::Directory);
      EXPECT_EQ(attrs->m_validAttrFlags, KroAttrFlag::Size);
      const QtKroStatus* denied = fsetstat ? fsetstat->m_content.DynCast<QtKroStatus>() : nullptr;
      ASSERT_TRUE(denied);
      EXPECT_EQ(denied->m_statusCode, KroStatusCode::PermissionDenied);
      EXPECT_EQ(bench.seen.LogBodies(25200).back(),
                "[parameters]; how=ByHandle; statusCode=PermissionDenied; path=/m/d; type=EmptyDirectory; [result]; "
                "type=Exception; message=Permission denied.");
      // The provider saw an internal probe and its close, nothing else.
      EXPECT_EQ(Join(bench.State(0).requests), "OpenDir /d | Close 01") << c.what;
    }
    if (!c.exists && c.showEmpty[0]) {
      EXPECT_EQ(bench.seen.LogBodies(26200).back(),
                "[parameters]; path=/m/d; statusCode=PermissionDenied; [handler]; moduleName=StrellKroTest; "
                "mountPath=/m; [result]; type=Exception; message=The handler lacks list permission.")
          << c.what;
    }
    if (!c.showEmpty[0]) {
      EXPECT_TRUE(bench.State(0).requests.empty()) << c.what;
    }
  }
}

TEST(KroRootList, DeniedDirectoryOfAListMountIsShownEmpty) {
  // The provider refuses the directory; its own record reaches the client
  // marked internal, and the client gets an empty directory.
  Bench bench;
  std::string shown;
  bench.Run(Settings({Mount(u"StrellKroWin", u"/", {{u"MountMode", u"List"}, {u"ShowEmptyDir", u"ifnoaccess"}})}),
            [&](FrontEnd& fe) {
              bench.State(0).logBeforeAnswer = true;
              bench.State(0).script = [](TestProvider& tp, const QtKroRequest& r) {
                if (r.m_type != KroRequestType::OpenDir) return false;
                tp.Answer(r, static_cast<uint32_t>(KroStatusCode::PermissionDenied));
                return true;
              };
              uint32_t id = 0;
              shown = List(fe, u"/secret", id);
              fe.SendKroEof();
            });
  EXPECT_EQ(shown, ". .. +");
  const std::string events = bench.seen.Join();
  EXPECT_NE(events.find("log 26904 | log 26200i | log 26000 | resp 1 102"), std::string::npos) << events;
}

TEST(KroRootList, ReadDirOnAFileHandleOrAnUnknownHandle) {
  Bench bench;
  bench.Run(Settings({Mount(u"StrellKroWin", u"/", {{u"MountMode", kAll}})}), [&](FrontEnd& fe) {
    fe.Send({fe.Open(1, u"/f", KroOpenFlag::OpenOrCreate, kWrite)});
    RefPtrConst<QtBytes> file = fe.HandleOf(1);
    ASSERT_TRUE(file);
    RefPtr<QtBytes> unknown(new QtBytes);
    unknown->GetWritable().push_back(0);
    unknown->GetWritable().push_back(0x33);
    RefPtr<QtBytes> tooShort(new QtBytes);
    fe.Send({ReadDir(fe, 2, file), ReadDir(fe, 3, unknown), ReadDir(fe, 4, tooShort)});
    EXPECT_EQ(fe.Status(2), 9);
    EXPECT_EQ(fe.Status(3), 9);
    EXPECT_EQ(fe.Status(4), 9);
    fe.SendKroEof();
  });
  std::vector<std::string> logs = bench.seen.LogBodies(27200);
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_NE(logs[0].find("message=The handle is invalid; a directory handle is required."), std::string::npos)
      << logs[0];
  EXPECT_EQ(Join(bench.State(0).requests), "Open /f 3 0");
}
