// The local provider's stat and setstat on real files, the owner, group and
// ACL texts, and the text hint.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fsproto/QtKroAce.h"
#include "fsproto/QtKroAcl.h"
#include "fsproto/QtKroClose.h"
#include "fsproto/QtKroFStat.h"
#include "fsproto/QtKroHandle.h"
#include "fsproto/QtKroMkDir.h"
#include "fsproto/QtKroOpen.h"
#include "fsproto/QtKroOpenDir.h"
#include "fsproto/QtKroSetStat.h"
#include "fsproto/QtKroStat.h"
#include "tests/vfs/WinProviderFixture.h"

using namespace wintest;
namespace fs = std::filesystem;

namespace {

const QtKroAttrs* Attrs(const Answer& a) { return a.As<QtKroAttrs>(); }

RefPtr<QtKroAttrs> Set(uint32_t flags) {
  RefPtr<QtKroAttrs> a(new QtKroAttrs);
  a->m_validAttrFlags = flags;
  return a;
}

std::string Text(const QtStr* s) { return s ? vfstest::N(s->AsSeq()) : "null"; }

TEST(StrellKroWinStat, AttributesOfFilesDirectoriesAndLinks) {
  WinMount m;
  WriteFile(m.P("f"), "0123456789");
  chmod(m.P("f").c_str(), 0444);
  fs::create_directory(m.P("d"));
  fs::create_symlink("f", m.P("l"));
  const struct timespec times[2] = {{1500000000, 5}, {1600000000, 900}};
  utimensat(AT_FDCWD, m.P("f").c_str(), times, 0);
  m.Run([&](Session& s) {
    Answer a = s.Call(T::Stat, new QtKroStat(S("/f"), 0, true));
    const QtKroAttrs* f = Attrs(a);
    ASSERT_NE(f, nullptr) << a.Status();
    EXPECT_EQ(static_cast<uint32_t>(f->m_type), 1u);
    EXPECT_EQ(f->m_size, 10u);
    EXPECT_EQ(f->m_modifyTime, 1600000000u);
    EXPECT_EQ(f->m_modifyTimeNs, 900u);
    EXPECT_EQ(f->m_linkCount, 1u);
    EXPECT_EQ(f->m_attrBitsValid, 0xFFu);
    EXPECT_EQ(f->m_attrBits, KroAttrBit::ReadOnly);
    const uint32_t always = KroAttrFlag::Size | KroAttrFlag::Bits | KroAttrFlag::LinkCount | KroAttrFlag::ModifyTime |
                            KroAttrFlag::AccessTime | KroAttrFlag::Subseconds | KroAttrFlag::CTime;
    EXPECT_EQ(f->m_validAttrFlags & always, always);
    EXPECT_NE(a.Log(24000).find("fileType=Regular"), std::string::npos) << a.Log(24000);

    EXPECT_EQ(static_cast<uint32_t>(Attrs(s.Call(T::Stat, new QtKroStat(S("/d"), 0, true)))->m_type), 2u);
    // A link as itself, and followed.
    EXPECT_EQ(static_cast<uint32_t>(Attrs(s.Call(T::Stat, new QtKroStat(S("/l"), 0, false)))->m_type), 3u);
    EXPECT_EQ(Attrs(s.Call(T::Stat, new QtKroStat(S("/l"), 0, true)))->m_size, 10u);
    EXPECT_EQ(s.Call(T::Stat, new QtKroStat(S("/none"), 0, true)).Status(), 2);
  });
}

// The stored DOS record of a file: HIDDEN | SYSTEM | ARCHIVE and a creation
// time, as a client's setstat leaves them.
void StoreDosRecord(const std::string& path) {
  unsigned char rec[16] = {1, 0, 0, 0, 0x26, 0, 0, 0};
  const uint64_t creation = 130000000000000000ull;
  for (int i = 0; i < 8; ++i) rec[8 + i] = static_cast<unsigned char>(creation >> (8 * i));
  ASSERT_EQ(setxattr(path.c_str(), "user.kro.dosattrib", rec, sizeof rec, 0), 0) << path;
}

// What a stat answers, as text: everything but the owner and group.
std::string Described(const Answer& a) {
  const QtKroAttrs* x = Attrs(a);
  if (!x) {
    // A failure: its status and the error its record gives.
    const std::string log = a.Log(24200);
    const size_t at = log.find("result");
    return "status " + std::to_string(a.Status()) + " " + (at == std::string::npos ? log : log.substr(at));
  }
  std::string t = "type " + std::to_string(static_cast<uint32_t>(x->m_type)) + " size " + std::to_string(x->m_size) +
                  " bits " + std::to_string(x->m_attrBits) + "/" + std::to_string(x->m_attrBitsValid) + " links " +
                  std::to_string(x->m_linkCount) + " valid " +
                  std::to_string(x->m_validAttrFlags & ~KroAttrFlag::OwnerGroup);
  for (uint64_t v : {x->m_accessTime, uint64_t{x->m_accessTimeNs}, x->m_createTime, uint64_t{x->m_createTimeNs},
                     x->m_modifyTime, uint64_t{x->m_modifyTimeNs}, x->m_cTime, uint64_t{x->m_cTimeNs}})
    t += " " + std::to_string(v);
  return t + " " + (a.Log(24000).find("fileType=") == std::string::npos ? "" : a.Log(24000).substr(a.Log(24000).find("fileType=")));
}

// A stat that asks for attributes alone is answered from the name; one that
// also asks for the owner opens the file. Both must give the same answer for
// every kind of name: hidden by its dot or by its stored bits, read-only,
// nested, a link as itself or followed (the target's name decides), a link
// or folder leading out of the root, a FIFO, a missing file or folder.
TEST(StrellKroWinStat, ByNameAnswersAsAnOpenHandleDoes) {
  WinMount m;
  TempDir outside;
  WriteFile(m.P("f"), "0123456789");
  WriteFile(m.P(".dot"), "abc");
  WriteFile(m.P("ro"), "r");
  chmod(m.P("ro").c_str(), 0444);
  WriteFile(m.P("bits"), "b");
  StoreDosRecord(m.P("bits"));
  fs::create_directories(m.P("d/.sub"));
  WriteFile(m.P("d/.sub/g"), "nested");
  fs::create_directory(m.P("bitsdir"));
  StoreDosRecord(m.P("bitsdir"));
  fs::create_symlink("f", m.P(".tof"));
  fs::create_symlink(".dot", m.P("todot"));
  fs::create_symlink("bits", m.P("tobits"));
  fs::create_symlink(outside.Posix(), m.P("out"));
  fs::create_symlink("nothing", m.P("dangling"));
  WriteFile(outside.Posix() + "/x", "outside");
  ASSERT_EQ(mkfifo(m.P("fifo").c_str(), 0600), 0);
  m.Run([&](Session& s) {
    for (const char* name : {"/f", "/.dot", "/ro", "/bits", "/d", "/d/.sub", "/d/.sub/g", "/bitsdir", "/.tof",
                             "/todot", "/tobits", "/out", "/out/x", "/dangling", "/fifo", "/none", "/d/none",
                             "/none/f", "/f/g"}) {
      for (const bool follow : {true, false}) {
        SCOPED_TRACE(std::string(name) + (follow ? " followed" : " as itself"));
        const std::string byName = Described(s.Call(T::Stat, new QtKroStat(S(name), 0, follow)));
        const std::string opened =
            Described(s.Call(T::Stat, new QtKroStat(S(name), KroAttrFlag::OwnerGroup, follow)));
        EXPECT_EQ(byName, opened);
      }
    }
    // A handle open for data or listing answers as the name does.
    for (const char* name : {"/f", "/.dot", "/ro", "/bits", "/d/.sub/g", "/.tof", "/todot", "/tobits", "/d", "/d/.sub",
                             "/bitsdir"}) {
      SCOPED_TRACE(std::string(name) + " open");
      const bool folder = name[1] == 'd' || name[1] == 'b' ? fs::is_directory(m.Root() + name) : false;
      Answer opened = folder ? s.Call(T::OpenDir, new QtKroOpenDir(S(name)))
                             : s.Call(T::Open, new QtKroOpen(S(name), 0x1, 2, nullptr));
      const QtKroHandle* h = opened.As<QtKroHandle>();
      ASSERT_NE(h, nullptr) << opened.Status();
      const std::string byHandle = Described(s.Call(T::FStat, new QtKroFStat(h->m_handle, 0)));
      EXPECT_EQ(byHandle, Described(s.Call(T::Stat, new QtKroStat(S(name), 0, true))));
      EXPECT_EQ(s.Call(T::Close, new QtKroClose(h->m_handle)).Status(), 0);
    }
    // The names that decide: hidden by the dot or the stored bits, the
    // target's name for a followed link, a link as itself by its own.
    const uint32_t hidden = KroAttrBit::Hidden;
    auto bits = [&](const char* name, bool follow) {
      return Attrs(s.Call(T::Stat, new QtKroStat(S(name), 0, follow)))->m_attrBits & (hidden | KroAttrBit::System);
    };
    EXPECT_EQ(bits("/.dot", true), hidden);
    EXPECT_EQ(bits("/bits", true), hidden | KroAttrBit::System);
    EXPECT_EQ(bits("/bitsdir", true), hidden | KroAttrBit::System);
    EXPECT_EQ(bits("/f", true), 0u);
    EXPECT_EQ(bits("/.tof", true), 0u);
    EXPECT_EQ(bits("/.tof", false), hidden);
    EXPECT_EQ(bits("/todot", true), hidden);
    EXPECT_EQ(bits("/todot", false), 0u);
    EXPECT_EQ(bits("/tobits", true), hidden | KroAttrBit::System);
    EXPECT_EQ(Attrs(s.Call(T::Stat, new QtKroStat(S("/bits"), 0, true)))->m_createTime, 130000000000000000ull / 10000000 - 11644473600ull);
    // Out of the root: refused, by the link and through it.
    EXPECT_NE(s.Call(T::Stat, new QtKroStat(S("/out"), 0, true)).Status(), 0);
    EXPECT_NE(s.Call(T::Stat, new QtKroStat(S("/out/x"), 0, true)).Status(), 0);
    EXPECT_EQ(s.Call(T::Stat, new QtKroStat(S("/none"), 0, true)).Status(), 2);
  });
}

TEST(StrellKroWinStat, OwnerGroupAndAclTexts) {
  WinMount m;
  WriteFile(m.P("f"), "x");
  chmod(m.P("f").c_str(), 0640);
  // A file of other ids (where the test may give it them): asked in turn
  // with the first, each answer names its own file's owner and group.
  WriteFile(m.P("g"), "y");
  const bool otherIds = chown(m.P("g").c_str(), 1, 1) == 0;
  m.Run([&](Session& s) {
    if (otherIds) {
      // The system's answers live in static storage: each is copied at once.
      auto user = [](uid_t id) { const struct passwd* p = getpwuid(id); return std::string(p ? p->pw_name : ""); };
      auto grp = [](gid_t id) { const struct group* g = getgrgid(id); return std::string(g ? g->gr_name : ""); };
      const std::string owner1 = user(1), group1 = grp(1), owner = user(getuid()), group = grp(getgid());
      ASSERT_TRUE(!owner1.empty() && !group1.empty() && !owner.empty() && !group.empty());
      for (const char* name : {"/f", "/g", "/g", "/f"}) {
        const QtKroAttrs* x = Attrs(s.Call(T::Stat, new QtKroStat(S(name), KroAttrFlag::OwnerGroup, true)));
        ASSERT_NE(x, nullptr);
        const bool other = name[1] == 'g';
        EXPECT_EQ(Text(x->m_owner.Get()), other ? owner1 : owner) << name;
        EXPECT_EQ(Text(x->m_group.Get()), other ? group1 : group) << name;
      }
    }
    Answer a = s.Call(T::Stat, new QtKroStat(S("/f"), KroAttrFlag::OwnerGroup | KroAttrFlag::Acl, true));
    const QtKroAttrs* f = Attrs(a);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(f->m_validAttrFlags & KroAttrFlag::OwnerGroup) << a.Log(24000);
    // Owner and group are the system's names of the file's ids, as ls -l
    // shows them; the permission bits come with every stat.
    const struct passwd* pw = getpwuid(getuid());
    const struct group* gr = getgrgid(getgid());
    ASSERT_TRUE(pw && gr);
    EXPECT_EQ(Text(f->m_owner.Get()), pw->pw_name);
    EXPECT_EQ(Text(f->m_group.Get()), gr->gr_name);
    ASSERT_TRUE(f->m_validAttrFlags & KroAttrFlag::Permissions);
    EXPECT_EQ(f->m_permissions, static_cast<uint32_t>(S_IFREG | 0640));
    ASSERT_TRUE(f->m_validAttrFlags & KroAttrFlag::Acl);
    const QtKroAcl& acl = f->m_acl.GetRef();
    EXPECT_EQ(acl.m_flags, KroAclFlag::ControlIncluded | KroAclFlag::ControlPresent);
    ASSERT_EQ(acl.m_aces->Size(), 3u);  // owner, group, and others with nothing
    EXPECT_EQ(Text(acl.m_aces->At(0)->m_who.Get()), "OWNER@");
    EXPECT_EQ(Text(acl.m_aces->At(1)->m_who.Get()), "GROUP@");
    EXPECT_EQ(acl.m_aces->At(1)->m_mask, 0x120089u);
    EXPECT_EQ(Text(acl.m_aces->At(2)->m_who.Get()), "EVERYONE@");
    EXPECT_EQ(acl.m_aces->At(2)->m_mask, 0u);
  });
  // With the setting off, none of it is asked for or returned.
  m.Run([&](Session& s) {
    const QtKroAttrs* f = Attrs(s.Call(T::Stat, new QtKroStat(S("/f"), KroAttrFlag::OwnerGroup, true)));
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(f->m_validAttrFlags & KroAttrFlag::OwnerGroup);
  }, {{u"OwnerGroup", u"Disable"}});
}

TEST(StrellKroWinStat, TextHints) {
  struct Case {
    std::string data;
    uint8_t hint;
  } const cases[] = {
      {"plain\r\ntext\r\n", 0},
      {"plain\r\ntext\n", 1},
      {std::string("nul\0byte", 8), 2},
      {"caf\xC3\xA9\r\n", 0},
      {"ab\x80\xFF\n", 3},        // a third high bytes, not UTF-8, LF
      {"ab\x80\xFF\r\n", 1},      // the same with CRLF only
      {"caf\xC3\xA9\xC3", 1},     // a sequence cut at the end is not invalid
  };
  for (const Case& c : cases) {
    SeqPtr<unsigned char> d(reinterpret_cast<const unsigned char*>(c.data.data()), c.data.size());
    EXPECT_EQ(StrellKroWin::TextHintOfData(d), c.hint) << c.data;
  }
  WinMount m;
  WriteFile(m.P("t"), "line\r\nline\r\n");
  WriteFile(m.P("empty"), "");
  m.Run([&](Session& s) {
    const QtKroAttrs* t = Attrs(s.Call(T::Stat, new QtKroStat(S("/t"), KroAttrFlag::TextHint, true)));
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->m_validAttrFlags & KroAttrFlag::TextHint);
    EXPECT_EQ(t->m_textHint, 0u);
    const QtKroAttrs* e = Attrs(s.Call(T::Stat, new QtKroStat(S("/empty"), KroAttrFlag::TextHint, true)));
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->m_validAttrFlags & KroAttrFlag::TextHint);
  });
}

TEST(StrellKroWinSetStat, TimesSizeAndTheReadOnlyBit) {
  WinMount m;
  WriteFile(m.P("f"), "0123456789");
  WriteFile(m.P("ro"), "0123456789");
  chmod(m.P("ro").c_str(), 0444);
  m.Run([&](Session& s) {
    RefPtr<QtKroAttrs> t = Set(KroAttrFlag::ModifyTime | KroAttrFlag::AccessTime | KroAttrFlag::Subseconds);
    t->m_modifyTime = 1234567890;
    t->m_modifyTimeNs = 500;
    t->m_accessTime = 1234500000;
    Answer a = s.Call(T::SetStat, new QtKroSetStat(S("/f"), t, KroReqPathType::Any));
    EXPECT_EQ(a.Status(), 0);
    EXPECT_FALSE(a.Log(25614).empty());
    struct stat st;
    ASSERT_EQ(stat(m.P("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
    EXPECT_EQ(st.st_mtim.tv_nsec, 500);
    EXPECT_EQ(st.st_atim.tv_sec, 1234500000);

    // Size: truncation, and a size equal to the current one is not applied.
    RefPtr<QtKroAttrs> size = Set(KroAttrFlag::Size);
    size->m_size = 4;
    EXPECT_EQ(s.Call(T::SetStat, new QtKroSetStat(S("/f"), size, KroReqPathType::Any)).Status(), 0);
    EXPECT_EQ(ReadFile(m.P("f")), "0123");
    Answer same = s.Call(T::SetStat, new QtKroSetStat(S("/f"), size, KroReqPathType::Any));
    EXPECT_EQ(same.Log(25000).find("attrsApplied"), std::string::npos) << same.Log(25000);

    // Truncating a read-only file while clearing the bit: writable after.
    RefPtr<QtKroAttrs> clear = Set(KroAttrFlag::Size | KroAttrFlag::Bits);
    clear->m_size = 2;
    clear->m_attrBitsValid = KroAttrBit::ReadOnly;
    clear->m_attrBits = 0;
    EXPECT_EQ(s.Call(T::SetStat, new QtKroSetStat(S("/ro"), clear, KroReqPathType::Any)).Status(), 0);
    EXPECT_EQ(ReadFile(m.P("ro")), "01");
    ASSERT_EQ(stat(m.P("ro").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IWUSR);
    // Setting it again.
    RefPtr<QtKroAttrs> ro = Set(KroAttrFlag::Bits);
    ro->m_attrBitsValid = KroAttrBit::ReadOnly;
    ro->m_attrBits = KroAttrBit::ReadOnly;
    EXPECT_EQ(s.Call(T::SetStat, new QtKroSetStat(S("/ro"), ro, KroReqPathType::Any)).Status(), 0);
    ASSERT_EQ(stat(m.P("ro").c_str(), &st), 0);
    EXPECT_FALSE(st.st_mode & 0222);
  });
}

// A size asked of a file that refuses write access (here a program while it
// runs: the system answers "text file busy") is refused as that open was;
// the change is not tried again through an open without write access,
// which would find the file and fail on it with another error. A mode
// change alone of the same file goes on.
TEST(StrellKroWinSetStat, ASizeTheFileRefusesKeepsThatRefusal) {
  WinMount m;
  fs::copy_file("/bin/sleep", m.P("prog"));
  chmod(m.P("prog").c_str(), 0755);
  const uintmax_t length = fs::file_size(m.P("prog"));
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string prog = m.P("prog");
    execl(prog.c_str(), prog.c_str(), "600", static_cast<char*>(nullptr));
    const int error = errno;
    (void)!write(ready[1], &error, sizeof error);
    _exit(127);
  }
  // The pipe's write end closes with the exec (close-on-exec): the program
  // then runs. An exec that failed sends its error number first.
  close(ready[1]);
  int execError = 0;
  ssize_t got;
  while ((got = read(ready[0], &execError, sizeof execError)) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  if (got != 0) {
    waitpid(child, nullptr, 0);
    GTEST_SKIP() << "no running program to try: " << m.P("prog") << " (a copy of /bin/sleep) did not start (exec: "
                 << (got == sizeof execError ? strerror(execError) : "no answer")
                 << "; a file system mounted noexec refuses it so)";
  }
  const int probe = open(m.P("prog").c_str(), O_WRONLY | O_CLOEXEC);
  if (probe >= 0) {
    close(probe);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    GTEST_SKIP() << "the program runs, yet this kernel lets it be opened for writing: nothing refuses the size";
  }
  m.Run([&](Session& s) {
    RefPtr<QtKroAttrs> size = Set(KroAttrFlag::Size);
    size->m_size = 0;
    Answer a = s.Call(T::SetStat, new QtKroSetStat(S("/prog"), size, KroReqPathType::Any));
    EXPECT_NE(a.Status(), 0);
    EXPECT_EQ(a.Log(25200).find("handle is invalid"), std::string::npos) << a.Log(25200);
    EXPECT_NE(a.Log(25200).find("statusCode=LockConflict; [result]; type=WinApi; operation=CreateFileW(); code#32;"),
              std::string::npos)
        << a.Log(25200);
    RefPtr<QtKroAttrs> mode = Set(KroAttrFlag::Permissions);
    mode->m_permissions = 0700;
    EXPECT_EQ(s.Call(T::SetStat, new QtKroSetStat(S("/prog"), mode, KroReqPathType::Any)).Status(), 0);
  });
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(fs::file_size(m.P("prog")), length);
}

TEST(StrellKroWinSetStat, WhatCannotBeApplied) {
  WinMount m;
  WriteFile(m.P("f"), "x");
  fs::create_directory(m.P("d"));
  m.Run([&](Session& s) {
    Answer uid = s.Call(T::SetStat, new QtKroSetStat(S("/f"), Set(KroAttrFlag::UidGid), KroReqPathType::Any));
    EXPECT_EQ(uid.Status(), 4);
    EXPECT_EQ(uid.Message(), "None of the requested attributes are supported.");
    // Permission bits apply as chmod takes them: 07777 of what is sent,
    // to a file or a folder.
    for (const char* name : {"f", "d"}) {
      RefPtr<QtKroAttrs> mode = Set(KroAttrFlag::Permissions);
      mode->m_permissions = S_IFREG | 02705;
      const std::string path = std::string("/") + name;
      Answer perm = s.Call(T::SetStat, new QtKroSetStat(S(path.c_str()), mode, KroReqPathType::Any));
      EXPECT_EQ(perm.Status(), 0) << name;
      EXPECT_NE(perm.Log(25000).find("attrsApplied=Permissions"), std::string::npos) << perm.Log(25000);
      struct stat st;
      ASSERT_EQ(stat(m.P(name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 02705u) << name;
    }

    RefPtr<QtKroAttrs> old = Set(KroAttrFlag::ModifyTime);
    old->m_modifyTime = static_cast<uint64_t>(-100);  // 1969
    Answer a = s.Call(T::SetStat, new QtKroSetStat(S("/f"), old, KroReqPathType::Any));
    EXPECT_EQ(a.Status(), 23);
    EXPECT_EQ(a.Message(), "Failed to convert ModifyTime to the native form.");
    EXPECT_EQ(s.Call(T::SetStat, new QtKroSetStat(S("/d"), Set(0), KroReqPathType::File)).Status(), 100);
    // No file here can belong to Everyone.
    struct stat before, after;
    ASSERT_EQ(stat(m.P("f").c_str(), &before), 0);
    RefPtr<QtKroAttrs> owner = Set(KroAttrFlag::OwnerGroup);
    owner->m_owner = S("Everyone@");
    Answer o = s.Call(T::SetStat, new QtKroSetStat(S("/f"), owner, KroReqPathType::Any));
    EXPECT_NE(o.Status(), 0);
    ASSERT_EQ(stat(m.P("f").c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, before.st_uid);

    // The change time cannot be set: alone it is refused, with another
    // time it is named among the ignored flags while the other applies.
    RefPtr<QtKroAttrs> ctime = Set(KroAttrFlag::CTime);
    ctime->m_cTime = 1000;
    Answer c = s.Call(T::SetStat, new QtKroSetStat(S("/f"), ctime, KroReqPathType::Any));
    EXPECT_EQ(c.Status(), 4);
    EXPECT_EQ(c.Message(), "None of the requested attributes are supported.");
    RefPtr<QtKroAttrs> both = Set(KroAttrFlag::CTime | KroAttrFlag::ModifyTime);
    both->m_cTime = 1000;
    both->m_modifyTime = 2000;
    Answer b = s.Call(T::SetStat, new QtKroSetStat(S("/f"), both, KroReqPathType::Any));
    EXPECT_EQ(b.Status(), 0);
    EXPECT_NE(b.Log(25000).find("attrsIgnored=CTime"), std::string::npos) << b.Log(25000);
    EXPECT_EQ(b.Log(25000).find("attrsApplied=ModifyTime,CTime"), std::string::npos) << b.Log(25000);
    ASSERT_EQ(stat(m.P("f").c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, 2000);
  });
}

// Owner and group by the names stat gives: account names, or ids in decimal
// where an id has none; a group name is a group's even where a user has the
// same name. Only what chown(2) allows happens.
TEST(StrellKroWinSetStat, OwnerAndGroupByName) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to give files away";
  WinMount m;
  WriteFile(m.P("f"), "x");
  ASSERT_EQ(chown(m.P("f").c_str(), 0, 65534), 0);
  struct Case {
    const char* owner;
    const char* group;
    uid_t uid;
    gid_t gid;
  };
  const Case cases[] = {
      {"", "root", 0, 0},                // a user named root exists too
      {"54321", "54320", 54321, 54320},  // ids without names
      {"root", "", 0, 54320},            // the owner alone
      {"nobody", "nogroup", 65534, 65534},
  };
  m.Run([&](Session& s) {
    for (const Case& c : cases) {
      if ((*c.group && !std::isdigit(static_cast<unsigned char>(*c.group)) && !getgrnam(c.group)) ||
          (*c.owner && !std::isdigit(static_cast<unsigned char>(*c.owner)) && !getpwnam(c.owner)))
        continue;  // no such account on this system
      RefPtr<QtKroAttrs> a = Set(KroAttrFlag::OwnerGroup);
      a->m_owner = S(c.owner);
      a->m_group = S(c.group);
      Answer r = s.Call(T::SetStat, new QtKroSetStat(S("/f"), a, KroReqPathType::Any));
      EXPECT_EQ(r.Status(), 0) << c.owner << ":" << c.group;
      struct stat st;
      ASSERT_EQ(stat(m.P("f").c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, c.uid) << c.owner << ":" << c.group;
      EXPECT_EQ(st.st_gid, c.gid) << c.owner << ":" << c.group;
    }
  });
}

// An ACL a stat answers applies back as it was, for files and folders: it
// names every class, one without rights too, and each of OWNER@, GROUP@
// and EVERYONE@ sets its own triplet.
TEST(StrellKroWinSetStat, AclReadFromAFileAppliesBackUnchanged) {
  WinMount m;
  const mode_t modes[] = {0705, 0640, 0755, 0600, 0000, 0070, 0007};
  for (const mode_t mode : modes) {
    const std::string n = std::to_string(mode);
    WriteFile(m.P("f" + n), "x");
    chmod(m.P("f" + n).c_str(), mode);
    fs::create_directory(m.P("d" + n));
    chmod(m.P("d" + n).c_str(), mode);
  }
  m.Run([&](Session& s) {
    for (const mode_t mode : modes) {
      for (const char* kind : {"f", "d"}) {
        const std::string name = kind + std::to_string(mode);
        SCOPED_TRACE(name);
        Answer st = s.Call(T::Stat, new QtKroStat(S(("/" + name).c_str()), KroAttrFlag::Acl, true));
        const QtKroAttrs* x = Attrs(st);
        ASSERT_TRUE(x && (x->m_validAttrFlags & KroAttrFlag::Acl)) << st.Status();
        RefPtr<QtKroAttrs> a = Set(KroAttrFlag::Acl);
        a->m_acl = x->m_acl;
        Answer set = s.Call(T::SetStat, new QtKroSetStat(S(("/" + name).c_str()), a, KroReqPathType::Any));
        EXPECT_EQ(set.Status(), 0) << set.Message() << " " << set.Log(25200);
        struct stat after;
        ASSERT_EQ(stat(m.P(name).c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, mode);
      }
    }
  });
}

// ACLs as clients write them: what mode bits can say is applied; anything
// else is refused as not supported, with a text that names the entry and
// why, and changes nothing.
TEST(StrellKroWinSetStat, AclsModeBitsCanAndCannotSay) {
  struct Ace {
    KroAceType type;
    uint32_t flags;
    uint32_t mask;
    const char* who;
  };
  const KroAceType allow = KroAceType::AccessAllowed, deny = KroAceType::AccessDenied;
  struct Case {
    const char* name;
    uint32_t aclFlags;
    std::vector<Ace> aces;
    mode_t mode;        // the mode after, when applied
    const char* text;   // the refusal's text, when refused
  };
  const uint32_t present = KroAclFlag::ControlIncluded | KroAclFlag::ControlPresent;
  const Case cases[] = {
      // Everyone includes the owner and the group: a class without an entry
      // of its own has Everyone's rights (the owner keeps access).
      {"everyone alone", present, {{allow, 0, 0x3, "Everyone@"}}, 0666, nullptr},
      {"each its own", present,
       {{allow, 0, 0x1, "OWNER@"}, {allow, 0, 0x2, "owner@"}, {allow, 0, 0x20, "GROUP@"}, {allow, 0, 0x1, "EVERYONE@"}},
       0614, nullptr},
      {"no owner entry", present, {{allow, 0, 0x3, "GROUP@"}, {allow, 0, 0x1, "EVERYONE@"}}, 0464, nullptr},
      {"no group entry", present, {{allow, 0, 0x3, "OWNER@"}, {allow, 0, 0x1, "EVERYONE@"}}, 0644, nullptr},
      {"a class without rights", present, {{allow, 0, 0x3, "OWNER@"}, {allow, 0, 0, "GROUP@"}, {allow, 0, 0x21, "EVERYONE@"}},
       0605, nullptr},
      {"no entries", present, {}, 0000, nullptr},
      {"a deny entry", present, {{allow, 0, 0x3, "OWNER@"}, {deny, 0, 0x1, "EVERYONE@"}}, 0,
       "The ACL cannot be applied as permission bits: Ace[1] (EVERYONE@) denies access, and permission bits can only "
       "grant it."},
      {"inherit-only", present, {{allow, KroAceFlag::InheritOnly | KroAceFlag::FileInherit, 0x3, "OWNER@"}}, 0,
       "The ACL cannot be applied as permission bits: Ace[0] (OWNER@) is inherit-only, and permission bits apply to "
       "the file itself."},
      {"another principal", present, {{allow, 0, 0x3, "OWNER@"}, {allow, 0, 0x1, "S-1-22-1-54321"}}, 0,
       "The ACL cannot be applied as permission bits: Ace[1] (S-1-22-1-54321) is for another principal, and "
       "permission bits hold rights only for the owner (OWNER@), the group (GROUP@) and everyone (EVERYONE@)."},
      {"a null ACL", KroAclFlag::ControlIncluded, {}, 0,
       "The ACL cannot be applied as permission bits: it has no entry list (a null ACL, which would grant everyone "
       "everything)."},
  };
  WinMount m;
  WriteFile(m.P("f"), "x");
  fs::create_directory(m.P("d"));
  m.Run([&](Session& s) {
    for (const Case& c : cases) {
      for (const char* name : {"f", "d"}) {
        SCOPED_TRACE(std::string(c.name) + " on " + name);
        chmod(m.P(name).c_str(), 0751);
        RefPtr<QtKroAcl> acl(new QtKroAcl);
        acl->m_flags = c.aclFlags;
        RefPtr<QtVectS<QtKroAce>> aces(new QtVectS<QtKroAce>);
        for (const Ace& e : c.aces) aces->Add(RefPtr<QtKroAce>(new QtKroAce(e.type, e.flags, e.mask, S(e.who))));
        acl->m_aces = aces;
        RefPtr<QtKroAttrs> a = Set(KroAttrFlag::Acl);
        a->m_acl = acl;
        Answer r = s.Call(T::SetStat, new QtKroSetStat(S((std::string("/") + name).c_str()), a, KroReqPathType::Any));
        struct stat st;
        ASSERT_EQ(stat(m.P(name).c_str(), &st), 0);
        if (c.text) {
          EXPECT_EQ(r.Status(), 8);
          EXPECT_EQ(r.Message(), c.text);
          EXPECT_EQ(st.st_mode & 07777, 0751u);
          // A new folder with that ACL is refused the same way and not left.
          if (name[0] == 'd') {
            Answer made = s.Call(T::MkDir, new QtKroMkDir(S("/new"), a));
            EXPECT_EQ(made.Status(), 8);
            EXPECT_EQ(made.Message(), c.text);
            EXPECT_FALSE(fs::exists(m.P("new")));
          }
        } else {
          EXPECT_EQ(r.Status(), 0) << r.Message();
          EXPECT_EQ(st.st_mode & 07777, c.mode);
        }
      }
    }
  });
}

}  // namespace
