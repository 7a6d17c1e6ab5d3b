#include "platform/NameOps.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/DiskFile.h"
#include "platform/File.h"
#include "platform/FileQuery.h"
#include "platform/Handle.h"
#include "platform/LastError.h"
#include "platform/ModuleText.h"
#include "tests/platform/NameSwapper.h"
#include "tests/platform/OtherFileSystem.h"
#include "tests/platform/PathTestUtil.h"

namespace {

namespace fs = std::filesystem;

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A path written with '/' in its Windows form, '\\' between its names.
std::u16string WindowsForm(const std::string& path) {
  std::u16string w = plat::Utf8ToUtf16(path);
  for (char16_t& c : w)
    if (c == u'/') c = u'\\';
  return w;
}

// A handle on a folder, as a mount holds its root folder to work beneath.
HANDLE OpenFolder(const std::string& posix) {
  return CreateFileW(plat::Utf8ToUtf16(plat::WindowsPathOf(posix)).c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Drive D: is a fresh folder, E: a fresh folder on another file system
// (OtherFileSystem.h: a test that moves to E: needs one).
class NameOps : public ::testing::Test {
 protected:
  NameOps()
      : m_d(fs::canonical(m_dir.Posix()).string()),
        m_other(m_d),
        m_shm(m_other.Path()),
        m_drives("C=/,D=" + m_d + (m_shm.empty() ? "" : ",E=" + m_shm)) {}
  std::string D(const std::string& name) const { return m_d + "/" + name; }

  TempDir m_dir;
  std::string m_d;
  OtherFileSystem m_other;
  std::string m_shm;
  DrivesSetting m_drives;
};

// The steps of a replacing move a test makes fail, or acts in as another
// writer (plat::g_moveStepHook), while the object lives.
class MoveStepHook {
 public:
  explicit MoveStepHook(std::function<int(plat::MoveStep)> hook) {
    Current() = std::move(hook);
    plat::g_moveStepHook = [](plat::MoveStep step) { return Current()(step); };
  }
  ~MoveStepHook() {
    plat::g_moveStepHook = nullptr;
    Current() = nullptr;
  }

 private:
  static std::function<int(plat::MoveStep)>& Current() {
    static std::function<int(plat::MoveStep)> hook;
    return hook;
  }
};

TEST_F(NameOps, CreateRemoveAndDeleteFailAsWindowsDoes) {
  fs::create_directories(D("full/sub"));
  Write(D("file"), "x");

  struct Case {
    const char* what;
    BOOL (*call)(const char16_t*);
    const char16_t* path;
    DWORD error;
  };
  auto mkdir = [](const char16_t* p) { return CreateDirectoryW(p, nullptr); };
  const Case cases[] = {
      {"mkdir existing", mkdir, u"D:\\full", ERROR_ALREADY_EXISTS},
      {"mkdir over file", mkdir, u"D:\\file", ERROR_ALREADY_EXISTS},
      {"mkdir missing folder", mkdir, u"D:\\none\\x", ERROR_PATH_NOT_FOUND},
      {"mkdir drive root", mkdir, u"D:\\", ERROR_ALREADY_EXISTS},
      {"mkdir of a name the system cannot be given", mkdir, u"D:\\a\xDC80", ERROR_INVALID_NAME},
      {"rmdir not empty", RemoveDirectoryW, u"D:\\full", ERROR_DIR_NOT_EMPTY},
      {"rmdir file", RemoveDirectoryW, u"D:\\file", ERROR_DIRECTORY},
      {"rmdir missing", RemoveDirectoryW, u"D:\\none", ERROR_FILE_NOT_FOUND},
      {"rmdir missing folder", RemoveDirectoryW, u"D:\\none\\x", ERROR_PATH_NOT_FOUND},
      {"rmdir root", RemoveDirectoryW, u"D:\\", ERROR_ACCESS_DENIED},
      {"delete directory", DeleteFileW, u"D:\\full", ERROR_ACCESS_DENIED},
      {"delete missing", DeleteFileW, u"D:\\none", ERROR_FILE_NOT_FOUND},
      {"delete missing folder", DeleteFileW, u"D:\\none\\x", ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(c.call(c.path)) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  EXPECT_TRUE(fs::exists(D("full/sub")));

  // Names Windows would refuse are names here, given as their images or as
  // the characters themselves.
  for (const auto& [path, name] : {std::pair{u"D:\\a\uF07Cb", "a|b"}, std::pair{u"D:\\a|c", "a|c"},
                                   std::pair{u"D:\\a\uF001" u"b", "a\x01" "b"}, std::pair{u"D:\\...", "..."}}) {
    EXPECT_TRUE(CreateDirectoryW(path, nullptr)) << name;
    EXPECT_TRUE(fs::is_directory(D(name))) << name;
    EXPECT_TRUE(RemoveDirectoryW(path)) << name;
  }
  ASSERT_TRUE(CreateDirectoryW(u"D:\\full\\new\\", nullptr));  // a trailing separator is fine
  EXPECT_TRUE(fs::is_directory(D("full/new")));
  EXPECT_TRUE(RemoveDirectoryW(u"D:\\full\\new"));
  EXPECT_TRUE(DeleteFileW(u"D:\\file"));
  EXPECT_FALSE(fs::exists(D("file")));
}

// A path that ends in a separator names its last name as it stands, which
// must be a folder: a symbolic link there is looked through only beneath
// the root (its attributes, as stat("x/") follows it) and never acted on
// through (rmdir, rename and a hard link answer "not a directory" or
// "access denied", as rmdir(2), rename(2) and link(2) refuse it). So a link
// that leads out (one moved up with its folder climbs out) answers alike,
// by drive path and beneath an open root, whether or not anything stands
// where it leads, and a link to a folder inside answers as on Linux.
TEST_F(NameOps, ATrailingSeparatorJudgesTheNameItself) {
  TempDir outside;
  const std::string out = fs::canonical(outside.Posix()).string();
  fs::create_directories(D("m"));
  fs::create_directories(D("in/sub"));
  Write(D("file"), "F");
  fs::create_directory_symlink("../../" + fs::path(out).filename().string() + "/dir", D("m/climbs"));
  fs::create_directory_symlink(out + "/dir", D("m/abs"));
  fs::create_directory_symlink("../in", D("m/inside"));
  const HANDLE root = OpenFolder(m_d);
  ASSERT_NE(root, INVALID_HANDLE_VALUE);
  auto answer = [](BOOL ok) { return ok ? std::string("done") : "error " + std::to_string(GetLastError()); };
  auto attributes = [](DWORD a) {
    return a == INVALID_FILE_ATTRIBUTES ? "error " + std::to_string(GetLastError()) : "attributes " + std::to_string(a);
  };
  struct Call {
    const char* what;
    std::function<std::string(const std::u16string&)> call;  // the path below D:, ending in "\"
  } calls[] = {
      {"RemoveDirectoryW", [&](const std::u16string& p) { return answer(RemoveDirectoryW((u"D:\\" + p).c_str())); }},
      {"RemoveDirectoryBeneath", [&](const std::u16string& p) { return answer(plat::RemoveDirectoryBeneath(root, p)); }},
      {"MoveFileExW", [&](const std::u16string& p) { return answer(MoveFileExW((u"D:\\" + p).c_str(), u"D:\\moved", 0)); }},
      {"MoveFileBeneath", [&](const std::u16string& p) { return answer(plat::MoveFileBeneath(root, p, u"moved", 0)); }},
      {"CreateHardLinkBeneath", [&](const std::u16string& p) { return answer(plat::CreateHardLinkBeneath(root, u"hard", p)); }},
      {"DeleteFileBeneath", [&](const std::u16string& p) { return answer(plat::DeleteFileBeneath(root, p)); }},
      {"GetFileAttributesW", [&](const std::u16string& p) { return attributes(GetFileAttributesW((u"D:\\" + p).c_str())); }},
      {"GetFileAttributesBeneath", [&](const std::u16string& p) { return attributes(plat::GetFileAttributesBeneath(root, p)); }},
  };
  for (const Call& c : calls) {
    for (const char* link : {"m\\climbs\\", "m\\abs\\"}) {
      SCOPED_TRACE(std::string(c.what) + " " + link);
      std::string answers[2];
      for (const bool there : {true, false}) {
        fs::remove_all(out + "/dir");
        if (there) {
          fs::create_directories(out + "/dir");
          Write(out + "/dir/keep", "K");
        }
        SetLastError(0);
        answers[there] = c.call(WindowsForm(link));
        EXPECT_EQ(fs::exists(out + "/dir/keep"), there);
      }
      EXPECT_EQ(answers[true], answers[false]);
      EXPECT_NE(answers[true], "done");
      EXPECT_FALSE(fs::exists(fs::symlink_status(D("moved"))) || fs::exists(fs::symlink_status(D("hard"))));
    }
  }
  EXPECT_TRUE(fs::is_symlink(D("m/climbs")) && fs::is_symlink(D("m/abs")));
  // A link to a folder inside, a file and a folder, each with a separator.
  const std::string notDir = "error " + std::to_string(ERROR_DIRECTORY);
  const std::string denied = "error " + std::to_string(ERROR_ACCESS_DENIED);
  const std::string folder = "attributes " + std::to_string(FILE_ATTRIBUTE_DIRECTORY);
  const std::string noPath = "error " + std::to_string(ERROR_PATH_NOT_FOUND);
  const struct {
    const char* path;
    const char* what;
    std::string answer;
  } rows[] = {
      {"m\\inside\\", "RemoveDirectoryBeneath", notDir}, {"m\\inside\\", "RemoveDirectoryW", notDir},
      {"m\\inside\\", "MoveFileBeneath", notDir},         {"m\\inside\\", "MoveFileExW", notDir},
      {"m\\inside\\", "CreateHardLinkBeneath", denied},   {"m\\inside\\", "GetFileAttributesBeneath", folder},
      {"m\\inside\\", "DeleteFileBeneath", notDir},       {"in\\", "DeleteFileBeneath", denied},
      {"m\\inside\\", "GetFileAttributesW", folder},      {"file\\", "RemoveDirectoryBeneath", notDir},
      {"file\\", "MoveFileBeneath", notDir},               {"file\\", "GetFileAttributesBeneath", noPath},
      {"in\\", "GetFileAttributesBeneath", folder},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.what) + " " + r.path);
    for (const Call& c : calls)
      if (c.what == std::string(r.what)) {
        SetLastError(0);
        EXPECT_EQ(c.call(WindowsForm(r.path)), r.answer);
      }
  }
  EXPECT_TRUE(fs::is_symlink(D("m/inside")) && fs::is_directory(D("in/sub")) && fs::exists(D("file")));
  ASSERT_TRUE(plat::MoveFileBeneath(root, u"in\\", u"in2", 0)) << GetLastError();
  EXPECT_TRUE(fs::is_directory(D("in2/sub")));
  CloseHandle(root);
}

TEST_F(NameOps, LinksAreRemovedNotFollowed) {
  fs::create_directories(D("dir/inner"));
  Write(D("dir/inner/keep"), "keep");
  fs::create_directory_symlink("dir", D("dirlink"));
  fs::create_symlink("dir/inner/keep", D("filelink"));
  // RemoveDirectoryW takes a link to a directory, as Windows does, and
  // leaves the directory.
  EXPECT_FALSE(RemoveDirectoryW(u"D:\\filelink"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
  EXPECT_TRUE(RemoveDirectoryW(u"D:\\dirlink"));
  EXPECT_TRUE(DeleteFileW(u"D:\\filelink"));
  EXPECT_EQ(Read(D("dir/inner/keep")), "keep");
  EXPECT_FALSE(fs::exists(fs::symlink_status(D("dirlink"))));
}

// DeleteFileW and its beneath-a-root form on every kind of name: a file or
// a link of any kind goes (the link, never what it leads to), a folder
// (empty or not) stays and is refused as Windows refuses it, and nothing
// is reached through a link in the folder's path.
TEST_F(NameOps, DeleteTakesFilesAndLinksAndRefusesFolders) {
  TempDir outside;
  const std::string out = fs::canonical(outside.Posix()).string();
  const HANDLE root = OpenFolder(m_d);
  ASSERT_NE(root, INVALID_HANDLE_VALUE);
  struct Case {
    const char* what;
    const char* name;  // below D:, with '/'
    bool removed;
    DWORD error;       // where refused (0: any error)
    const char* stays; // what must still be there afterwards (below D:, or an absolute path)
  };
  const Case cases[] = {
      {"file", "sub/file", true, 0, nullptr},
      {"folder", "sub/full", false, ERROR_ACCESS_DENIED, "sub/full/inner"},
      {"empty folder", "sub/empty", false, ERROR_ACCESS_DENIED, "sub/empty"},
      {"link to a folder", "sub/dirlink", true, 0, "sub/full/inner"},
      {"link to a folder outside", "sub/outlink", true, 0, "OUT/victim"},
      {"dangling link", "sub/dangling", true, 0, nullptr},
      {"missing name", "sub/none", false, ERROR_FILE_NOT_FOUND, nullptr},
      {"missing folder", "none/x", false, ERROR_PATH_NOT_FOUND, nullptr},
      {"link leading out in the folder's path", "evil/victim", false, 0, "OUT/victim"},
      {"dot-dot climbing out", "sub/../../victim", false, 0, "OUT/victim"},
  };
  for (const bool beneath : {false, true}) {
    fs::remove_all(D("sub"));
    fs::create_directories(D("sub/full/inner"));
    fs::create_directory(D("sub/empty"));
    Write(D("sub/file"), "F");
    fs::create_directory_symlink("full", D("sub/dirlink"));
    fs::create_directory_symlink(out, D("sub/outlink"));
    fs::create_symlink("gone", D("sub/dangling"));
    if (!fs::exists(fs::symlink_status(D("evil")))) fs::create_directory_symlink(out, D("evil"));
    Write(out + "/victim", "V");
    for (const Case& c : cases) {
      const std::string what = std::string(c.what) + (beneath ? " (beneath)" : " (drive)");
      const std::u16string below = WindowsForm(c.name);
      SetLastError(0);
      const BOOL ok = beneath ? plat::DeleteFileBeneath(root, below) : DeleteFileW((u"D:\\" + below).c_str());
      EXPECT_EQ(ok != FALSE, c.removed) << what;
      if (c.removed) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(D(c.name)))) << what;
      } else if (c.error) {
        EXPECT_EQ(GetLastError(), c.error) << what;
      }
      if (c.stays) {
        const std::string s = c.stays;
        EXPECT_TRUE(fs::exists(s.rfind("OUT/", 0) == 0 ? out + s.substr(3) : D(s))) << what;
      }
    }
  }
  CloseHandle(root);
}

TEST_F(NameOps, MoveReplacesOnlyWhenAsked) {
  Write(D("a"), "A");
  Write(D("b"), "B");
  fs::create_directory(D("dir"));
  EXPECT_FALSE(MoveFileExW(u"D:\\a", u"D:\\b", 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(Read(D("b")), "B");
  EXPECT_FALSE(MoveFileExW(u"D:\\a", u"D:\\dir", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY_NOT_SUPPORTED));
  EXPECT_FALSE(MoveFileExW(u"D:\\none", u"D:\\c", 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(MoveFileExW(u"D:\\a", u"D:\\c\xDC80", 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
  ASSERT_TRUE(MoveFileExW(u"D:\\a", u"D:\\b", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(Read(D("b")), "A");
  EXPECT_FALSE(fs::exists(D("a")));
  ASSERT_TRUE(MoveFileExW(u"D:\\dir", u"D:\\dir2", 0));
  EXPECT_TRUE(fs::is_directory(D("dir2")));
}

// A symbolic link keeps its text wherever it is moved or linked to, so
// the text is judged from the folder it would land in, as that folder
// resolves (a/s is a link to a, one folder down): refused there where it
// leads out, by name on a drive, beneath an open root, and across file
// systems; the link then stays where it was and nothing stands at the new
// name.
TEST_F(NameOps, ALinkMovedOrLinkedIsJudgedFromItsNewFolder) {
  fs::create_directories(D("a/b/c"));
  fs::create_directory_symlink(".", D("a/s"));
  Write(D("f"), "F");
  const std::string inside = D("f");
  struct Row {
    const char* text;
    const char* from;
    const char* to;
    bool stays;
  } rows[] = {
      {"../../f", "a/b/L", "L", false},  // rename /a/b/L /L
      {"../../f", "a/b/L", "a/L", false},
      {"../../f", "a/b/L", "a/s/L", false},  // a/s is a: one folder down, not two
      {"../../f", "a/b/L", "a/b/L2", true},
      {"../../f", "a/b/L", "a/b/c/L", true},
      {"../f", "a/L", "L", false},
      {"f", "a/L", "L", true},
      {"b/../b", "a/L", "a/L2", false},  // a ".." after a name, wherever it stands
      {inside.c_str(), "a/b/L", "L", true},
      {"/etc/passwd", "a/L", "a/L2", false},
  };
  const HANDLE root = OpenFolder(m_d);
  ASSERT_NE(root, INVALID_HANDLE_VALUE);
  auto drive = [](const char* path) { return u"D:\\" + WindowsForm(path); };
  struct Form {
    const char* what;
    bool move;
    std::function<BOOL(const char*, const char*)> call;
  } forms[] = {
      {"MoveFileExW", true,
       [&](const char* f, const char* t) { return MoveFileExW(drive(f).c_str(), drive(t).c_str(), 0); }},
      {"MoveFileBeneath", true,
       [&](const char* f, const char* t) { return plat::MoveFileBeneath(root, WindowsForm(f), WindowsForm(t), 0); }},
      {"CreateHardLinkW", false,
       [&](const char* f, const char* t) { return CreateHardLinkW(drive(t).c_str(), drive(f).c_str(), nullptr); }},
      {"CreateHardLinkBeneath", false,
       [&](const char* f, const char* t) { return plat::CreateHardLinkBeneath(root, WindowsForm(t), WindowsForm(f)); }},
  };
  for (const Form& form : forms) {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(form.what) + " " + r.from + " -> " + r.text + " to " + r.to);
      fs::create_symlink(r.text, D(r.from));
      SetLastError(0);
      EXPECT_EQ(form.call(r.from, r.to), r.stays ? TRUE : FALSE);
      if (!r.stays) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
      }
      EXPECT_EQ(fs::is_symlink(D(r.to)), r.stays);
      if (r.stays && fs::is_symlink(D(r.to))) {
        EXPECT_EQ(fs::read_symlink(D(r.to)).string(), r.text);
      }
      const bool left = !(r.stays && form.move);
      EXPECT_EQ(fs::is_symlink(D(r.from)), left);
      if (left && fs::is_symlink(D(r.from))) {
        EXPECT_EQ(fs::read_symlink(D(r.from)).string(), r.text);
      }
      fs::remove(D(r.from));
      fs::remove(D(r.to));
    }
  }
  CloseHandle(root);
  // Across file systems the link is copied, its text judged alike.
  KRO_NEED_OTHER_FILE_SYSTEM(m_other);
  fs::create_directories(m_shm + "/a/b");
  fs::create_symlink("../../f", D("a/b/L"));
  EXPECT_FALSE(MoveFileExW(u"D:\\a\\b\\L", u"E:\\L", MOVEFILE_COPY_ALLOWED));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(fs::is_symlink(D("a/b/L")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(m_shm + "/L")));
  ASSERT_TRUE(MoveFileExW(u"D:\\a\\b\\L", u"E:\\a\\b\\L", MOVEFILE_COPY_ALLOWED));
  EXPECT_EQ(fs::read_symlink(m_shm + "/a/b/L").string(), "../../f");
}

// Another writer swaps a link that leads out from the new place in under
// the old name, over and over, while the link there is moved and linked:
// whatever the timing, nothing that leads out stays at the new name (the
// link that landed is judged again and taken back), both outcomes were
// met, and the take-back was seen for each.
TEST_F(NameOps, ALinkSwappedInUnderTheOldNameIsJudgedWhereItLands) {
  fs::create_directories(D("a"));
  fs::create_symlink("f", D("a/L"));           // stays beneath from the root
  fs::create_symlink("../x", D("a/spare"));  // leads out from the root
  const HANDLE root = OpenFolder(m_d);
  ASSERT_NE(root, INVALID_HANDLE_VALUE);
  // What arrives at the new name, as the system tells it: a call refused
  // after a link arrived there is one whose check behind took it back.
  ArrivalWatch watch(m_d, "M");
  int moved = 0, refused = 0, takenBack[2] = {0, 0};
  std::string landed;
  NameSwapper swapper(D("a"), "L", "spare");
  // So many rounds, and on until the check behind has taken back a link
  // that landed, by a move and by a link (the swap fell between the look
  // and the act); the bound only ends a run that never met it.
  for (int i = 0; landed.empty() && i < 20000 && (i < 4000 || !(takenBack[0] && takenBack[1] && moved)); ++i) {
    const bool hard = i % 2;
    const BOOL ok = hard ? plat::CreateHardLinkBeneath(root, u"M", u"a\\L") : plat::MoveFileBeneath(root, u"a\\L", u"M", 0);
    const bool came = watch.Arrived();
    if (!ok) {
      ++refused;
      takenBack[hard] += came;
      // What was taken back is gone from the new name.
      if (fs::is_symlink(D("M"))) landed = fs::read_symlink(D("M")).string() + " (after a refusal)";
      continue;
    }
    ++moved;
    const std::string text = fs::read_symlink(D("M")).string();
    if (text != "f") landed = text;
    // Back where the swapper finds it.
    if (hard) fs::remove(D("M"));
    else fs::rename(D("M"), D("a/L"));
  }
  swapper.Stop();
  CloseHandle(root);
  EXPECT_EQ(landed, "") << "a link that leads out stood at the new name";
  EXPECT_GT(moved, 0);
  EXPECT_GT(refused, 0);
  EXPECT_GT(takenBack[0], 0) << "no move met a link swapped in after its look";
  EXPECT_GT(takenBack[1], 0) << "no link met a link swapped in after its look";
  // Nothing was lost: both links still stand in a.
  std::set<std::string> texts;
  for (const char* name : {"a/L", "a/spare"})
    if (fs::is_symlink(D(name))) texts.insert(fs::read_symlink(D(name)).string());
  EXPECT_EQ(texts, (std::set<std::string>{"f", "../x"}));
}

// What a check behind takes back is only ever the link that landed: a
// second writer swaps a file of data in at the new name while links that
// lead out land there, by a move and by a hard link, and are taken back.
// (Each round a first writer swaps the link that leads out in under the
// old name between the call's look and its act, so every round lands one.)
// The file keeps its own name whatever the timing: it is never removed (a
// removal by name after a look would remove it where the swap falls
// between the two) nor moved to the link's old name (a move back by name
// would), and nothing is left under a hidden name. A swap fell in that
// window where a call was refused and the link that landed stands at the
// file's name (swapped out of the new name after the check saw it there):
// the rounds go on until that was seen for both calls; the bound only ends
// a run that never saw it.
TEST_F(NameOps, WhatIsTakenBackIsTheLinkThatLandedNeverAFileSwappedIn) {
  fs::create_directories(D("a"));
  fs::create_symlink("f", D("a/L"));
  fs::create_symlink("../x", D("a/spare"));
  Write(D("data"), "DATA");
  const int data = open(D("data").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(data, 0);
  const HANDLE root = OpenFolder(m_d);
  ASSERT_NE(root, INVALID_HANDLE_VALUE);
  const int top = open(m_d.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(top, 0);
  const int a = open(D("a").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  // A round whose second writer strikes at the take-back itself (the
  // window, known), else at a time of its own after the arrival.
  bool atTheTakeBack = false;
  MoveStepHook links([&](plat::MoveStep step) {
    if (step == plat::MoveStep::kMove || step == plat::MoveStep::kLink)
      syscall(SYS_renameat2, a, "L", a, "spare", RENAME_EXCHANGE);
    if (step == plat::MoveStep::kTakeBack && atTheTakeBack) syscall(SYS_renameat2, top, "M", top, "data", RENAME_EXCHANGE);
    return 0;
  });
  // The second writer strikes once a round: in one round of four at the
  // take-back itself; in the others it sees a link arrive at the new name
  // and swaps the file in after a delay that moves over the rounds (0 to
  // 16 µs), so that some strikes fall between the check behind and the
  // take-back, wherever that window lies on this machine.
  // It sleeps between rounds and while a round's outcome is looked at: a
  // round arms it (it waits for an arrival or the round's end, blocked in
  // poll) and ends by waking it and waiting until it has stood still.
  ArrivalWatch arrivals(m_d, "M");
  const int roundEnd = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(roundEnd, 0);
  std::mutex lock;
  std::condition_variable changed;
  bool armed = false, listening = false, stop = false;
  std::thread files([&] {
    unsigned strike = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> l(lock);
        changed.wait(l, [&] { return armed || stop; });
        if (stop) return;
        listening = true;
      }
      changed.notify_all();
      bool struck = false;
      for (;;) {
        struct pollfd p[2] = {{roundEnd, POLLIN, 0}, {arrivals.Fd(), POLLIN, 0}};
        if (poll(p, struck ? 1 : 2, -1) < 0) continue;
        if (p[0].revents & POLLIN) {
          uint64_t n;
          if (read(roundEnd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) continue;
          break;
        }
        if (!arrivals.Arrived()) continue;
        const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds((strike++ % 64) * 250);
        while (std::chrono::steady_clock::now() < until) {
        }
        syscall(SYS_renameat2, top, "M", top, "data", RENAME_EXCHANGE);
        struck = true;
      }
      {
        std::lock_guard<std::mutex> l(lock);
        armed = listening = false;
      }
      changed.notify_all();
    }
  });
  struct stat file;
  ASSERT_EQ(fstat(data, &file), 0);
  auto isFile = [&](const std::string& name) {
    struct stat st;
    return lstat(D(name).c_str(), &st) == 0 && st.st_ino == file.st_ino;
  };
  int inWindow[2][2] = {{0, 0}, {0, 0}};  // [at the take-back, at a time of its own][by a move, by a hard link]
  int landed = 0;                         // rounds whose link arrived and was refused
  std::string wrong;
  // A few hundred rounds, for the strikes at a time of their own; the
  // window met at the take-back by each call bounds the run.
  for (int i = 0; wrong.empty() && i < 400; ++i) {
    const bool hard = i % 2;
    atTheTakeBack = i % 8 >= 6;
    arrivals.Arrived();  // what the last round's clean-up made arrive is no strike of this round
    if (!atTheTakeBack) {
      std::unique_lock<std::mutex> l(lock);
      armed = true;
      changed.notify_all();
      changed.wait(l, [&] { return listening; });
    }
    const BOOL ok = hard ? plat::CreateHardLinkBeneath(root, u"M", u"a\\L") : plat::MoveFileBeneath(root, u"a\\L", u"M", 0);
    if (!atTheTakeBack) {
      const uint64_t one = 1;
      EXPECT_EQ(write(roundEnd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
      std::unique_lock<std::mutex> l(lock);
      changed.wait(l, [&] { return !armed; });
    }
    landed += !ok;
    struct stat st;
    if (fstat(data, &st) != 0 || st.st_nlink == 0) wrong = "round " + std::to_string(i) + ": the file was removed";
    else if (!isFile("data") && !isFile("M")) wrong = "round " + std::to_string(i) + ": the file was moved away";
    if (!ok && fs::is_symlink(D("data"))) ++inWindow[atTheTakeBack ? 0 : 1][hard];
    // The file back under its name; each link back in a (a second name of
    // one goes), nothing at the new name; the link that stays inside under
    // the name the next call looks at.
    for (const char* name : {"data", "M"}) {
      if (!fs::is_symlink(D(name))) continue;
      const char* home = !fs::exists(fs::symlink_status(D("a/L"))) ? "a/L"
                         : !fs::exists(fs::symlink_status(D("a/spare"))) ? "a/spare" : nullptr;
      if (home) fs::rename(D(name), D(home));
      else fs::remove(D(name));
    }
    if (isFile("M")) fs::rename(D("M"), D("data"));
    if (fs::is_symlink(D("a/L")) && fs::read_symlink(D("a/L")) != "f") fs::rename(D("a/L"), D("a/spare"));
    if (!fs::exists(fs::symlink_status(D("a/L")))) fs::create_symlink("f", D("a/L"));
    if (!fs::exists(fs::symlink_status(D("a/spare")))) fs::create_symlink("../x", D("a/spare"));
  }
  {
    std::lock_guard<std::mutex> l(lock);
    stop = true;
  }
  changed.notify_all();
  files.join();
  close(roundEnd);
  close(a);
  close(top);
  CloseHandle(root);
  close(data);
  EXPECT_EQ(wrong, "");
  EXPECT_EQ(Read(D("data")), "DATA");
  for (const auto& e : fs::directory_iterator(m_d))
    EXPECT_NE(e.path().filename().string().rfind(".kro-", 0), 0u) << e.path();
  EXPECT_GT(landed, 0) << "no link that leads out landed";
  // Every strike at the take-back fell in the window (50 rounds each);
  // those at a time of their own are told, not counted on.
  EXPECT_EQ(inWindow[0][0], 50) << "a swap at a move's take-back was not met there";
  EXPECT_EQ(inWindow[0][1], 50) << "a swap at a hard link's take-back was not met there";
  RecordProperty("StrikesInTheWindowAtATimeOfTheirOwn", inWindow[1][0] + inWindow[1][1]);
}

// A replacing move that its check behind refuses leaves the name it would
// have replaced as it was: another writer swaps a link that leads out from
// the new place in under the old name, over and over, while the link there
// is moved over a file of data. Where the link that landed was taken back
// (the new name saw it arrive, the call was refused), the file still
// stands at the new name with its data; where the move went through, the
// file is gone and nothing of it is left under a hidden name. The rounds
// go on until a refusal after an arrival was seen; the bound only ends a
// run that never saw one.
TEST_F(NameOps, ARefusedReplacingMoveKeepsWhatItWouldHaveReplaced) {
  fs::create_directories(D("a"));
  fs::create_symlink("f", D("a/L"));
  fs::create_symlink("../x", D("a/spare"));
  Write(D("T"), "TARGET");
  const HANDLE root = OpenFolder(m_d);
  ASSERT_NE(root, INVALID_HANDLE_VALUE);
  ArrivalWatch watch(m_d, "T");
  int moved = 0, takenBack = 0;
  std::string wrong;
  int target = open(D("T").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(target, 0);
  NameSwapper swapper(D("a"), "L", "spare");
  for (int i = 0; wrong.empty() && i < 100000 && (i < 2000 || !(takenBack && moved)); ++i) {
    const BOOL ok = plat::MoveFileBeneath(root, u"a\\L", u"T", MOVEFILE_REPLACE_EXISTING);
    if (!watch.Arrived()) continue;  // refused before anything moved
    swapper.Pause();
    struct stat st;
    const bool kept = fstat(target, &st) == 0 && st.st_nlink > 0;
    auto isTarget = [&](const char* name) {
      struct stat at;
      return lstat(D(name).c_str(), &at) == 0 && at.st_ino == st.st_ino;
    };
    if (!ok) {
      ++takenBack;
      // Back at its name; or, where the swapper took it along from the old
      // name meanwhile, under the swapper's other name: whole either way.
      if (!kept) wrong = "round " + std::to_string(i) + ": the file replaced by a refused move is gone";
      else if (!isTarget("T") && !isTarget("a/L") && !isTarget("a/spare"))
        wrong = "round " + std::to_string(i) + ": the file replaced by a refused move stands elsewhere";
      if (fs::is_symlink(D("T")) && fs::read_symlink(D("T")) == "../x")
        wrong = "round " + std::to_string(i) + ": a link that leads out stayed";
    } else {
      ++moved;
      if (!fs::is_symlink(D("T"))) wrong = "round " + std::to_string(i) + ": no link at the new name";
    }
    // Each link back in a, the file of data back at the new name (a fresh
    // one where the move replaced it). A refused link whose old name the
    // swapper had filled meanwhile went (it leads out): made again.
    if (fs::is_symlink(D("T"))) fs::remove(D("T"));
    for (const char* name : {"a/L", "a/spare"})
      if (fs::is_regular_file(fs::symlink_status(D(name)))) {
        if (isTarget(name)) fs::rename(D(name), D("T"));
        else fs::remove(D(name));
      }
    for (const char* text : {"f", "../x"}) {
      const char* missing = nullptr;
      bool there = false;
      for (const char* name : {"a/L", "a/spare"}) {
        if (!fs::is_symlink(D(name))) missing = name;
        else there = there || fs::read_symlink(D(name)) == text;
      }
      if (!there && missing) fs::create_symlink(text, D(missing));
    }
    if (!fs::exists(D("T")) || !isTarget("T")) {
      Write(D("T"), "TARGET");
      close(target);
      target = open(D("T").c_str(), O_RDONLY | O_CLOEXEC);
    }
    EXPECT_EQ(Read(D("T")), "TARGET");
    // What was put back at the new name here is no arrival of the next
    // round's move: forgotten, so that a round counts only by its own.
    watch.Arrived();
    swapper.Resume();
  }
  close(target);
  swapper.Stop();
  CloseHandle(root);
  EXPECT_EQ(wrong, "");
  EXPECT_GT(moved, 0);
  EXPECT_GT(takenBack, 0) << "no move was refused after its link landed";
  for (const auto& e : fs::directory_iterator(m_d))
    EXPECT_NE(e.path().filename().string().rfind(".kro-", 0), 0u) << e.path();
  for (const auto& e : fs::directory_iterator(D("a")))
    EXPECT_NE(e.path().filename().string().rfind(".kro-", 0), 0u) << e.path();
}

// The names in a folder that hold the file with this inode.
std::vector<std::string> NamesOf(const std::string& folder, ino_t ino) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    struct stat st;
    if (lstat(e.path().c_str(), &st) == 0 && st.st_ino == ino) names.push_back(e.path().filename().string());
  }
  return names;
}

// A replacing move keeps the file it replaces in that file's own folder
// until it has passed its check: the file is never under any name in the
// source's folder, not even for a moment (nothing arrives there), and a
// move that reports success leaves nothing under the source's name. Where
// the step that keeps it cannot be taken, the move is made as rename(2)
// makes it or fails with the reason, changing nothing: as a user without
// special rights beside a sticky folder, and with each step failing in
// turn (a refusal after the file landed too).
TEST_F(NameOps, AReplacingMoveKeepsTheReplacedFileInItsOwnFolder) {
  fs::create_directories(D("src"));
  fs::create_directories(D("dst"));
  auto hidden = [&] {
    std::string names;
    for (const char* folder : {"src", "dst"})
      for (const auto& e : fs::directory_iterator(D(folder)))
        if (e.path().filename().string().rfind(".kro-", 0) == 0) names += e.path().string() + " ";
    return names;
  };
  {
    SCOPED_TRACE("plain");
    Write(D("src/a"), "A");
    Write(D("dst/b"), "B");
    const int old = open(D("dst/b").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old, 0);
    ArrivalWatch intoSource(D("src"), "a");
    EXPECT_TRUE(MoveFileExW(u"D:\\src\\a", u"D:\\dst\\b", MOVEFILE_REPLACE_EXISTING)) << GetLastError();
    EXPECT_FALSE(intoSource.Arrived()) << "the replaced file came under the source's name";
    EXPECT_EQ(Read(D("dst/b")), "A");
    EXPECT_FALSE(fs::exists(fs::symlink_status(D("src/a"))));
    struct stat st;
    ASSERT_EQ(fstat(old, &st), 0);
    EXPECT_EQ(st.st_nlink, 0u) << "the replaced file still has a name";
    close(old);
    EXPECT_EQ(hidden(), "");
  }

  // Each step failing, by a second name and moved aside alike; at every
  // step the replaced file has no name in the source's folder.
  struct Row {
    const char* what;
    int link, aside, move;  // the errno each step fails with (0: it runs)
    bool swapLinkIn;        // at the move, another writer swaps a link that leads out in under the old name
    bool moved;
  } rows[] = {
      {"kept by a second name", 0, 0, 0, false, true},
      {"no second name: moved aside", EPERM, 0, 0, false, true},
      {"neither kept: refused", EPERM, EACCES, 0, false, false},
      {"the move refused, kept by a second name", 0, 0, EACCES, false, false},
      {"the move refused, kept aside", EPERM, 0, EACCES, false, false},
      {"refused after it landed, kept by a second name", 0, 0, 0, true, false},
      {"refused after it landed, kept aside", EPERM, 0, 0, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    for (const auto& e : fs::directory_iterator(D("src"))) fs::remove(e.path());
    for (const auto& e : fs::directory_iterator(D("dst"))) fs::remove(e.path());
    fs::create_symlink("x", D("src/a"));          // stays beneath from dst
    fs::create_symlink("../../x", D("src/out"));  // leads out from dst
    Write(D("dst/b"), "B");
    struct stat target;
    ASSERT_EQ(lstat(D("dst/b").c_str(), &target), 0);
    std::string seen;
    MoveStepHook hook([&](plat::MoveStep step) {
      if (!NamesOf(D("src"), target.st_ino).empty()) seen += " in the source's folder at step " + std::to_string(int(step));
      switch (step) {
        case plat::MoveStep::kKeepByLink: return r.link;
        case plat::MoveStep::kKeepAside: return r.aside;
        case plat::MoveStep::kMove:
          if (r.swapLinkIn) fs::rename(D("src/out"), D("src/a"));
          return r.move;
        case plat::MoveStep::kLink:
        case plat::MoveStep::kTakeBack: break;
      }
      return 0;
    });
    SetLastError(0);
    const BOOL ok = MoveFileExW(u"D:\\src\\a", u"D:\\dst\\b", MOVEFILE_REPLACE_EXISTING);
    EXPECT_EQ(ok != FALSE, r.moved);
    EXPECT_TRUE(NamesOf(D("src"), target.st_ino).empty());
    EXPECT_EQ(seen, "");
    EXPECT_EQ(hidden(), "");
    if (r.moved) {
      EXPECT_EQ(fs::read_symlink(D("dst/b")).string(), "x");
      EXPECT_FALSE(fs::exists(fs::symlink_status(D("src/a"))));
      EXPECT_EQ(NamesOf(D("dst"), target.st_ino), std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(NamesOf(D("dst"), target.st_ino), std::vector<std::string>{"b"});
    EXPECT_EQ(Read(D("dst/b")), "B");
    EXPECT_EQ(fs::read_symlink(D("src/a")).string(), r.swapLinkIn ? "../../x" : "x");
  }

  // A user without special rights, beside a folder anyone may write that
  // keeps each name to its owner (mode 1777): what rename(2) does there,
  // this does, and it never leaves a file of another owner in that folder.
  if (geteuid() != 0) return;  // files are given to that user first
  ASSERT_EQ(chmod(m_d.c_str(), 0755), 0);
  fs::create_directory(D("shared"));
  ASSERT_EQ(chmod(D("shared").c_str(), 01777), 0);
  fs::create_directory(D("home"));
  ASSERT_EQ(chown(D("home").c_str(), 65534, 65534), 0);
  struct Case {
    const char* from;
    bool fromTheirs;  // the source is the user's own
    const char* to;
    bool toTheirs;
    bool moved;  // as rename(2) answers that user
  } cases[] = {
      {"shared/a", true, "home/b", false, true},    // the replaced file is root's: it goes
      {"home/a", true, "shared/b", false, false},   // root's name in the sticky folder is root's to replace
      {"shared/a", false, "home/b", true, false},   // root's file in the sticky folder is root's to move
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    for (const char* folder : {"shared", "home"})
      for (const auto& e : fs::directory_iterator(D(folder))) fs::remove(e.path());
    Write(D(c.from), "A");
    Write(D(c.to), "B");
    if (c.fromTheirs) {
      ASSERT_EQ(chown(D(c.from).c_str(), 65534, 65534), 0);
    }
    if (c.toTheirs) {
      ASSERT_EQ(chown(D(c.to).c_str(), 65534, 65534), 0);
    }
    struct stat target;
    ASSERT_EQ(lstat(D(c.to).c_str(), &target), 0);
    const std::u16string from = u"D:\\" + WindowsForm(c.from), to = u"D:\\" + WindowsForm(c.to);
    EXPECT_EQ(AsNobody([&] {
                const BOOL ok = MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING);
                if (ok != FALSE) return c.moved ? 0 : 1;
                return !c.moved && GetLastError() == ERROR_ACCESS_DENIED ? 0 : 2;
              }),
              0);
    EXPECT_EQ(Read(D(c.to)), c.moved ? "A" : "B");
    EXPECT_EQ(fs::exists(D(c.from)), !c.moved);
    if (!c.moved) {
      EXPECT_EQ(Read(D(c.from)), "A");
    }
    for (const char* folder : {"shared", "home"}) {
      const std::string dir = D(folder);
      const std::string toFolder = fs::path(D(c.to)).parent_path().string();
      if (dir != toFolder) {
        EXPECT_TRUE(NamesOf(dir, target.st_ino).empty()) << folder;
      }
      for (const auto& e : fs::directory_iterator(dir))
        EXPECT_NE(e.path().filename().string().rfind(".kro-", 0), 0u) << e.path();
    }
  }
}

// A replacing move replaces what rename(2) replaces: an empty folder by a
// folder (by name and by handle); a folder with something in it is "not
// empty", a folder by a file and a file by a folder are refused as such,
// and without the replace flag nothing is replaced.
TEST_F(NameOps, FoldersReplaceEmptyFoldersAsTheSystemDoes) {
  for (const char* dir : {"src", "src2", "empty", "empty2", "full/x", "other", "for-file"}) fs::create_directories(D(dir));
  Write(D("src/in"), "in");
  Write(D("file"), "F");
  struct Case {
    const char16_t* from;
    const char16_t* to;
    DWORD flags;
    DWORD error;  // 0: moved
  } cases[] = {
      {u"D:\\src", u"D:\\empty2", 0, ERROR_ALREADY_EXISTS},
      {u"D:\\src", u"D:\\full", MOVEFILE_REPLACE_EXISTING, ERROR_DIR_NOT_EMPTY},
      {u"D:\\file", u"D:\\for-file", MOVEFILE_REPLACE_EXISTING, ERROR_DIRECTORY_NOT_SUPPORTED},
      {u"D:\\other", u"D:\\file", MOVEFILE_REPLACE_EXISTING, ERROR_DIRECTORY},
      {u"D:\\src", u"D:\\empty", MOVEFILE_REPLACE_EXISTING, 0},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    const BOOL ok = MoveFileExW(c.from, c.to, c.flags);
    EXPECT_EQ(ok != FALSE, c.error == 0) << plat::Utf16ToUtf8(c.from) << " -> " << plat::Utf16ToUtf8(c.to);
    if (c.error) {
      EXPECT_EQ(GetLastError(), c.error) << plat::Utf16ToUtf8(c.to);
    }
  }
  EXPECT_EQ(Read(D("empty/in")), "in");
  EXPECT_FALSE(fs::exists(D("src")));
  EXPECT_TRUE(fs::exists(D("full/x")) && fs::exists(D("file")) && fs::is_directory(D("for-file")));

  // By handle: the open folder takes the empty folder's name.
  const HANDLE h = CreateFileW(u"D:\\src2", DELETE, 7, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  alignas(8) unsigned char buf[256] = {};
  auto rename = [&](const std::u16string& to) {
    auto* r = reinterpret_cast<FILE_RENAME_INFO*>(buf);
    r->ReplaceIfExists = TRUE;
    r->FileNameLength = static_cast<DWORD>(to.size() * 2);
    std::memcpy(r->FileName, to.data(), to.size() * 2);
    return SetFileInformationByHandle(h, FileRenameInfo, buf, static_cast<DWORD>(22 + to.size() * 2));
  };
  EXPECT_FALSE(rename(u"D:\\full"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
  EXPECT_TRUE(rename(u"D:\\empty2")) << GetLastError();
  CloseHandle(h);
  EXPECT_FALSE(fs::exists(D("src2")));
  EXPECT_TRUE(fs::is_directory(D("empty2")));
}

TEST_F(NameOps, MoveAcrossFileSystemsCopiesFilesOnlyWhenAllowed) {
  KRO_NEED_OTHER_FILE_SYSTEM(m_other);

  Write(D("f"), std::string(300000, 'q'));
  chmod(D("f").c_str(), 0640);
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 500}};
  utimensat(AT_FDCWD, D("f").c_str(), old, 0);
  fs::create_directory(D("dir"));

  EXPECT_FALSE(MoveFileExW(u"D:\\f", u"E:\\f", 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SAME_DEVICE));
  EXPECT_FALSE(MoveFileExW(u"D:\\dir", u"E:\\dir", MOVEFILE_COPY_ALLOWED));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SAME_DEVICE));
  EXPECT_TRUE(fs::exists(D("f")));

  Write(m_shm + "/f", "old");
  EXPECT_FALSE(MoveFileExW(u"D:\\f", u"E:\\f", MOVEFILE_COPY_ALLOWED));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  ASSERT_TRUE(MoveFileExW(u"D:\\f", u"E:\\f", MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_EXISTING));
  EXPECT_FALSE(fs::exists(D("f")));
  EXPECT_EQ(Read(m_shm + "/f"), std::string(300000, 'q'));
  struct stat st;
  ASSERT_EQ(stat((m_shm + "/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  // No temporary copy is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(m_shm), fs::directory_iterator()), 1);

  // A source its folder will not let go (a file of another owner in a
  // folder that keeps each name to its owner) stays, and the move says
  // why rather than success; the copy stands at the new name.
  if (geteuid() != 0) return;  // the user without special rights is made from root
  ASSERT_EQ(chmod(m_d.c_str(), 0755), 0);
  ASSERT_EQ(chmod(m_shm.c_str(), 0777), 0);
  fs::create_directory(D("shared"));
  ASSERT_EQ(chmod(D("shared").c_str(), 01777), 0);
  Write(D("shared/root"), "ROOT");
  EXPECT_EQ(AsNobody([] {
              if (MoveFileExW(u"D:\\shared\\root", u"E:\\root", MOVEFILE_COPY_ALLOWED)) return 1;
              return GetLastError() == ERROR_ACCESS_DENIED ? 0 : 2;
            }),
            0);
  EXPECT_EQ(Read(D("shared/root")), "ROOT");
  EXPECT_EQ(Read(m_shm + "/root"), "ROOT");
  for (const auto& e : fs::directory_iterator(D("shared")))
    EXPECT_NE(e.path().filename().string().rfind(".kro-", 0), 0u) << e.path();
}

// A move to another file system copies, then removes the source only
// where it is still the file copied. Another writer changes the source
// while the move runs: written in place or saved over (a newer file
// exchanged in under its name) while it is copied, the source keeps the
// newer version and nothing is put at the new name (a copy of a file that
// changed may be torn); saved over once the copy is made, both stay: the
// copy at the new name, the newer version at the source. Either way the
// move fails with ERROR_FILE_INVALID ("externally altered"). The writer
// starts when the copy first reads the source, or when the copy is
// closed (inotify); a round counts where its change fell while the source
// was still there (the exchange found it; the write was seen), and the
// rounds go on until one did, the bound only ends a run that never did.
TEST_F(NameOps, AMoveAcrossFileSystemsNeverRemovesANewerSource) {
  KRO_NEED_OTHER_FILE_SYSTEM(m_other);
  struct Row {
    const char* what;
    size_t size;
    bool inPlace;    // a write into the source, else a newer file exchanged in
    bool whenCopied; // the writer starts when the copy is closed, else at its first read
    bool copyStays;  // the copy stands at the new name afterwards
  } rows[] = {
      {"written in place while copied", 32 << 20, true, false, false},
      {"saved over while copied", 32 << 20, false, false, false},
      {"saved over once copied", 4096, false, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string old(r.size, 'o');
    bool exercised = false;
    for (int attempt = 0; attempt < 3000 && !exercised; ++attempt) {
      std::error_code ec;
      fs::remove(m_shm + "/f", ec);
      Write(D("f"), old);
      Write(D("newer"), "NEWER");
      SourceChanger writer(D("f"), D("newer"), r.inPlace, r.whenCopied ? m_shm : std::string());
      ASSERT_TRUE(writer.Ready());
      SetLastError(0);
      const BOOL ok = MoveFileExW(u"D:\\f", u"E:\\f", MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_EXISTING);
      const DWORD error = GetLastError();
      exercised = writer.Changed();
      if (!exercised) continue;
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_INVALID));
      EXPECT_TRUE(fs::is_regular_file(D("f"))) << "the newer source was removed";
      EXPECT_EQ(Read(D("f")).substr(0, 5), "NEWER");
      if (r.copyStays) {
        EXPECT_EQ(Read(m_shm + "/f"), old);
      } else {
        EXPECT_FALSE(fs::exists(m_shm + "/f"));
      }
      for (const auto& e : fs::directory_iterator(m_shm)) EXPECT_EQ(e.path().filename(), "f");
      for (const auto& e : fs::directory_iterator(m_d))
        EXPECT_NE(e.path().filename().string().rfind(".kro-", 0), 0u) << e.path();
    }
    EXPECT_TRUE(exercised) << "no change fell while the source was there";
    fs::remove(D("newer"));
  }
}

TEST_F(NameOps, SymbolicLinksStayBeneathTheDriveRoot) {
  fs::create_directories(D("a/b"));
  Write(D("a/target"), "T");
  // A drive path on the same drive is stored relative to the link.
  ASSERT_TRUE(CreateSymbolicLinkW(u"D:\\a\\b\\l", u"\\\\?\\D:\\a\\target", 0));
  EXPECT_EQ(fs::read_symlink(D("a/b/l")).string(), "../target");
  EXPECT_EQ(Read(D("a/b/l")), "T");
  ASSERT_TRUE(CreateSymbolicLinkW(u"D:\\top", u"D:\\", SYMBOLIC_LINK_FLAG_DIRECTORY));
  EXPECT_EQ(fs::read_symlink(D("top")).string(), ".");
  // A relative target keeps its names.
  ASSERT_TRUE(CreateSymbolicLinkW(u"D:\\a\\rel", u"b\\l", 0));
  EXPECT_EQ(fs::read_symlink(D("a/rel")).string(), "b/l");
  EXPECT_FALSE(CreateSymbolicLinkW(u"D:\\a\\rel", u"x", 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

  // A link to another drive holds the system path, which an open beneath
  // the link's drive refuses to follow.
  ASSERT_TRUE(CreateSymbolicLinkW(u"D:\\out", u"C:\\etc", SYMBOLIC_LINK_FLAG_DIRECTORY));
  EXPECT_EQ(fs::read_symlink(D("out")).string(), "/etc");
  DWORD error = 0;
  EXPECT_LT(plat::OpenMapped(u"D:\\out\\passwd", O_RDONLY, 0, 0, &error), 0);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(NameOps, NothingLeavesTheDriveThroughAPlantedLink) {
  // A link planted in the folder that leads out of it: no call may create,
  // remove, move or link anything through it.
  TempDir outside;
  Write(outside.Posix("victim"), "V");
  fs::create_directory_symlink(outside.Posix(), D("evil"));
  Write(D("mine"), "M");

  EXPECT_FALSE(CreateDirectoryW(u"D:\\evil\\x", nullptr));
  EXPECT_FALSE(DeleteFileW(u"D:\\evil\\victim"));
  EXPECT_FALSE(MoveFileExW(u"D:\\evil\\victim", u"D:\\stolen", 0));
  EXPECT_FALSE(MoveFileExW(u"D:\\mine", u"D:\\evil\\planted", 0));
  EXPECT_FALSE(CreateHardLinkW(u"D:\\hard", u"D:\\evil\\victim", nullptr));
  EXPECT_FALSE(CreateSymbolicLinkW(u"D:\\evil\\l", u"D:\\mine", 0));
  EXPECT_FALSE(RemoveDirectoryW(u"D:\\evil\\."));
  EXPECT_EQ(Read(outside.Posix("victim")), "V");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.Posix()), fs::directory_iterator()), 1);
  // The link itself is an ordinary name of the folder.
  EXPECT_TRUE(DeleteFileW(u"D:\\evil"));
  EXPECT_TRUE(fs::exists(outside.Posix("victim")));
}

TEST_F(NameOps, HardLinksAndAttributes) {
  Write(D("f"), "F");
  fs::create_directory(D("dir"));
  Write(D(".hidden"), "");
  fs::create_symlink("f", D("l"));
  ASSERT_TRUE(CreateHardLinkW(u"D:\\g", u"D:\\f", nullptr));
  EXPECT_EQ(fs::hard_link_count(D("f")), 2u);
  EXPECT_FALSE(CreateHardLinkW(u"D:\\g", u"D:\\f", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(CreateHardLinkW(u"D:\\dir2", u"D:\\dir", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  chmod(D("g").c_str(), 0444);
  EXPECT_EQ(GetFileAttributesW(u"D:\\f"), static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(GetFileAttributesW(u"D:\\dir"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(GetFileAttributesW(u"D:\\.hidden"), static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(GetFileAttributesW(u"D:\\l"), static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT));
  EXPECT_EQ(GetFileAttributesW(u"D:\\"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(GetFileAttributesW(u"D:\\none"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// Whether a name may be removed or replaced is its folder's to say, as the
// kernel answers it: a file without its owner's write bit goes like any
// other, by delete, by a replacing move and by a replacing rename of an
// open file; where the folder refuses, the answer is "access denied".
TEST_F(NameOps, ReadOnlyFilesGoAsTheirFolderAllows) {
  for (const char* name : {"ro", "target", "handle-target", "src"}) {
    Write(D(name), name);
    chmod(D(name).c_str(), 0444);
  }
  EXPECT_TRUE(DeleteFileW(u"D:\\ro")) << GetLastError();
  EXPECT_FALSE(fs::exists(D("ro")));
  EXPECT_TRUE(MoveFileExW(u"D:\\src", u"D:\\target", MOVEFILE_REPLACE_EXISTING)) << GetLastError();
  EXPECT_EQ(Read(D("target")), "src");
  Write(D("opened"), "opened");
  const HANDLE h = CreateFileW(u"D:\\opened", DELETE, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  alignas(8) unsigned char buf[256] = {};
  const std::u16string to = u"D:\\handle-target";
  auto* r = reinterpret_cast<FILE_RENAME_INFO*>(buf);
  r->ReplaceIfExists = TRUE;
  r->FileNameLength = static_cast<DWORD>(to.size() * 2);
  std::memcpy(r->FileName, to.data(), to.size() * 2);
  EXPECT_TRUE(SetFileInformationByHandle(h, FileRenameInfo, buf, static_cast<DWORD>(22 + to.size() * 2)))
      << GetLastError();
  CloseHandle(h);
  EXPECT_EQ(Read(D("handle-target")), "opened");

  // A user without special rights: a read-only file of its own goes from a
  // folder it may write; nothing goes from one it may not.
  if (geteuid() != 0) return;  // files are given to that user first
  ASSERT_EQ(chmod(m_d.c_str(), 0755), 0);
  fs::create_directory(D("mine"));
  fs::create_directory(D("theirs"));
  for (const char* name : {"mine", "mine/ro", "theirs/f"}) {
    if (!fs::exists(D(name))) Write(D(name), "x");
    ASSERT_EQ(chown(D(name).c_str(), 65534, 65534), 0);
  }
  chmod(D("mine/ro").c_str(), 0444);
  EXPECT_EQ(AsNobody([] {
              if (!DeleteFileW(u"D:\\mine\\ro")) return 1;
              if (DeleteFileW(u"D:\\theirs\\f") || GetLastError() != ERROR_ACCESS_DENIED) return 2;
              return 0;
            }),
            0);
  EXPECT_FALSE(fs::exists(D("mine/ro")));
  EXPECT_TRUE(fs::exists(D("theirs/f")));
}

TEST_F(NameOps, RenameByHandleChecksTheOpenFile) {
  Write(D("f"), "F");
  Write(D("other"), "O");
  const HANDLE h = CreateFileW(u"D:\\f", GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  alignas(8) unsigned char buf[256] = {};
  auto rename = [&](const std::u16string& to, bool replace) {
    auto* r = reinterpret_cast<FILE_RENAME_INFO*>(buf);
    r->ReplaceIfExists = replace;
    r->RootDirectory = nullptr;
    r->FileNameLength = static_cast<DWORD>(to.size() * 2);
    std::memcpy(r->FileName, to.data(), to.size() * 2);
    return SetFileInformationByHandle(h, FileRenameInfo, buf, static_cast<DWORD>(22 + to.size() * 2));
  };
  EXPECT_FALSE(rename(u"D:\\other", false));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  ASSERT_TRUE(rename(u"\\\\?\\D:\\moved", false));
  EXPECT_EQ(Read(D("moved")), "F");
  // Another file put under the name the handle was opened by is not moved.
  Write(D("f"), "new");
  ASSERT_TRUE(rename(u"D:\\again", false));
  EXPECT_EQ(Read(D("again")), "F");
  EXPECT_EQ(Read(D("f")), "new");
  CloseHandle(h);
}

}  // namespace

namespace {

// Beneath an open root directory: its confinement holds even on a drive
// ("C:" is "/") that holds everything.
TEST(NameOpsBeneath, TheRootDirectoryBoundsEveryCall) {
  TempDir top;
  TempDir outside;
  const std::string root = fs::canonical(top.Posix()).string();
  std::ofstream(outside.Posix("victim")) << "V";
  fs::create_directory_symlink(outside.Posix(), root + "/evil");
  fs::create_directory(root + "/dir");
  std::ofstream(root + "/dir/f") << "F";
  const HANDLE h = OpenFolder(root);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);

  EXPECT_FALSE(plat::CreateDirectoryBeneath(h, u"evil\\x"));
  EXPECT_FALSE(plat::DeleteFileBeneath(h, u"evil\\victim"));
  EXPECT_FALSE(plat::MoveFileBeneath(h, u"evil\\victim", u"stolen", 0));
  EXPECT_FALSE(plat::MoveFileBeneath(h, u"dir\\f", u"evil\\planted", 0));
  EXPECT_FALSE(plat::CreateHardLinkBeneath(h, u"hard", u"evil\\victim"));
  EXPECT_EQ(plat::GetFileAttributesBeneath(h, u"evil\\victim"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.Posix()), fs::directory_iterator()), 1);
  // ".." stops at the root.
  ASSERT_TRUE(plat::CreateDirectoryBeneath(h, u"..\\..\\made"));
  EXPECT_TRUE(fs::is_directory(root + "/made"));

  ASSERT_TRUE(plat::CreateSymbolicLinkBeneath(h, u"dir\\l", u"made"));
  EXPECT_EQ(fs::read_symlink(root + "/dir/l").string(), "../made");
  EXPECT_EQ(plat::GetFileAttributesBeneath(h, u"dir\\l"), static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT));
  ASSERT_TRUE(plat::MoveFileBeneath(h, u"dir\\f", u"g", 0));
  ASSERT_TRUE(plat::CreateHardLinkBeneath(h, u"g2", u"g"));
  EXPECT_TRUE(plat::DeleteFileBeneath(h, u"g2"));
  EXPECT_TRUE(plat::RemoveDirectoryBeneath(h, u"dir\\l"));  // a link to a directory
  EXPECT_TRUE(fs::is_directory(root + "/made"));

  // A link's text is read from the folder it is made in as the system
  // resolves it: through a link to "." (d/s is d), a target's relative
  // form starts from d, and a text that climbs out from d is refused, the
  // path as written ("d\s\x", two folders deep) notwithstanding.
  fs::create_directory(root + "/d");
  fs::create_directory_symlink(".", root + "/d/s");
  ASSERT_TRUE(plat::CreateSymbolicLinkBeneath(h, u"d\\s\\abs", u"made"));
  EXPECT_EQ(fs::read_symlink(root + "/d/abs").string(), "../made");
  EXPECT_FALSE(plat::CreateSymbolicLinkBeneath(h, u"d\\s\\esc", u"", u"../../outside"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(fs::is_symlink(root + "/d/esc"));
  ASSERT_TRUE(plat::CreateSymbolicLinkBeneath(h, u"d\\s\\up", u"", u"../made"));
  EXPECT_EQ(fs::read_symlink(root + "/d/up").string(), "../made");

  // Rename by handle beneath the root.
  const HANDLE f = CreateFileW(plat::Utf8ToUtf16(plat::WindowsPathOf(root + "/g")).c_str(), GENERIC_READ, 7,
                               nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(plat::RenameOpenFileBeneath(f, h, u"evil\\g", false));
  ASSERT_TRUE(plat::RenameOpenFileBeneath(f, h, u"made\\g", false));
  EXPECT_EQ(Read(root + "/made/g"), "F");
  const HANDLE other = CreateFileW(plat::Utf8ToUtf16(plat::WindowsPathOf(outside.Posix("victim"))).c_str(),
                                   GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(plat::RenameOpenFileBeneath(other, h, u"taken", false));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(other);
  CloseHandle(f);
  CloseHandle(h);
}

}  // namespace
