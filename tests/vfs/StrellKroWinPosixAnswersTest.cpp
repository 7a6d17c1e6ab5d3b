// The local provider answers as Linux does where a path ends in "/" (a
// link to a folder is followed, a file is never made there) and where a
// handle opened for reading is flushed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fsproto/QtKroClose.h"
#include "fsproto/QtKroFSync.h"
#include "fsproto/QtKroOpen.h"
#include "fsproto/QtKroStat.h"
#include "tests/vfs/WinProviderFixture.h"

using namespace wintest;
namespace fs = std::filesystem;

namespace {

constexpr int kOk = 0, kNoSuchFile = 2, kNoSuchPath = 10, kIsADirectory = 24;
constexpr int kDirectory = 100 + static_cast<int>(KroType::Directory);
constexpr int kSymlink = 100 + static_cast<int>(KroType::Symlink);

// A STAT's answer: 100 + the type of the attributes, else the status.
int TypeOrStatus(Session& s, const std::string& path, bool follow) {
  Answer a = s.Call(T::Stat, new QtKroStat(S(path), 0, follow));
  const QtKroAttrs* attrs = a.As<QtKroAttrs>();
  return attrs ? 100 + static_cast<int>(attrs->m_type) : a.Status();
}

// What the disk holds under root: each path with its kind and content.
std::string Tree(const std::string& root) {
  std::string out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out += e.path().lexically_relative(root).string();
    if (e.is_symlink())
      out += " -> " + fs::read_symlink(e.path()).string();
    else if (e.is_directory())
      out += "/";
    else
      out += " = " + ReadFile(e.path().string());
    out += "\n";
  }
  return out;
}

// A link to a folder with "/" after it is the folder, whether the link is
// followed or not (the "/" asks for the folder), and whether its text is
// absolute or relative; a link to a file with "/" after it is no folder
// (no such path, as for the file itself).
TEST(StrellKroWinPosixAnswers, ALinkWithATrailingSlashIsItsFolder) {
  WinMount m;
  fs::create_directory(m.P("d"));
  WriteFile(m.P("d/in"), "x");
  WriteFile(m.P("f"), "f");
  ASSERT_EQ(symlink(m.P("d").c_str(), m.P("abs").c_str()), 0);
  ASSERT_EQ(symlink("d", m.P("rel").c_str()), 0);
  ASSERT_EQ(symlink("abs", m.P("chain").c_str()), 0);
  ASSERT_EQ(symlink(m.P("f").c_str(), m.P("absf").c_str()), 0);
  struct Case {
    const char* path;
    bool follow;
    int want;
  } cases[] = {
      {"/abs/", false, kDirectory},  {"/abs/", true, kDirectory},   {"/rel/", false, kDirectory},
      {"/chain/", false, kDirectory}, {"/d/", false, kDirectory},   {"/abs", false, kSymlink},
      {"/abs", true, kDirectory},     {"/absf/", false, kNoSuchPath}, {"/f/", false, kNoSuchPath},
  };
  m.Run([&](Session& s) {
    for (const Case& c : cases)
      EXPECT_EQ(TypeOrStatus(s, c.path, c.follow), c.want) << c.path << (c.follow ? " STAT" : " LSTAT");
  });
}

// Every handle that reads or writes is flushed, one opened for reading
// only too, with the bridge or without it.
TEST(StrellKroWinPosixAnswers, FsyncOfEveryOpenHandleSucceeds) {
  WinMount m;
  WriteFile(m.P("f"), "data");
  for (const char16_t* bridge : {u"Disable", u"Always"}) {
    m.Run([&](Session& s) {
      for (uint32_t access : {KroAccessFlag::Read, KroAccessFlag::Write, KroAccessFlag::Read | KroAccessFlag::Write}) {
        Answer open = s.Call(T::Open, new QtKroOpen(S("/f"), access, KroOpenFlag::OpenExisting, new QtKroAttrs));
        const QtKroHandle* h = open.As<QtKroHandle>();
        ASSERT_NE(h, nullptr) << open.Status();
        Answer sync = s.Call(T::FSync, new QtKroFSync(h->m_handle));
        EXPECT_EQ(sync.Status(), kOk) << "access " << access << ", bridge " << vfstest::N(SeqPtr<WCHAR>(bridge))
                                      << ": " << sync.Message();
        EXPECT_EQ(s.Call(T::Close, new QtKroClose(h->m_handle)).Status(), kOk);
      }
    }, {{u"BufIoBridge", bridge}});
  }
  EXPECT_EQ(ReadFile(m.P("f")), "data");
}

// A creating open of a path that ends in "/" makes no file, whatever is
// there: "is a directory", as Linux answers (EISDIR). A missing folder on
// the way is still "no such path", and an open that does not create finds
// nothing there.
TEST(StrellKroWinPosixAnswers, NoFileIsMadeAtAPathThatEndsInASlash) {
  WinMount m;
  WriteFile(m.P("f"), "keep");
  fs::create_directory(m.P("d"));
  const std::string before = Tree(m.Root());
  struct Case {
    const char* path;
    uint32_t disposition;
    int want;
  } cases[] = {
      {"/f/", KroOpenFlag::CreateNew, kIsADirectory},      {"/f/", KroOpenFlag::CreateTruncate, kIsADirectory},
      {"/f/", KroOpenFlag::OpenOrCreate, kIsADirectory},   {"/nx/", KroOpenFlag::CreateNew, kIsADirectory},
      {"/nx/", KroOpenFlag::CreateTruncate, kIsADirectory}, {"/nx/", KroOpenFlag::OpenOrCreate, kIsADirectory},
      {"/d/", KroOpenFlag::CreateNew, kIsADirectory},      {"/d/", KroOpenFlag::CreateTruncate, kIsADirectory},
      {"/nodir/x/", KroOpenFlag::CreateTruncate, kNoSuchPath}, {"/f/", KroOpenFlag::OpenExisting, kNoSuchPath},
      {"/nx/", KroOpenFlag::OpenExisting, kNoSuchFile},   {"/f/", KroOpenFlag::TruncateExisting, kNoSuchPath},
  };
  m.Run([&](Session& s) {
    for (const Case& c : cases) {
      Answer a = s.Call(T::Open, new QtKroOpen(S(c.path), KroAccessFlag::Write, c.disposition, new QtKroAttrs));
      EXPECT_EQ(a.Status(), c.want) << c.path << " disposition " << c.disposition << ": " << a.Message();
      if (const QtKroHandle* h = a.As<QtKroHandle>()) s.Call(T::Close, new QtKroClose(h->m_handle));
    }
  });
  EXPECT_EQ(Tree(m.Root()), before);
}

}  // namespace
