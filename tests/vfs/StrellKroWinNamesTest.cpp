// The local provider on real folders: listings, mkdir, rmdir, remove,
// rename and links, through file-system messages.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <tuple>

#include "fsproto/QtKroClose.h"
#include "fsproto/QtKroHandle.h"
#include "fsproto/QtKroData.h"
#include "fsproto/QtKroFileCopy.h"
#include "fsproto/QtKroSetStat.h"
#include "fsproto/QtKroWrite.h"
#include "fsproto/QtKroRead.h"
#include "fsproto/QtKroLink.h"
#include "fsproto/QtKroMkDir.h"
#include "fsproto/QtKroNames.h"
#include "fsproto/QtKroOpen.h"
#include "fsproto/QtKroOpenDir.h"
#include "fsproto/QtKroReadDir.h"
#include "fsproto/QtKroReadLink.h"
#include "fsproto/QtKroRemove.h"
#include "fsproto/QtKroRename.h"
#include "fsproto/QtKroRmDir.h"
#include "fsproto/QtKroStat.h"
#include "tests/platform/NameSwapper.h"
#include "tests/platform/OtherFileSystem.h"
#include "tests/vfs/WinProviderFixture.h"

using namespace wintest;
namespace fs = std::filesystem;

namespace {

constexpr int kOk = 0, kEof = 1, kNoSuchFile = 2, kPermissionDenied = 3, kOpUnsuccessful = 4, kNoSuchPath = 10,
              kExists = 11, kDirNotEmpty = 18, kNotADirectory = 19, kInvalidFilename = 20, kIsADirectory = 24, kTypeMismatch = 100;

// Every name of a listing, in the order of the replies, and each reply's
// size and end flag.
struct Listing {
  std::vector<std::string> names;
  std::map<std::string, RefPtrConst<QtKroAttrs>> attrs;
  std::vector<std::pair<size_t, bool>> replies;
  int last = -1;  // the status that ended it
  // The records of names left out, as they came.
  std::vector<std::string> leftOut;
};

Listing List(Session& s, const std::string& path) {
  Listing l;
  Answer open = s.Call(T::OpenDir, new QtKroOpenDir(S(path)));
  const QtKroHandle* h = open.As<QtKroHandle>();
  if (!h) {
    l.last = open.Status();
    return l;
  }
  for (int guard = 0; guard < 100000; ++guard) {
    Answer r = s.Call(T::ReadDir, new QtKroReadDir(h->m_handle));
    for (const auto& log : r.logs)
      if (static_cast<uint32_t>(log->m_code) == 27250) l.leftOut.push_back(vfstest::DescribeLog(log.GetRef()));
    const QtKroNames* names = r.As<QtKroNames>();
    if (!names) {
      l.last = r.Status();
      break;
    }
    l.replies.push_back({names->m_names->Size(), names->m_endOfList});
    for (uint64_t i = 0; i < names->m_names->Size(); ++i) {
      const QtKroName* n = names->m_names->At(i);
      const std::string name = plat::Utf16ToUtf8(std::u16string(n->m_fileName->data(), n->m_fileName->size()));
      l.names.push_back(name);
      l.attrs[name] = n->m_attrs;
    }
  }
  s.Call(T::Close, new QtKroClose(h->m_handle));
  return l;
}

TEST(StrellKroWinList, RepliesOfFiftyNamesWithTheirAttributes) {
  WinMount m;
  fs::create_directory(m.P("dir"));
  for (int i = 0; i < 117; ++i) WriteFile(m.P("dir/f" + std::to_string(i)), std::string(i, 'x'));
  WriteFile(m.P("dir/.hidden"), "");
  fs::create_directory(m.P("dir/sub"));
  fs::create_symlink("f1", m.P("dir/link"));
  // Names Linux allows are listed as themselves; those with no Windows
  // form (bytes that are no UTF-8, an image of the name mapping) are left
  // out, and one record says how many.
  for (const char* name : {"back\\slash", "star*", "ctl\x01", "bad\xFF", "q\xEF\x80\xBF", "\xC3"})
    WriteFile(m.P("dir/") + name, "");
  const struct timespec times[2] = {{1500000000, 0}, {1600000000, 123456700}};
  utimensat(AT_FDCWD, m.P("dir/f5").c_str(), times, 0);

  m.Run([&](Session& s) {
    const Listing l = List(s, "/dir");
    // 123 visible entries plus "." and "..": 50, 50 and 25, then Eof.
    ASSERT_EQ(l.replies.size(), 3u);
    EXPECT_EQ(l.replies[0], std::make_pair(size_t{50}, false));
    EXPECT_EQ(l.replies[1], std::make_pair(size_t{50}, false));
    EXPECT_EQ(l.replies[2], std::make_pair(size_t{25}, true));
    EXPECT_EQ(l.last, kEof);
    EXPECT_EQ(l.names[0], ".");
    EXPECT_EQ(l.names[1], "..");
    const std::set<std::string> unique(l.names.begin(), l.names.end());
    EXPECT_EQ(unique.size(), l.names.size());
    EXPECT_EQ(unique.count("star*") + unique.count("back\\slash") + unique.count("ctl\x01"), 3u);
    EXPECT_EQ(l.leftOut, std::vector<std::string>{"27250: [parameters]; path=" + plat::WindowsPathOf(m.P("dir")) +
                                                  "; leftOut#3"});

    const QtKroAttrs& f5 = l.attrs.at("f5").GetRef();
    EXPECT_EQ(static_cast<uint32_t>(f5.m_type), 1u);
    EXPECT_EQ(f5.m_size, 5u);
    EXPECT_EQ(f5.m_modifyTime, 1600000000u);
    EXPECT_EQ(f5.m_modifyTimeNs, 123456700u);
    EXPECT_EQ(f5.m_accessTime, 1500000000u);
    EXPECT_TRUE(f5.m_validAttrFlags & KroAttrFlag::ModifyTime);
    EXPECT_TRUE(f5.m_validAttrFlags & KroAttrFlag::LinkCount);
    EXPECT_EQ(f5.m_linkCount, 1u);
    EXPECT_EQ(f5.m_attrBitsValid, 0xFFu);
    EXPECT_EQ(f5.m_attrBits, 0u);
    EXPECT_EQ(static_cast<uint32_t>(l.attrs.at("sub")->m_type), 2u);
    EXPECT_EQ(static_cast<uint32_t>(l.attrs.at("link")->m_type), 3u);
    EXPECT_TRUE(l.attrs.at(".hidden")->m_attrBits & KroAttrBit::Hidden);

    // The mount's own root lists ".." too: only the top of the whole
    // virtual file system has no parent.
    const Listing top = List(s, "/");
    EXPECT_EQ(std::count(top.names.begin(), top.names.end(), ".."), 1);

    EXPECT_EQ(List(s, "/dir/f1").last, kNotADirectory);
    EXPECT_EQ(List(s, "/none").last, kNoSuchFile);
    EXPECT_EQ(List(s, "/none/deeper").last, kNoSuchPath);
  });

  // ShowHidden off leaves out the hidden entries.
  m.Run([&](Session& s) {
    const Listing l = List(s, "/dir");
    EXPECT_EQ(std::count(l.names.begin(), l.names.end(), ".hidden"), 0);
    EXPECT_EQ(l.names.size(), 124u);
  }, {{u"ShowHidden", u"No"}});
}

TEST(StrellKroWinList, TenThousandEntries) {
  WinMount m;
  fs::create_directory(m.P("big"));
  for (int i = 0; i < 10000; ++i) {
    const int fd = open(m.P("big/n" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "abcdefgh", static_cast<size_t>(i % 9)), i % 9);
    close(fd);
  }
  m.Run([&](Session& s) {
    const Listing l = List(s, "/big");
    EXPECT_EQ(l.last, kEof);
    EXPECT_EQ(l.names.size(), 10002u);
    const std::set<std::string> unique(l.names.begin(), l.names.end());
    EXPECT_EQ(unique.size(), 10002u);
    for (int i = 0; i < 10000; i += 331) EXPECT_EQ(l.attrs.at("n" + std::to_string(i))->m_size, uint64_t(i % 9));
    for (size_t r = 0; r + 1 < l.replies.size(); ++r) EXPECT_EQ(l.replies[r].first, 50u);
  });
}

TEST(StrellKroWinCreateRemove, MkDirMakesParentsAndRemovalsFailAsWindows) {
  WinMount m;
  fs::create_directory(m.P("A"));
  WriteFile(m.P("file"), "x");
  fs::create_directories(m.P("full/x"));
  fs::create_directories(m.P("target/keep"));
  fs::create_directory_symlink("target", m.P("dirlink"));
  m.Run([&](Session& s) {
    Answer a = s.Call(T::MkDir, new QtKroMkDir(S("/A/B/C/D"), nullptr));
    EXPECT_EQ(a.Status(), kOk);
    EXPECT_TRUE(fs::is_directory(m.P("A/B/C/D")));
    const std::vector<uint32_t> codes = a.Codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 29617u), 2) << codes.size();
    EXPECT_EQ(s.Call(T::MkDir, new QtKroMkDir(S("/A"), nullptr)).Status(), kExists);

    EXPECT_EQ(s.Call(T::RmDir, new QtKroRmDir(S("/full"))).Status(), kDirNotEmpty);
    EXPECT_EQ(s.Call(T::RmDir, new QtKroRmDir(S("/file"))).Status(), kNotADirectory);
    EXPECT_EQ(s.Call(T::RmDir, new QtKroRmDir(S("/A/B/C/D"))).Status(), kOk);
    EXPECT_FALSE(fs::exists(m.P("A/B/C/D")));

    EXPECT_EQ(s.Call(T::Remove, new QtKroRemove(S("/full"))).Status(), kIsADirectory);
    EXPECT_EQ(s.Call(T::Remove, new QtKroRemove(S("/none"))).Status(), kNoSuchFile);
    // A link to a directory goes, the directory stays.
    EXPECT_EQ(s.Call(T::Remove, new QtKroRemove(S("/dirlink"))).Status(), kOk);
    EXPECT_TRUE(fs::is_directory(m.P("target/keep")));
    EXPECT_EQ(s.Call(T::Remove, new QtKroRemove(S("/file"))).Status(), kOk);
    EXPECT_FALSE(fs::exists(m.P("file")));
  });
}

// A path that ends in "/" names what it spells: the name itself, which
// must be a folder. A symbolic link there is followed only where a Linux
// call would follow it (a look: STAT, LSTAT, OPENDIR) and only beneath the
// mount's root; a call that acts on the name (RMDIR, RENAME, REMOVE)
// refuses a link as "not a directory", as rmdir(2) and rename(2) do. So a
// link that leads out (one moved up with its folder climbs out) answers
// every kind of request alike whether or not anything stands outside
// where it leads, and nothing outside changes; a link to a folder inside
// answers as on Linux.
TEST(StrellKroWinNames, ATrailingSlashNeverFollowsALinkOut) {
  WinMount m;
  TempDir outside;
  const std::string out = fs::canonical(outside.Posix()).string();
  fs::create_directories(m.P("m"));
  fs::create_directories(m.P("in/sub"));
  fs::create_directory_symlink("../../" + fs::path(out).filename().string() + "/dir", m.P("m/climbs"));
  fs::create_directory_symlink(out + "/dir", m.P("m/abs"));
  fs::create_directory_symlink("../in", m.P("m/inside"));
  // What a request answered, told apart as a client tells answers apart.
  auto told = [](const Answer& a) {
    if (a.As<QtKroHandle>()) return std::string("handle");
    if (const auto* st = a.As<QtKroAttrs>()) return "attrs type " + std::to_string(static_cast<uint32_t>(st->m_type));
    return std::to_string(a.Status()) + " " + a.Message();
  };
  struct Kind {
    const char* what;
    std::function<Answer(Session&, const std::string&)> call;
  } kinds[] = {
      {"RMDIR", [](Session& s, const std::string& p) { return s.Call(T::RmDir, new QtKroRmDir(S(p))); }},
      {"RENAME", [](Session& s, const std::string& p) {
         return s.Call(T::Rename, new QtKroRename(S(p), S("/m/moved"), 0, KroReqPathType::Any));
       }},
      {"RENAME of a folder", [](Session& s, const std::string& p) {
         return s.Call(T::Rename, new QtKroRename(S(p), S("/m/moved"), 0, KroReqPathType::Directory));
       }},
      {"REMOVE", [](Session& s, const std::string& p) { return s.Call(T::Remove, new QtKroRemove(S(p))); }},
      {"MKDIR", [](Session& s, const std::string& p) { return s.Call(T::MkDir, new QtKroMkDir(S(p), nullptr)); }},
      {"READLINK", [](Session& s, const std::string& p) { return s.Call(T::ReadLink, new QtKroReadLink(S(p))); }},
      {"STAT", [](Session& s, const std::string& p) { return s.Call(T::Stat, new QtKroStat(S(p), 0, true)); }},
      {"LSTAT", [](Session& s, const std::string& p) { return s.Call(T::Stat, new QtKroStat(S(p), 0, false)); }},
      {"OPENDIR", [](Session& s, const std::string& p) {
         Answer a = s.Call(T::OpenDir, new QtKroOpenDir(S(p)));
         if (const auto* h = a.As<QtKroHandle>()) s.Call(T::Close, new QtKroClose(h->m_handle));
         return a;
       }},
  };
  m.Run([&](Session& s) {
    for (const Kind& k : kinds) {
      for (const char* link : {"m/climbs", "m/abs"}) {
        SCOPED_TRACE(std::string(k.what) + " /" + link + "/");
        std::string answers[2];
        for (const bool there : {true, false}) {
          fs::remove_all(out + "/dir");
          if (there) {
            fs::create_directories(out + "/dir");
            WriteFile(out + "/dir/keep", "K");
          }
          answers[there] = told(k.call(s, std::string("/") + link + "/"));
          EXPECT_EQ(answers[there].find(out), std::string::npos) << answers[there];
          EXPECT_TRUE(fs::is_symlink(m.P(link)));
          EXPECT_FALSE(fs::exists(fs::symlink_status(m.P("m/moved"))));
          EXPECT_EQ(fs::exists(out + "/dir/keep"), there);
        }
        EXPECT_EQ(answers[true], answers[false]);
        EXPECT_NE(answers[true].rfind("0 ", 0), 0u) << "a request through a link out was served";
      }
    }
    // A link to a folder inside: looked through, never acted on through.
    const std::string dirType = std::to_string(static_cast<uint32_t>(KroType::Directory));
    const std::pair<const char*, std::string> inside[] = {
        {"RMDIR", std::to_string(kNotADirectory)}, {"RENAME", std::to_string(kNotADirectory)},
        {"RENAME of a folder", std::to_string(kNotADirectory)}, {"REMOVE", std::to_string(kNotADirectory)},
        {"STAT", "attrs type " + dirType}, {"LSTAT", "attrs type " + dirType}, {"OPENDIR", "handle"},
    };
    for (const auto& [what, answer] : inside) {
      SCOPED_TRACE(std::string(what) + " /m/inside/");
      for (const Kind& k : kinds) {
        if (k.what != std::string(what)) continue;
        const std::string a = told(k.call(s, "/m/inside/"));
        EXPECT_EQ(a.substr(0, answer.size()), answer) << a;
      }
      EXPECT_TRUE(fs::is_symlink(m.P("m/inside")));
      EXPECT_TRUE(fs::is_directory(m.P("in/sub")));
    }
  });
}

TEST(StrellKroWinRename, OverwriteOnlyWhenAskedAndTheRequiredType) {
  WinMount m;
  WriteFile(m.P("a"), "A");
  WriteFile(m.P("b"), "B");
  fs::create_directory(m.P("dir"));
  m.Run([&](Session& s) {
    EXPECT_EQ(s.Call(T::Rename, new QtKroRename(S("/a"), S("/b"), 0, KroReqPathType::Any)).Status(), kExists);
    EXPECT_EQ(ReadFile(m.P("b")), "B");
    EXPECT_EQ(s.Call(T::Rename, new QtKroRename(S("/a"), S("/b"), 1, KroReqPathType::Any)).Status(), kOk);
    EXPECT_EQ(ReadFile(m.P("b")), "A");
    Answer wrongType = s.Call(T::Rename, new QtKroRename(S("/dir"), S("/dir2"), 0, KroReqPathType::File));
    EXPECT_EQ(wrongType.Status(), kTypeMismatch);
    EXPECT_TRUE(fs::is_directory(m.P("dir")));
    EXPECT_EQ(s.Call(T::Rename, new QtKroRename(S("/dir"), S("/dir2"), 0, KroReqPathType::Directory)).Status(), kOk);
    EXPECT_TRUE(fs::is_directory(m.P("dir2")));
    EXPECT_EQ(s.Call(T::Rename, new QtKroRename(S("/none"), S("/x"), 0, KroReqPathType::Any)).Status(), kNoSuchFile);
  });
}

// A rename acts on a link itself, as rename(2) does, whether or not a type
// is required (the root requires one where a name is blocked for one kind
// of object). A link is neither a file nor a folder for that type: what it
// leads to may be either kind, and may change after any look. So a link
// renamed with a required type is refused, its target never moved; without
// one the link moves, unless its text would lead out from its new folder.
// Under a root folder and on the drives alike.
TEST(StrellKroWinRename, ALinkIsRenamedItselfAndMeetsNoRequiredType) {
  struct Row {
    const char* from;
    const char* to;
    KroReqPathType type;
    int status;
  } rows[] = {
      {"lf", "lf2", KroReqPathType::File, kTypeMismatch},
      {"lf", "lf2", KroReqPathType::Directory, kTypeMismatch},
      {"ld", "ld2", KroReqPathType::File, kTypeMismatch},
      {"ld", "ld2", KroReqPathType::Directory, kTypeMismatch},
      {"d/sub/up", "up", KroReqPathType::File, kTypeMismatch},  // "../f": out from the top folder
      {"d/sub/up", "up", KroReqPathType::Any, kPermissionDenied},
      {"lf", "lf2", KroReqPathType::Any, kOk},
      {"ld", "ld2", KroReqPathType::Any, kOk},
  };
  for (const bool drives : {false, true}) {
    WinMount m;
    // On the drives, the folder is drive D's root.
    std::optional<DrivesSetting> setting;
    if (drives) setting.emplace("C=/,D=" + m.Root());
    const std::string prefix = drives ? "/D/" : "/";
    m.Run([&](Session& s) {
      for (const Row& r : rows) {
        SCOPED_TRACE(std::string(drives ? "drives " : "root ") + r.from + " -> " + r.to + " type " +
                     std::to_string(static_cast<int>(r.type)));
        fs::create_directories(m.P("d/sub"));
        WriteFile(m.P("d/f"), "F");
        fs::create_symlink("d/f", m.P("lf"));
        fs::create_symlink("d", m.P("ld"));
        fs::create_symlink("../f", m.P("d/sub/up"));
        const std::string text = fs::read_symlink(m.P(r.from)).string();
        EXPECT_EQ(s.Call(T::Rename, new QtKroRename(S(prefix + r.from), S(prefix + r.to), 0, r.type)).Status(),
                  r.status);
        // The targets stay where they were, untouched.
        EXPECT_EQ(ReadFile(m.P("d/f")), "F");
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(m.P("d/sub"))));
        // The link moved, or stayed where it was, with its text.
        const std::string at = m.P(r.status == kOk ? r.to : r.from);
        EXPECT_TRUE(fs::is_symlink(at));
        if (fs::is_symlink(at)) {
          EXPECT_EQ(fs::read_symlink(at).string(), text);
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(m.P(r.status == kOk ? r.from : r.to))));
        for (const char* name : {"lf", "lf2", "ld", "ld2", "up", "d/sub/up"}) fs::remove_all(m.P(name));
      }
    }, drives ? std::vector<std::pair<std::u16string, std::u16string>>{{u"RootPath", u"/"}}
              : std::vector<std::pair<std::u16string, std::u16string>>{});
  }
}

// Another writer swaps a file and a link to another file under the old
// name, over and over, while the file is renamed with a required type: the
// name is looked at, then opened, and a link put in between is opened as
// itself, never followed. Whatever the timing, the link's target stays
// where it is; both outcomes (renamed and refused) were met, and a link
// swapped in after the look was seen renamed itself.
TEST(StrellKroWinRename, ALinkSwappedInAfterTheLookIsNotFollowed) {
  WinMount m;
  fs::create_directories(m.P("a"));
  WriteFile(m.P("a/x"), "X");
  WriteFile(m.P("a/t"), "T");
  fs::create_symlink("t", m.P("a/spare"));
  int moved = 0, refused = 0, linkMoved = 0;
  std::string wrong;
  NameSwapper swapper(m.P("a"), "x", "spare");
  m.Run([&](Session& s) {
    // So many rounds, and on until a swap has fallen after the look (the
    // link itself renamed) and both outcomes were met; the bound only ends
    // a run that never met them.
    for (int i = 0; wrong.empty() && i < 20000 && (i < 3000 || !(linkMoved && refused)); ++i) {
      const int status = s.Call(T::Rename, new QtKroRename(S("/a/x"), S("/a/y"), 0, KroReqPathType::File)).Status();
      if (status != kOk) {
        if (status == kTypeMismatch) ++refused;
        continue;
      }
      ++moved;
      // The file, or (where the names were swapped between the handle's
      // check and the rename by its name) the link itself: never the
      // link's target.
      const bool link = fs::is_symlink(m.P("a/y"));
      linkMoved += link;
      if (ReadFile(m.P("a/t")) != "T" || (!link && ReadFile(m.P("a/y")) != "X"))
        wrong = "round " + std::to_string(i) + ": " + ReadFile(m.P("a/y"));
      // Back where the swapper finds it (which stands still while one of
      // the two names is missing).
      fs::rename(m.P("a/y"), m.P(fs::exists(fs::symlink_status(m.P("a/x"))) ? "a/spare" : "a/x"));
    }
  });
  swapper.Stop();
  EXPECT_EQ(wrong, "") << "the link's target was renamed";
  EXPECT_EQ(ReadFile(m.P("a/t")), "T");
  EXPECT_GT(moved, 0);
  EXPECT_GT(refused, 0);
  EXPECT_GT(linkMoved, 0) << "no swap fell after the look";
}

// Whether a name may be replaced is its folder's to say, as rename(2)
// answers: a folder replaces an empty folder when asked to (by path, and
// by handle when a type is required); a folder that is not empty, a file
// onto a folder and a folder onto a file are answered as such; and
// without "Overwrite" an existing name stays.
TEST(StrellKroWinRename, AFolderReplacesAnEmptyFolderWhenAsked) {
  WinMount m;
  for (const char* dir : {"a", "b", "empty", "empty2", "full/x", "kept"}) fs::create_directories(m.P(dir));
  WriteFile(m.P("a/in"), "A");
  WriteFile(m.P("b/in"), "B");
  WriteFile(m.P("file"), "F");
  m.Run([&](Session& s) {
    struct Case {
      const char* from;
      const char* to;
      uint32_t flags;
      KroReqPathType type;
      int status;
    } cases[] = {
        {"/a", "/kept", 0, KroReqPathType::Any, kExists},
        {"/a", "/full", 1, KroReqPathType::Any, kDirNotEmpty},
        {"/a", "/full", 1, KroReqPathType::Directory, kDirNotEmpty},
        {"/file", "/kept", 1, KroReqPathType::Any, kIsADirectory},
        {"/kept", "/file", 1, KroReqPathType::Any, kNotADirectory},
        {"/a", "/empty", 1, KroReqPathType::Any, kOk},
        {"/b", "/empty2", 1, KroReqPathType::Directory, kOk},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
      EXPECT_EQ(s.Call(T::Rename, new QtKroRename(S(c.from), S(c.to), c.flags, c.type)).Status(), c.status);
    }
  });
  EXPECT_EQ(ReadFile(m.P("empty/in")), "A");
  EXPECT_EQ(ReadFile(m.P("empty2/in")), "B");
  EXPECT_FALSE(fs::exists(m.P("a")) || fs::exists(m.P("b")));
  EXPECT_TRUE(fs::exists(m.P("full/x")) && fs::is_directory(m.P("kept")) && fs::exists(m.P("file")));
}

TEST(StrellKroWinRename, AcrossFileSystemsCopiesUnlessAtomic) {
  WinMount m;
  OtherFileSystem other(m.Root());
  KRO_NEED_OTHER_FILE_SYSTEM(other);
  const std::string shm = other.Path();
  // The drive view: D: is the folder, E: the tmpfs one.
  DrivesSetting drives("C=/,D=" + m.Root() + ",E=" + shm);
  WriteFile(m.P("f"), "payload");
  WriteFile(m.P("g"), "other");
  m.Run([&](Session& s) {
    // "Atomic" alone forbids the copy.
    EXPECT_EQ(s.Call(T::Rename, new QtKroRename(S("/D/g"), S("/E/g"), 2, KroReqPathType::Any)).Status(),
              kOpUnsuccessful);
    EXPECT_TRUE(fs::exists(m.P("g")));
    EXPECT_EQ(s.Call(T::Rename, new QtKroRename(S("/D/f"), S("/E/f"), 0, KroReqPathType::Any)).Status(), kOk);
    EXPECT_EQ(ReadFile(shm + "/f"), "payload");
    EXPECT_FALSE(fs::exists(m.P("f")));
    // By handle (a required type), a file across volumes is left to the
    // caller to copy.
    EXPECT_EQ(s.Call(T::Rename, new QtKroRename(S("/D/g"), S("/E/g"), 0, KroReqPathType::File)).Status(), 8);
  }, {{u"RootPath", u"/"}});
}

// A move across file systems whose source another writer saves anew
// while it is copied (a newer file exchanged in under its name when the
// copy first reads it) keeps the newer source, and the client hears that
// the move failed and why. A round counts where the exchange found the
// source; the rounds go on until one did.
TEST(StrellKroWinRename, AcrossFileSystemsASourceChangedMeanwhileStays) {
  WinMount m;
  OtherFileSystem other(m.Root());
  KRO_NEED_OTHER_FILE_SYSTEM(other);
  const std::string shm = other.Path();
  DrivesSetting drives("C=/,D=" + m.Root() + ",E=" + shm);
  m.Run([&](Session& s) {
    bool exercised = false;
    for (int attempt = 0; attempt < 20 && !exercised; ++attempt) {
      // A round that moved the file whole leaves its copy: gone, so that
      // the next move meets a free name, as the first one did.
      std::error_code ec;
      fs::remove(shm + "/f", ec);
      WriteFile(m.P("f"), std::string(16 << 20, 'o'));
      WriteFile(m.P("newer"), "NEWER");
      SourceChanger writer(m.P("f"), m.P("newer"), false);
      ASSERT_TRUE(writer.Ready());
      Answer a = s.Call(T::Rename, new QtKroRename(S("/D/f"), S("/E/f"), 0, KroReqPathType::Any));
      exercised = writer.Changed();
      if (!exercised) continue;
      EXPECT_EQ(a.Status(), kOpUnsuccessful);
      EXPECT_NE(a.Message().find("changed by another writer"), std::string::npos) << a.Message();
      EXPECT_EQ(ReadFile(m.P("f")), "NEWER");
    }
    EXPECT_TRUE(exercised) << "no save fell while the source was copied";
  }, {{u"RootPath", u"/"}});
}

TEST(StrellKroWinLinks, SymbolicAndHardLinksStayInsideTheMount) {
  WinMount m;
  TempDir outside;
  WriteFile(outside.Posix("secret"), "S");
  fs::create_directories(m.P("d/e"));
  WriteFile(m.P("d/t"), "T");
  fs::create_symlink(outside.Posix("secret"), m.P("planted"));
  fs::create_symlink(outside.Posix(""), m.P("planted-dir"));
  fs::create_symlink("../" + fs::path(m.Root()).filename().string() + "/d/t", m.P("climbs"));
  fs::create_symlink("../../../../../../../../../../../../etc/passwd", m.P("d/climbs-far"));
  fs::create_symlink("/nonexistent-kro-place/x", m.P("dangling-out"));
  fs::create_symlink(m.P("d/none"), m.P("missing-in"));
  m.Run([&](Session& s) {
    EXPECT_EQ(s.Call(T::Link, new QtKroLink(S("/d/e/l"), S("/d/t"), true, KroReqPathType::Any)).Status(), kOk);
    EXPECT_EQ(fs::read_symlink(m.P("d/e/l")).string(), "../t");
    Answer rl = s.Call(T::ReadLink, new QtKroReadLink(S("/d/e/l")));
    ASSERT_NE(rl.As<QtKroName>(), nullptr) << rl.Status();
    // A relative link inside the mount reads back as its own text.
    EXPECT_EQ(vfstest::N(rl.As<QtKroName>()->m_fileName->AsSeq()), "../t");

    EXPECT_EQ(s.Call(T::Link, new QtKroLink(S("/d/h"), S("/d/t"), false, KroReqPathType::Any)).Status(), kOk);
    EXPECT_EQ(fs::hard_link_count(m.P("d/t")), 2u);
    EXPECT_EQ(s.Call(T::Link, new QtKroLink(S("/d/h2"), S("/d"), false, KroReqPathType::Any)).Status(),
              kPermissionDenied);

    Answer notLink = s.Call(T::ReadLink, new QtKroReadLink(S("/d/t")));
    EXPECT_EQ(notLink.Status(), kOpUnsuccessful);
    EXPECT_EQ(notLink.Message(), "The path specified is not a symbolic link.");
    // A link that leads out of the mount has no target here: no such
    // path, with nothing of where it leads; one that leads to nothing
    // inside is no such file.
    for (const auto& [link, status] : {std::pair{"/planted", kNoSuchPath}, std::pair{"/planted-dir", kNoSuchPath},
                                       std::pair{"/climbs", kNoSuchPath}, std::pair{"/d/climbs-far", kNoSuchPath},
                                       std::pair{"/dangling-out", kNoSuchPath}, std::pair{"/missing-in", kNoSuchFile}}) {
      SCOPED_TRACE(link);
      Answer a = s.Call(T::ReadLink, new QtKroReadLink(S(link)));
      EXPECT_EQ(a.Status(), status);
      EXPECT_EQ(a.Message().find(outside.Posix("")), std::string::npos) << a.Message();
      EXPECT_EQ(a.Message().find("outside"), std::string::npos) << a.Message();
      if (status == kNoSuchPath) {
        EXPECT_NE(a.Log(33200).find("points outside this provider"), std::string::npos) << a.Log(33200);
      }
    }
    // Nor is a symbolic link made through it.
    EXPECT_NE(s.Call(T::Link, new QtKroLink(S("/l2"), S("/planted"), true, KroReqPathType::Any)).Status(), kOk);
  });
  EXPECT_EQ(ReadFile(outside.Posix("secret")), "S");
  // Where a drive holds everything ("/"), a text that climbs above the
  // drive's root stays on it, as the system resolves it: answered.
  DrivesSetting drives("C=/");
  m.Run([&](Session& s) {
    Answer a = s.Call(T::ReadLink, new QtKroReadLink(S("/C" + m.P("d/climbs-far"))));
    ASSERT_NE(a.As<QtKroName>(), nullptr) << a.Status();
    EXPECT_EQ(vfstest::N(a.As<QtKroName>()->m_fileName->AsSeq()), "/C/etc/passwd");
  }, {{u"RootPath", u"/"}});
}

// Each link made is one success record and one answer, up to the end of
// the session: a symbolic link with a relative text (which the provider
// serves through a copy of the request with the joined target), one with
// an absolute target and a hard link alike.
TEST(StrellKroWinLinks, EachLinkMadeIsOneSuccessRecordAndOneAnswer) {
  WinMount m;
  fs::create_directories(m.P("d"));
  WriteFile(m.P("d/f"), "F");
  vfstest::Seen all;
  m.Run([&](Session& s) {
    EXPECT_EQ(s.Call(T::Link, new QtKroLink(S("/d/rel"), S("f"), true, KroReqPathType::Any)).Status(), kOk);
    EXPECT_EQ(s.Call(T::Link, new QtKroLink(S("/d/up"), S("../d/f"), true, KroReqPathType::Any)).Status(), kOk);
    EXPECT_EQ(s.Call(T::Link, new QtKroLink(S("/d/abs"), S("/d/f"), true, KroReqPathType::Any)).Status(), kOk);
    EXPECT_EQ(s.Call(T::Link, new QtKroLink(S("/d/hard"), S("/d/f"), false, KroReqPathType::Any)).Status(), kOk);
  }, {}, &all);
  EXPECT_EQ(fs::read_symlink(m.P("d/rel")).string(), "f");
  EXPECT_EQ(fs::read_symlink(m.P("d/up")).string(), "../d/f");
  std::vector<uint32_t> codes;
  for (const auto& l : all.logs)
    if (static_cast<uint32_t>(l->m_code) / 1000 == 34) codes.push_back(static_cast<uint32_t>(l->m_code));
  EXPECT_EQ(codes, (std::vector<uint32_t>{34000, 34000, 34000, 34000})) << all.Join();
  std::vector<uint32_t> answered;
  for (const auto& r : all.responses) answered.push_back(r->m_id);
  EXPECT_EQ(answered, (std::vector<uint32_t>{1, 2, 3, 4})) << all.Join();
}

// "." and ".." show what a STAT of their folders shows: mode, owner and
// group, and times; at the mount's root ".." is that root itself.
TEST(StrellKroWinList, DotsCarryTheirFoldersOwnAttributes) {
  WinMount m;
  fs::create_directories(m.P("outer/inner"));
  ::chmod(m.P("outer").c_str(), 0700);
  ::chmod(m.P("outer/inner").c_str(), 0750);
  ::chmod(m.P("").c_str(), 0710);
  const struct timespec outerTimes[2] = {{1000000000, 0}, {1100000000, 0}};
  const struct timespec innerTimes[2] = {{1200000000, 0}, {1300000000, 0}};
  const struct timespec rootTimes[2] = {{1400000000, 0}, {1500000000, 0}};
  utimensat(AT_FDCWD, m.P("outer/inner").c_str(), innerTimes, 0);
  utimensat(AT_FDCWD, m.P("outer").c_str(), outerTimes, 0);
  utimensat(AT_FDCWD, m.P("").c_str(), rootTimes, 0);
  m.Run([&](Session& s) {
    auto stat = [&](const char* path) {
      Answer a = s.Call(T::Stat, new QtKroStat(S(path), KroAttrFlag::OwnerGroup, true));
      const QtKroAttrs* attrs = a.As<QtKroAttrs>();
      return attrs ? RefPtrConst<QtKroAttrs>(attrs) : RefPtrConst<QtKroAttrs>();
    };
    struct Case {
      const char* listed;
      const char* dot;
      const char* dotDot;
      uint32_t dotMode, dotDotMode;
    };
    for (const Case& c : {Case{"/outer/inner", "/outer/inner", "/outer", 0750, 0700},
                          Case{"/outer", "/outer", "/", 0700, 0710},
                          Case{"/", "/", "/", 0710, 0710}}) {
      SCOPED_TRACE(c.listed);
      const Listing l = List(s, c.listed);
      ASSERT_GE(l.names.size(), 2u);
      ASSERT_EQ(l.names[0], ".");
      ASSERT_EQ(l.names[1], "..");
      for (const auto& [name, path, mode] :
           {std::tuple{".", c.dot, c.dotMode}, std::tuple{"..", c.dotDot, c.dotDotMode}}) {
        SCOPED_TRACE(name);
        const RefPtrConst<QtKroAttrs> listed = l.attrs.at(name);
        const RefPtrConst<QtKroAttrs> stated = stat(path);
        ASSERT_TRUE(listed && stated);
        EXPECT_TRUE(listed->m_validAttrFlags & KroAttrFlag::Permissions);
        EXPECT_EQ(listed->m_permissions & 07777, mode);
        EXPECT_EQ(listed->m_permissions, stated->m_permissions);
        ASSERT_TRUE(listed->m_validAttrFlags & KroAttrFlag::OwnerGroup);
        ASSERT_TRUE(listed->m_owner && listed->m_group && stated->m_owner && stated->m_group);
        EXPECT_EQ(vfstest::N(listed->m_owner->AsSeq()), vfstest::N(stated->m_owner->AsSeq()));
        EXPECT_EQ(vfstest::N(listed->m_group->AsSeq()), vfstest::N(stated->m_group->AsSeq()));
        // (not the access time: reading the folder may move it)
        EXPECT_EQ(listed->m_modifyTime, stated->m_modifyTime);
        EXPECT_EQ(listed->m_createTime, stated->m_createTime);
      }
    }
  });
}

// Every entry of a listing, "." and ".." with them, carries what a STAT of
// it gives, field by field: a folder's size and number of links, a hard
// link's count, a symbolic link's own attributes (LSTAT); and so do the
// drives of the drive view.
TEST(StrellKroWinList, EntriesCarryWhatAStatOfEachGives) {
  WinMount m;
  fs::create_directories(m.P("l/d/sub1"));
  fs::create_directories(m.P("l/d/sub2"));
  WriteFile(m.P("l/f"), "12345");
  WriteFile(m.P("l/.hidden"), "h");
  WriteFile(m.P("l/ro"), "r");
  ::chmod(m.P("l/ro").c_str(), 0444);
  ::link(m.P("l/f").c_str(), m.P("l/hard").c_str());
  fs::create_symlink("f", m.P("l/lnk"));
  fs::create_symlink("d", m.P("l/dirlnk"));
  fs::create_symlink("none", m.P("l/dangling"));
  ::mkfifo(m.P("l/fifo").c_str(), 0600);
  auto dump = [](const QtKroAttrs& a) { return vfstest::N(a.Dump(DumpIndent(), false).AsSeq()); };
  auto compare = [&](Session& s, const std::string& listed, size_t atLeast) {
    const Listing l = List(s, listed);
    EXPECT_GE(l.names.size(), atLeast);
    for (const std::string& name : l.names) {
      SCOPED_TRACE(listed + " " + name);
      // "." is the listed folder, ".." the one above ("/" for "/l" and "/").
      const std::string path = name == "." ? listed : name == ".." ? "/" : (listed == "/" ? "" : listed) + "/" + name;
      Answer a = s.Call(T::Stat, new QtKroStat(S(path), KroAttrFlag::OwnerGroup, false));
      const QtKroAttrs* stated = a.As<QtKroAttrs>();
      if (name == "fifo" && !stated) continue;  // only files and folders open here
      ASSERT_NE(stated, nullptr) << a.Status();
      // (reading a folder may move its access time: not compared for ".")
      auto shown = [&](const QtKroAttrs& a) {
        std::string text = dump(a);
        if (name == ".") text = std::regex_replace(text, std::regex("m_accessTime(Ns)?: [0-9]+"), "");
        return text;
      };
      EXPECT_EQ(shown(l.attrs.at(name).GetRef()), shown(*stated));
    }
  };
  m.Run([&](Session& s) { compare(s, "/l", 11); });
  struct stat d;
  ASSERT_EQ(::stat(m.P("l/d").c_str(), &d), 0);
  m.Run([&](Session& s) {
    const Listing l = List(s, "/l");
    const QtKroAttrs& a = l.attrs.at("d").GetRef();
    EXPECT_EQ(a.m_size, static_cast<uint64_t>(d.st_size));
    EXPECT_EQ(a.m_linkCount, static_cast<uint32_t>(d.st_nlink));
    EXPECT_EQ(l.attrs.at("hard")->m_linkCount, 2u);
  });
  // The drive view: D: is the mount's folder.
  DrivesSetting drives("C=/,D=" + m.Root());
  m.Run([&](Session& s) { compare(s, "/", 2); }, {{u"RootPath", u"/"}});
}

// A name no file here may have (one that holds an image of the name
// mapping, or bytes that were no UTF-8) is a name of no file: looking it up
// finds nothing, even where a file of that very name lies on disk or one
// whose name holds the character the image stands for, while making it
// stays refused with the text that says why.
TEST(StrellKroWinNames, ANameNoFileMayHaveIsMissingUnlessItIsMade) {
  WinMount m;
  fs::create_directory(m.P("d"));
  WriteFile(m.P("f"), "F");
  WriteFile(m.P("a\xEF\x80\xAA" "b"), "image");  // "a", U+F02A, "b"
  WriteFile(m.P("a*b"), "star");
  WriteFile(m.P("d/q?"), "question");
  auto path = [](const std::string& utf8) { return S(utf8); };
  const char16_t lone[] = {u'/', u'b', 0xDCFF, 0};
  const std::vector<RefPtr<QtStr>> names = {
      path("/a\xEF\x80\xAA" "b"), path("/d/q\xEF\x80\xBF"), path("/c\xEF\x80\x81" "d"),
      path("/x\xEF\x81\xBC" "y/f"), path("/lt\xEF\x80\xBC"), RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(lone)))};
  m.Run([&](Session& s) {
    for (const RefPtr<QtStr>& name : names) {
      SCOPED_TRACE(vfstest::N(name->AsSeq()));
      EXPECT_EQ(s.Call(T::Stat, new QtKroStat(name, 0, true)).Status(), kNoSuchFile);
      EXPECT_EQ(s.Call(T::Stat, new QtKroStat(name, 0, false)).Status(), kNoSuchFile);
      EXPECT_EQ(s.Call(T::Remove, new QtKroRemove(name)).Status(), kNoSuchFile);
      EXPECT_EQ(s.Call(T::RmDir, new QtKroRmDir(name)).Status(), kNoSuchFile);
      EXPECT_EQ(s.Call(T::OpenDir, new QtKroOpenDir(name)).Status(), kNoSuchFile);
      EXPECT_EQ(s.Call(T::ReadLink, new QtKroReadLink(name)).Status(), kNoSuchFile);
      for (uint32_t disposition : {KroOpenFlag::OpenExisting, KroOpenFlag::TruncateExisting})
        EXPECT_EQ(s.Call(T::Open, new QtKroOpen(name, KroAccessFlag::Read | KroAccessFlag::Write, disposition,
                                                new QtKroAttrs))
                      .Status(),
                  kNoSuchFile);
      // A rename, a hard link or a copy from such a name looks it up too,
      // also when its other path could not be made either.
      for (const RefPtr<QtStr>& to : {S("/new"), name}) {
        EXPECT_EQ(s.Call(T::Rename, new QtKroRename(name, to, 0, KroReqPathType::Any)).Status(), kNoSuchFile);
        EXPECT_EQ(s.Call(T::Link, new QtKroLink(to, name, false, KroReqPathType::Any)).Status(), kNoSuchFile);
        EXPECT_EQ(s.Call(T::FileCopy, new QtKroFileCopy(name, to, true)).Status(), kNoSuchFile);
      }

      const Answer made[] = {
          s.Call(T::MkDir, new QtKroMkDir(name, new QtKroAttrs)),
          s.Call(T::Open, new QtKroOpen(name, KroAccessFlag::Write, KroOpenFlag::CreateNew, new QtKroAttrs)),
          s.Call(T::Open, new QtKroOpen(name, KroAccessFlag::Write, KroOpenFlag::OpenOrCreate, new QtKroAttrs)),
          s.Call(T::Rename, new QtKroRename(S("/f"), name, 0, KroReqPathType::Any)),
          s.Call(T::Link, new QtKroLink(name, S("/f"), false, KroReqPathType::Any)),
          s.Call(T::Link, new QtKroLink(name, S("/f"), true, KroReqPathType::Any)),
      };
      for (const Answer& a : made) {
        EXPECT_EQ(a.Status(), kInvalidFilename);
        EXPECT_NE(a.Message().find("not allowed"), std::string::npos) << a.Message();
        // Its record names the path as the client sent it, never a Windows
        // path, whose images the log would turn back into another name.
        std::string records;
        for (const auto& l : a.logs) records += vfstest::DescribeLog(l.GetRef()) + "\n";
        EXPECT_NE(records.find(vfstest::N(name->AsSeq())), std::string::npos) << records;
        EXPECT_EQ(records.find(plat::Utf16ToUtf8(m.WinRoot())), std::string::npos) << records;
      }
    }
  });
  std::set<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(m.Root())) left.insert(e.path().string().substr(m.Root().size()));
  EXPECT_EQ(left, (std::set<std::string>{"/d", "/d/q?", "/f", "/a\xEF\x80\xAA" "b", "/a*b"}));
  EXPECT_EQ(ReadFile(m.P("f")), "F");
  EXPECT_EQ(ReadFile(m.P("a\xEF\x80\xAA" "b")), "image");
  EXPECT_EQ(ReadFile(m.P("a*b")), "star");
  EXPECT_EQ(ReadFile(m.P("d/q?")), "question");
}

// Names Linux allows that a Windows reading would take for something else:
// a separator, a stream, a drive, a wildcard, a run of dots, a device.
const std::vector<std::string> kLinuxNames = {
    "notes?.txt", "a\\b",  "say \"hi\"", "x|y",   "<a>",  "...",      "....", "c\x01" "d", "tab\tx", "del\x7F",
    "2024-01-01T10:00:00.log", "a:b:c", "x::$DATA", "C:", "b:", "\\", ":", "*", "CON", "f~1", "x.", "y "};

// The whole tree below a folder: each path with its kind and content (a
// link's text).
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> t;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = e.path().string().substr(root.size());
    if (e.is_symlink()) t[rel] = "link:" + fs::read_symlink(e.path()).string();
    else if (e.is_directory()) t[rel] = "dir";
    else t[rel] = "file:" + ReadFile(e.path().string());
  }
  return t;
}

// The files a Windows reading of those names would reach instead.
void MakeDecoys(const WinMount& m) {
  for (const char* f : {"notes", "x", "b", "a:b", "2024-01-01T10"}) WriteFile(m.P(f), "decoy");
  fs::create_directories(m.P("a"));
  WriteFile(m.P("a/b"), "decoy");
  fs::create_directories(m.P("C/x"));
}

// Every such name that lies on disk is listed, found, read, renamed,
// linked, set and removed as itself, and nothing else changes.
TEST(StrellKroWinNames, EveryNameLinuxAllowsIsServedAsItself) {
  WinMount m;
  MakeDecoys(m);
  for (const std::string& n : kLinuxNames) WriteFile(m.P(n), "is " + n);
  const std::map<std::string, std::string> before = Tree(m.Root());
  m.Run([&](Session& s) {
    const Listing l = List(s, "/");
    for (const std::string& n : kLinuxNames) EXPECT_EQ(std::count(l.names.begin(), l.names.end(), n), 1) << n;
    EXPECT_TRUE(l.leftOut.empty());
    for (const std::string& n : kLinuxNames) {
      SCOPED_TRACE(n);
      const std::string p = "/" + n;
      Answer st = s.Call(T::Stat, new QtKroStat(S(p), 0, false));
      ASSERT_NE(st.As<QtKroAttrs>(), nullptr) << st.Status();
      EXPECT_EQ(st.As<QtKroAttrs>()->m_size, n.size() + 3);
      Answer open = s.Call(T::Open, new QtKroOpen(S(p), KroAccessFlag::Read, KroOpenFlag::OpenExisting, new QtKroAttrs));
      const QtKroHandle* h = open.As<QtKroHandle>();
      ASSERT_NE(h, nullptr) << open.Status();
      Answer read = s.Call(T::Read, new QtKroRead(h->m_handle, 0, 100));
      ASSERT_NE(read.As<QtKroData>(), nullptr) << read.Status();
      const SeqPtr<unsigned char> got = read.As<QtKroData>()->m_data->GetData();
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data()), got.size()), "is " + n);
      EXPECT_EQ(s.Call(T::Close, new QtKroClose(h->m_handle)).Status(), kOk);
      // Set-stat, rename there and back, a hard and a symbolic link.
      RefPtr<QtKroAttrs> mode(new QtKroAttrs);
      mode->m_validAttrFlags = KroAttrFlag::Permissions;
      mode->m_permissions = 0604;
      EXPECT_EQ(s.Call(T::SetStat, new QtKroSetStat(S(p), mode, KroReqPathType::Any)).Status(), kOk);
      struct stat sb{};
      EXPECT_EQ(lstat(m.P(n).c_str(), &sb), 0);
      EXPECT_EQ(sb.st_mode & 07777, 0604u);
      EXPECT_EQ(s.Call(T::Rename, new QtKroRename(S(p), S(p + "\\moved"), 0, KroReqPathType::Any)).Status(), kOk);
      EXPECT_EQ(ReadFile(m.P(n + "\\moved")), "is " + n);
      EXPECT_EQ(s.Call(T::Rename, new QtKroRename(S(p + "\\moved"), S(p), 0, KroReqPathType::Any)).Status(), kOk);
      EXPECT_EQ(s.Call(T::Link, new QtKroLink(S(p + ":hard"), S(p), false, KroReqPathType::Any)).Status(), kOk);
      EXPECT_EQ(fs::hard_link_count(m.P(n)), 2u);
      EXPECT_EQ(s.Call(T::Link, new QtKroLink(S(p + ":sym"), S(n), true, KroReqPathType::Any)).Status(), kOk);
      EXPECT_EQ(fs::read_symlink(m.P(n + ":sym")).string(), n);
      Answer rl = s.Call(T::ReadLink, new QtKroReadLink(S(p + ":sym")));
      ASSERT_NE(rl.As<QtKroName>(), nullptr) << rl.Status();
      EXPECT_EQ(vfstest::N(rl.As<QtKroName>()->m_fileName->AsSeq()), n);
      EXPECT_EQ(s.Call(T::Remove, new QtKroRemove(S(p + ":sym"))).Status(), kOk);
      EXPECT_EQ(s.Call(T::Remove, new QtKroRemove(S(p + ":hard"))).Status(), kOk);
    }
  });
  // Each file changed its mode and nothing else; the decoys are as they were.
  EXPECT_EQ(Tree(m.Root()), before);
  m.Run([&](Session& s) {
    for (const std::string& n : kLinuxNames) EXPECT_EQ(s.Call(T::Remove, new QtKroRemove(S("/" + n))).Status(), kOk) << n;
  });
  std::map<std::string, std::string> decoys = before;
  for (const std::string& n : kLinuxNames) decoys.erase("/" + n);
  EXPECT_EQ(Tree(m.Root()), decoys);
}

// Every such name is made through the provider as itself: a folder, a file
// written through it, each removed again; and a link whose target lies
// behind such names is followed to the file they spell.
TEST(StrellKroWinNames, EveryNameLinuxAllowsIsMadeAsItself) {
  WinMount m;
  MakeDecoys(m);
  const std::map<std::string, std::string> before = Tree(m.Root());
  m.Run([&](Session& s) {
    for (const std::string& n : kLinuxNames) {
      SCOPED_TRACE(n);
      const std::string p = "/" + n;
      EXPECT_EQ(s.Call(T::MkDir, new QtKroMkDir(S(p), new QtKroAttrs)).Status(), kOk);
      EXPECT_TRUE(fs::is_directory(m.P(n)));
      Answer open = s.Call(T::Open, new QtKroOpen(S(p + "/" + n), KroAccessFlag::Write, KroOpenFlag::CreateNew,
                                                  new QtKroAttrs));
      const QtKroHandle* h = open.As<QtKroHandle>();
      ASSERT_NE(h, nullptr) << open.Status();
      RefPtr<QtBytes> data(new QtBytes);
      const std::string text = "made " + n;
      data->GetWritable().resize(text.size());
      std::memcpy(data->GetWritable().data(), text.data(), text.size());
      EXPECT_EQ(s.Call(T::Write, new QtKroWrite(h->m_handle, 0, data)).Status(), kOk);
      EXPECT_EQ(s.Call(T::Close, new QtKroClose(h->m_handle)).Status(), kOk);
      EXPECT_EQ(ReadFile(m.P(n + "/" + n)), text);
      // An absolute link to it, followed by a STAT of the link.
      EXPECT_EQ(s.Call(T::Link, new QtKroLink(S("/lnk"), S(p + "/" + n), true, KroReqPathType::Any)).Status(), kOk);
      Answer st = s.Call(T::Stat, new QtKroStat(S("/lnk"), 0, true));
      ASSERT_NE(st.As<QtKroAttrs>(), nullptr) << st.Status();
      EXPECT_EQ(st.As<QtKroAttrs>()->m_size, text.size());
      Answer rl = s.Call(T::ReadLink, new QtKroReadLink(S("/lnk")));
      ASSERT_NE(rl.As<QtKroName>(), nullptr) << rl.Status();
      EXPECT_EQ(vfstest::N(rl.As<QtKroName>()->m_fileName->AsSeq()), n + "/" + n);
      EXPECT_EQ(s.Call(T::Remove, new QtKroRemove(S("/lnk"))).Status(), kOk);
      const Listing l = List(s, p);
      EXPECT_EQ(l.names, (std::vector<std::string>{".", "..", n}));
      EXPECT_EQ(s.Call(T::Remove, new QtKroRemove(S(p + "/" + n))).Status(), kOk);
      EXPECT_EQ(s.Call(T::RmDir, new QtKroRmDir(S(p))).Status(), kOk);
      EXPECT_FALSE(fs::exists(fs::symlink_status(m.P(n))));
    }
  });
  EXPECT_EQ(Tree(m.Root()), before);
}

// In the drive view, a name that looks like a drive is a name: "D:" below
// a folder of drive C is that folder's entry, never drive D's root.
TEST(StrellKroWinNames, ADriveLikeNameInTheDriveViewIsAName) {
  WinMount m;
  TempDir other;
  WriteFile(other.Posix("x"), "drive D");
  fs::create_directories(m.P("d/D:"));
  WriteFile(m.P("d/D:/x"), "the name");
  DrivesSetting drives("C=/,D=" + fs::canonical(other.Posix()).string());
  m.Run([&](Session& s) {
    const std::string p = "/C" + m.P("d/D:/x");
    Answer st = s.Call(T::Stat, new QtKroStat(S(p), 0, false));
    ASSERT_NE(st.As<QtKroAttrs>(), nullptr) << st.Status();
    EXPECT_EQ(st.As<QtKroAttrs>()->m_size, 8u);
    EXPECT_EQ(s.Call(T::Remove, new QtKroRemove(S(p))).Status(), kOk);
    // A drive is named by its letter as the view lists it.
    EXPECT_EQ(s.Call(T::Stat, new QtKroStat(S("/d/x"), 0, false)).Status(), kNoSuchPath);
    Answer d = s.Call(T::Stat, new QtKroStat(S("/D/x"), 0, false));
    ASSERT_NE(d.As<QtKroAttrs>(), nullptr) << d.Status();
    EXPECT_EQ(d.As<QtKroAttrs>()->m_size, 7u);
  }, {{u"RootPath", u"/"}});
  EXPECT_FALSE(fs::exists(m.P("d/D:/x")));
  EXPECT_EQ(ReadFile(other.Posix("x")), "drive D");
}

}  // namespace

TEST(StrellKroWinCreateRemove, FailuresAndListingsLeaveTheirRecords) {
  WinMount m;
  fs::create_directory(m.P("A"));
  WriteFile(m.P("file"), "x");
  fs::create_directories(m.P("full/x"));
  // The record of the code that each request left, its Windows paths
  // written as "<root>".
  struct Case {
    const char* what;
    T type;
    QuantumS* content;
    uint32_t code;
    std::string record;
  };
  const std::string root = plat::WindowsPathOf(m.Root());
  auto check = [&](Session& s, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::string record = s.Call(c.type, c.content).Log(c.code);
      for (size_t at; (at = record.find(root)) != std::string::npos;) record.replace(at, root.size(), "<root>");
      EXPECT_EQ(record, c.record) << c.what;
    }
  };
  // A listing leaves a record per reply; the empty one ends it.
  auto list = [&](Session& s, const std::string& path, const std::vector<std::string>& records) {
    Answer open = s.Call(T::OpenDir, new QtKroOpenDir(S(path)));
    const QtKroHandle* h = open.As<QtKroHandle>();
    ASSERT_TRUE(h) << path;
    std::vector<std::string> seen;
    for (size_t i = 0; i < records.size(); ++i) {
      std::string record = s.Call(T::ReadDir, new QtKroReadDir(h->m_handle)).Log(27000);
      for (size_t at; (at = record.find(root)) != std::string::npos;) record.replace(at, root.size(), "<root>");
      seen.push_back(record);
    }
    EXPECT_EQ(seen, records) << path;
    s.Call(T::Close, new QtKroClose(h->m_handle));
  };
  m.Run([&](Session& s) {
    check(s, {
                 {"mkdir of an existing folder", T::MkDir, new QtKroMkDir(S("/A"), nullptr), 29200,
                  "29200: [parameters]; path=<root>\\A; statusCode=FileAlreadyExists; [result]; type=WinApi; "
                  "operation=CreateDirectoryW(); code#183; message=Cannot create a file when that file already exists."},
                 {"mkdir below a file", T::MkDir, new QtKroMkDir(S("/file/x"), nullptr), 29200,
                  "29200: [parameters]; path=<root>\\file\\x; statusCode=NoSuchPath; [result]; type=WinApi; "
                  "operation=CreateDirectoryW(); code#3; message=The system cannot find the path specified."},
                 {"rmdir of a file", T::RmDir, new QtKroRmDir(S("/file")), 30200,
                  "30200: [parameters]; path=<root>\\file; statusCode=NotADirectory; [result]; type=WinApi; "
                  "operation=RemoveDirectoryW(); code#267; message=The directory name is invalid."},
                 {"rmdir of a missing folder", T::RmDir, new QtKroRmDir(S("/none")), 30200,
                  "30200: [parameters]; path=<root>\\none; statusCode=NoSuchFile; [result]; type=WinApi; "
                  "operation=RemoveDirectoryW(); code#2; message=The system cannot find the file specified."},
                 {"remove of a folder", T::Remove, new QtKroRemove(S("/full")), 28200,
                  "28200: [parameters]; path=<root>\\full; statusCode=FileIsADirectory; [result]; type=WinApi; "
                  "operation=DeleteFile(); code#5; message=Access is denied."},
                 {"remove of a missing file", T::Remove, new QtKroRemove(S("/none")), 28200,
                  "28200: [parameters]; path=<root>\\none; statusCode=NoSuchFile; [result]; type=WinApi; "
                  "operation=DeleteFile(); code#2; message=The system cannot find the file specified."},
                 {"opendir of a file", T::OpenDir, new QtKroOpenDir(S("/file")), 26200,
                  "26200: [parameters]; path=<root>\\file; statusCode=NotADirectory; [result]; type=Exception; "
                  "message=The specified file is not a directory."},
                 {"opendir of a missing folder", T::OpenDir, new QtKroOpenDir(S("/none")), 26200,
                  "26200: [parameters]; path=<root>\\none; statusCode=NoSuchFile; [result]; type=WinApi; "
                  "operation=CreateFileW(); code#2; message=The system cannot find the file specified."},
             });
    list(s, "/full",
         {"27000: [parameters]; path=<root>\\full; entriesCount#3; reachedEof?1",
          "27000: [parameters]; path=<root>\\full; entriesCount#0; reachedEof?1; statusCode=Eof"});
  });
  // The drive view: its top is no folder to make or remove.
  DrivesSetting drives("C=" + m.Root());
  m.Run([&](Session& s) {
    check(s, {
                 {"mkdir of the drives", T::MkDir, new QtKroMkDir(S("/"), nullptr), 29200,
                  "29200: [parameters]; path=Drives; statusCode=FileAlreadyExists; [result]; type=Exception; "
                  "message=The file already exists."},
                 {"rmdir of the drives", T::RmDir, new QtKroRmDir(S("/")), 30200,
                  "30200: [parameters]; path=Drives; statusCode=PermissionDenied; [result]; type=Exception; "
                  "message=Access to logical drives is limited to read-only."},
                 {"remove of the drives", T::Remove, new QtKroRemove(S("/")), 28200,
                  "28200: [parameters]; path=Drives; statusCode=FileIsADirectory; [result]; type=Exception; "
                  "message=The specified file is a directory."},
             });
    list(s, "/",
         {"27000: [parameters]; path=Drives; entriesCount#3; reachedEof?1",
          "27000: [parameters]; path=Drives; entriesCount#0; reachedEof?1; statusCode=Eof"});
  }, {{u"RootPath", u"/"}});
}
