// The local provider on real folders, driven with file-system messages.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <atomic>
#include <random>
#include <thread>
#include <sstream>

#include "base/ThreadObject.h"
#include "fsproto/QtKroDataCopy.h"
#include "fsproto/QtKroFSync.h"
#include "fsproto/QtKroFStatvfs.h"
#include "fsproto/QtKroStat.h"
#include "fsproto/QtKroStatvfs.h"
#include "tests/base/ReleaseWatch.h"
#include "tests/platform/PageCache.h"
#include "tests/vfs/WinProviderDriver.h"
#include "platform/ModuleText.h"
#include "platform/Overlapped.h"
#include "vfs/KroLogPort.h"

using namespace wintest;

namespace {

constexpr uint32_t kRead = 0x1, kWrite = 0x2, kAppendAccess = 0x4;
enum : uint32_t { CreateNew = 0, CreateTruncate = 1, OpenExisting = 2, OpenOrCreate = 3, TruncateExisting = 4 };

struct TempDir {
  TempDir() {
    char buf[] = "/tmp/kro-win-XXXXXX";
    path = mkdtemp(buf);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string Sub(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}
std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
bool Exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

}  // namespace

// --- paths ----------------------------------------------------------------------------------

namespace {

// The provider with its settings set by hand, for the path rules alone.
struct PathProbe : StrellKroWin {
  PathProbe(const char16_t* root, uint32_t maxLen = 0xFFFFFFFFu) {
    m_rootDirPath = ncwstring(root);
    m_maxPathLength = maxLen;
  }
  std::string Map(const char16_t* kro, KroPathKind kind, int* result) {
    RefPtrConst<QtStr> p(new QtStr(SeqPtr<WCHAR>(kro)));
    ncwstring win;
    *result = KroToWinPath(p, win, kind);
    return plat::Utf16ToUtf8(std::u16string_view(win.data(), win.size()));
  }
};

}  // namespace

TEST(StrellKroWin, MapsAndValidatesPaths) {
  struct Case {
    const char16_t* root;
    const char16_t* kro;
    KroPathKind kind;
    uint32_t maxLen;
    const char* win;
    int result;
  } cases[] = {
      // Drive view: a drive is named by its letter as the view lists it,
      // and a name that looks like a drive is a name wherever it stands.
      {u"", u"/", KroPathKind::Any, ~0u, "", 1},
      {u"", u"/C", KroPathKind::Any, ~0u, "C:\\", 1},
      {u"", u"/C/x", KroPathKind::Any, ~0u, "C:\\x", 1},
      {u"", u"/c/x", KroPathKind::Any, ~0u, "c:\\x", -1},
      {u"", u"/C/d/D:/x", KroPathKind::Any, ~0u, "C:\\d\\D\uF03A\\x", 1},
      {u"", u"/x/y/E:/z", KroPathKind::Any, ~0u, "x:\\y\\E\uF03A\\z", -1},
      {u"", u"/srv/y/E:/z", KroPathKind::Any, ~0u, "\\\\srv\\y\\E\uF03A\\z", 1},
      {u"", u"/C:", KroPathKind::Any, ~0u, "\\\\C\uF03A", -1},
      {u"", u"/srv/share/f", KroPathKind::Any, ~0u, "\\\\srv\\share\\f", 1},
      {u"", u"/srv", KroPathKind::Any, ~0u, "\\\\srv", -1},
      {u"", u"/1/x", KroPathKind::Any, ~0u, "1:\\x", -1},
      // A root directory. Every name crosses by the mapping of names: no
      // colon opens a stream, no name is unsafe, and nothing separates but
      // "/".
      {u"C:\\Data", u"/", KroPathKind::Any, ~0u, "C:\\Data", 1},
      {u"C:\\Data", u"/a/b", KroPathKind::Any, ~0u, "C:\\Data\\a\\b", 1},
      {u"C:\\", u"/a/b", KroPathKind::Any, ~0u, "C:\\a\\b", 1},
      {u"C:\\Data", u"/a:b", KroPathKind::File, ~0u, "C:\\Data\\a\uF03Ab", 1},
      {u"C:\\Data", u"/a:b:c", KroPathKind::File, ~0u, "C:\\Data\\a\uF03Ab\uF03Ac", 1},
      {u"C:\\Data", u"/x::$DATA", KroPathKind::File, ~0u, "C:\\Data\\x\uF03A\uF03A$DATA", 1},
      {u"C:\\Data", u"/d:x", KroPathKind::Directory, ~0u, "C:\\Data\\d\uF03Ax", 1},
      {u"C:\\Data", u"/C:", KroPathKind::Any, ~0u, "C:\\Data\\C\uF03A", 1},
      {u"C:\\Data", u"/con", KroPathKind::File, ~0u, "C:\\Data\\con", 1},
      {u"C:\\Data", u"/con  .txt", KroPathKind::File, ~0u, "C:\\Data\\con  .txt", 1},
      {u"C:\\Data", u"/x.", KroPathKind::File, ~0u, "C:\\Data\\x.", 1},
      {u"C:\\Data", u"/a*b", KroPathKind::File, ~0u, "C:\\Data\\a\uF02Ab", 1},
      {u"C:\\Data", u"/a\x01" u"b", KroPathKind::File, ~0u, "C:\\Data\\a\uF001b", 1},
      {u"C:\\Data", u"/a\\b/..", KroPathKind::File, ~0u, "C:\\Data\\a\uF05Cb\\..", 1},
      {u"C:\\Data", u"/.../....", KroPathKind::File, ~0u, "C:\\Data\\...\\....", 1},
      // A name that holds an image of the mapping cannot be carried.
      {u"C:\\Data", u"/d/a\uF02Ab", KroPathKind::File, ~0u, "C:\\Data\\d\\a\uF02Ab", -6},
      // Lengths: a directory of up to 259 characters allowed counts 246.
      {u"C:\\Data", u"/0123456789", KroPathKind::Directory, 259, "C:\\Data\\0123456789", 1},
      {u"C:\\Data", u"/0123456789", KroPathKind::File, 17, "C:\\Data\\0123456789", -3},
  };
  for (const Case& c : cases) {
    PathProbe p(c.root, c.maxLen);
    int r = 0;
    EXPECT_EQ(p.Map(c.kro, c.kind, &r), c.win) << N(SeqPtr<WCHAR>(c.kro));
    EXPECT_EQ(r, c.result) << N(SeqPtr<WCHAR>(c.kro));
  }
  // The root is compared exactly: another folder that begins with its name,
  // or its name in another case, is outside.
  PathProbe p(u"C:\\Data");
  EXPECT_EQ(p.ValidateWinPath(u"C:\\Database", KroPathKind::Any), StrellKroWin::kPathOutside);
  EXPECT_EQ(p.ValidateWinPath(u"C:\\Data\\base", KroPathKind::Any), 1);
  EXPECT_EQ(p.ValidateWinPath(u"C:\\data\\base", KroPathKind::Any), StrellKroWin::kPathOutside);
  // A character Windows forbids in names, standing as itself, came from no
  // name: no path of this provider.
  for (const char16_t* raw : {u"C:\\Data\\a:b", u"C:\\Data\\a?b", u"C:\\Data\\a\x01", u"C:\\Data/a"})
    EXPECT_EQ(p.ValidateWinPath(raw, KroPathKind::Any), StrellKroWin::kPathMalformed) << N(SeqPtr<WCHAR>(raw));
  // Kind 1 with 259 allows 246 characters.
  PathProbe q(u"C:\\", 259);
  std::u16string dir(u"C:\\");
  dir.append(243, u'd');
  EXPECT_EQ(q.ValidateWinPath(SeqPtr<WCHAR>(dir.c_str(), dir.size()), KroPathKind::Directory), 1);
  dir.push_back(u'd');
  EXPECT_EQ(q.ValidateWinPath(SeqPtr<WCHAR>(dir.c_str(), dir.size()), KroPathKind::Directory), -3);
  EXPECT_EQ(q.ValidateWinPath(SeqPtr<WCHAR>(dir.c_str(), dir.size()), KroPathKind::File), 1);
}

TEST(StrellKroWin, PathProblemTexts) {
  EXPECT_EQ(N(StrellKroWin::PathProblemText(u"The resolved path ", -2).AsSeq()),
            "The resolved path points outside this provider");
  EXPECT_EQ(N(StrellKroWin::TwoPathProblemText(-1, -2, u"old path", u"new path").AsSeq()),
            "The old path is invalid while the new path points outside this provider.");
  EXPECT_EQ(N(StrellKroWin::TwoPathProblemText(1, -3, u"new link path", u"existing path").AsSeq()),
            "The existing path is too long.");
  EXPECT_EQ(N(StrellKroWin::TwoPathProblemText(-1, -1, u"a", u"b").AsSeq()), "The provided paths are invalid.");
  EXPECT_EQ(StrellKroWin::MapWinError(2, 32), 17u);
  EXPECT_EQ(StrellKroWin::MapWinError(2, 33), 25u);
  EXPECT_EQ(StrellKroWin::MapWinError(2, 267), 19u);
  EXPECT_EQ(StrellKroWin::MapWinError(2, 87), 4u);
  EXPECT_EQ(StrellKroWin::MapWinError(15, 0xC0000103u), 19u);
  EXPECT_EQ(StrellKroWin::MapWinError(15, 0xC0000034u), 2u);  // object name not found
}

// --- init -------------------------------------------------------------------------------------

TEST(StrellKroWin, InitLogsTheEffectiveSettings) {
  TempDir tmp;
  setenv("TRSSHSERVER_TRUEASYNC", "write", 1);
  setenv("TRSSHSERVER_SIZEUPDATEDELAYMS", "Disabled", 1);
  std::string log;
  RunWin(tmp.path, {{u"NoBuffering", u"nonsense"}, {u"BufIoBridge", u"Ignore"}, {u"BufIoBridgeFlushMs", u" 250 "}},
         [&](WinDriver& d) {
           d.End();
           log = d.LastLog(11000);
         });
  unsetenv("TRSSHSERVER_TRUEASYNC");
  unsetenv("TRSSHSERVER_SIZEUPDATEDELAYMS");
  EXPECT_EQ(log,
            "[parameters]; ownerGroup=IfUnknown_Default; acl=IfUnknownAce_DefaultAcl; showHidden?1; "
            "sizeUpdateDelayMs#4294967295; trueAsync=Write; noBuffering=NetworkUploads; bufIoBridge=Disable; "
            "bufIoBridgeFlushMs#250; envVarsUsed=TRSSHSERVER_TRUEASYNC,TRSSHSERVER_SIZEUPDATEDELAYMS");
}

TEST(StrellKroWin, InitWithoutRootFails) {
  std::vector<std::string> errors;
  std::string codes;
  StrellCtlST ctl;
  auto* provider = new StrellKroWin;
  ctl.AddComponent(OwnPtr<StrellComponent>(new WinDriver(provider, [&](WinDriver& d) {
                     d.Init(Tree({{u"MountPath", u"/m"}}));
                     d.End();
                     errors = d.errors;
                     codes = d.LogCodes();
                   })),
                   u"kroRoot");
  ctl.Run();
  EXPECT_EQ(codes, "11200");
  ASSERT_EQ(errors.size(), 1u);
}

TEST(StrellKroWin, CreateRootMakesTheMissingFolders) {
  TempDir tmp;
  const std::string root = tmp.Sub("a/b/c");
  std::string codes;
  RunWin(root, {{u"CreateRoot", u"Yes"}}, [&](WinDriver& d) {
    RefPtr<QtBytes> h = d.Open(u"/f", CreateNew, kWrite);
    EXPECT_TRUE(h);
    d.Close(h);
    d.End();
    codes = d.LogCodes();
  });
  EXPECT_TRUE(Exists(root + "/f"));
  EXPECT_EQ(codes.substr(0, 23), "11618 11618 11613 11000");
  // A client's file gets what any program of this user would give it, not
  // the process's private 0600.
  const mode_t mask = umask(0);
  umask(mask);
  struct stat st {};
  ASSERT_EQ(stat((root + "/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

// --- open -----------------------------------------------------------------------------------------

TEST(StrellKroWin, OpenHonoursEachDisposition) {
  TempDir tmp;
  WriteText(tmp.Sub("old"), "old data");
  mkdir(tmp.Sub("dir").c_str(), 0700);
  struct Case {
    const char16_t* path;
    uint32_t flags;
    uint32_t access;
    uint32_t status;
    bool created;
    const char* content;  // afterwards; null: file absent
  } cases[] = {
      {u"/new1", CreateNew, kWrite, 0, true, ""},
      {u"/old", CreateNew, kWrite, 11, false, "old data"},
      {u"/old", CreateTruncate, kWrite, 0, false, ""},
      {u"/new2", CreateTruncate, kWrite, 0, true, ""},
      {u"/missing", OpenExisting, kRead, 2, false, nullptr},
      {u"/nodir/x", OpenExisting, kRead, 10, false, nullptr},
      {u"/new3", OpenOrCreate, kWrite, 0, true, ""},
      {u"/dir/new4", CreateNew, kWrite, 0, true, ""},
      {u"/nodir/new5", CreateNew, kWrite, 10, false, nullptr},
      {u"/missing", TruncateExisting, kWrite, 2, false, nullptr},
      {u"/dir", OpenExisting, kRead, 24, false, ""},
      // Unsupported flags, and AppendAtomic without Append or BlockWrite.
      {u"/old", OpenExisting | 0x4000, kRead, 4, false, ""},
      {u"/old", OpenExisting | 0x10, kWrite, 4, false, ""},
      {u"/old", OpenExisting | 0x10 | 0x8, kWrite, 0, false, ""},
      // Names Windows would refuse are names here; one that holds an image
      // of the name mapping is never created: an invalid file name.
      {u"/a|b", CreateNew, kWrite, 0, true, ""},
      {u"/a\uF07Cb", CreateNew, kWrite, 20, false, nullptr},
      {u"/", OpenExisting, kRead, 24, false, ""},
  };
  RunWin(tmp.path, {}, [&](WinDriver& d) {
    for (const Case& c : cases) {
      uint32_t status = 0;
      RefPtr<QtBytes> h = d.Open(c.path, c.flags, c.access, &status);
      EXPECT_EQ(status, c.status) << N(SeqPtr<WCHAR>(c.path)) << " flags " << c.flags;
      if (h) {
        EXPECT_EQ(d.lastCreated, c.created) << N(SeqPtr<WCHAR>(c.path));
        EXPECT_EQ(d.Close(h), 0u);
      }
      const std::string posix = tmp.path + plat::Utf16ToUtf8(c.path);
      const bool folder = c.path == std::u16string(u"/dir") || c.path == std::u16string(u"/");
      if (!c.content) {
        EXPECT_FALSE(Exists(posix)) << posix;
      } else if (!folder) {
        EXPECT_EQ(ReadText(posix), c.content) << posix;
      }
    }
    d.End();
  });
}

TEST(StrellKroWin, EncryptionAskedForIsLoggedAndTheFileStillOpens) {
  // Asking for encryption makes a two-stage creation: the file is made (or
  // cut) through a handle for its attributes, then opened as asked; no
  // volume here encrypts, which is logged and remarked.
  TempDir tmp;
  WriteText(tmp.Sub("old"), "old data");
  RunWin(tmp.path, {}, [&](WinDriver& d) {
    RefPtr<QtKroAttrs> a(new QtKroAttrs);
    a->m_validAttrFlags = 0x200;  // Bits
    a->m_attrBitsValid = 0x20;    // Encrypted
    a->m_attrBits = 0x20;
    uint32_t status = 0;
    RefPtr<QtBytes> h = d.Open(u"/old", CreateTruncate, kWrite, &status, a);
    ASSERT_TRUE(h) << status;
    EXPECT_FALSE(d.lastCreated);
    EXPECT_EQ(d.Write(h, 0, "new"), 0u);
    d.Close(h);
    h = d.Open(u"/fresh", CreateNew | 0x80, kWrite, &status, a);
    ASSERT_TRUE(h) << status;
    EXPECT_TRUE(d.lastCreated);
    EXPECT_NE(d.LastLog(20603).find("File encryption is not supported on this volume."), std::string::npos);
    EXPECT_NE(d.LastLog(20000).find("remarks=EncryptionNotSet"), std::string::npos) << d.LastLog(20000);
    // The client's BlockWrite holds on the final handle.
    EXPECT_FALSE(d.Open(u"/fresh", OpenExisting, kWrite, &status));
    EXPECT_EQ(status, 17u);
    d.Close(h);
    d.End();
  });
  EXPECT_EQ(ReadText(tmp.Sub("old")), "new");
}

TEST(StrellKroWin, HandlesCountUpAndAreNeverFoundAgain) {
  TempDir tmp;
  WriteText(tmp.Sub("f"), "x");
  RunWin(tmp.path, {}, [&](WinDriver& d) {
    RefPtr<QtBytes> a = d.Open(u"/f", OpenExisting, kRead);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->GetData().size(), 1u);
    EXPECT_EQ(a->GetData()[0], 1);
    EXPECT_EQ(d.Close(a), 0u);
    EXPECT_EQ(d.Close(a), 9u);  // closed: invalid
    RefPtr<QtBytes> b = d.Open(u"/f", OpenExisting, kRead);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->GetData()[0], 2);
    EXPECT_EQ(d.Read(a, 0, 1), "#9");
    d.Close(b);
    d.End();
  });
}

TEST(StrellKroWin, ShareModesOfOpenFilesAreKept) {
  TempDir tmp;
  WriteText(tmp.Sub("f"), "abc");
  RunWin(tmp.path, {}, [&](WinDriver& d) {
    // BlockWrite: a second writer is refused with LockConflict, a reader
    // gets in.
    RefPtr<QtBytes> a = d.Open(u"/f", OpenExisting | 0x80, kRead);
    ASSERT_TRUE(a);
    uint32_t status = 0;
    EXPECT_FALSE(d.Open(u"/f", OpenExisting, kWrite, &status));
    EXPECT_EQ(status, 17u);
    RefPtr<QtBytes> b = d.Open(u"/f", OpenExisting, kRead, &status);
    EXPECT_TRUE(b);
    d.Close(b);
    d.Close(a);
    // Once closed, writers may open again.
    RefPtr<QtBytes> c = d.Open(u"/f", OpenExisting, kWrite, &status);
    EXPECT_TRUE(c);
    d.Close(c);
    d.End();
  });
}

// --- read and write ----------------------------------------------------------------------------

TEST(StrellKroWin, ReadsAndWritesAtOffsets) {
  TempDir tmp;
  RunWin(tmp.path, {}, [&](WinDriver& d) {
    RefPtr<QtBytes> h = d.Open(u"/f", CreateNew, kRead | kWrite);
    ASSERT_TRUE(h);
    EXPECT_EQ(d.Write(h, 0, "0123456789"), 0u);
    EXPECT_EQ(d.Write(h, 20, "xyz"), 0u);  // leaves a hole of zeros
    EXPECT_EQ(d.Write(h, 5, ""), 0u);
    bool eof = false;
    EXPECT_EQ(d.Read(h, 3, 4, &eof), "3456");
    EXPECT_FALSE(eof);
    EXPECT_EQ(d.Read(h, 19, 10, &eof), std::string("\0xyz", 4));
    EXPECT_TRUE(eof);
    EXPECT_EQ(d.Read(h, 23, 10), "#1");
    EXPECT_EQ(d.Read(h, 1000, 10), "#1");
    // The end found before is no end once the file has grown, whoever
    // made it grow.
    {
      std::ofstream grow(tmp.Sub("f"), std::ios::binary | std::ios::app);
      grow << "AB";
    }
    EXPECT_EQ(d.Read(h, 23, 10, &eof), "AB");
    EXPECT_TRUE(eof);
    EXPECT_EQ(d.Write(h, 25, "C"), 0u);
    EXPECT_EQ(d.Read(h, 25, 10, &eof), "C");
    // A write whose end would pass 2^64 - 1 is refused before any I/O.
    EXPECT_EQ(d.Write(h, ~uint64_t(0) - 1, "abcd"), 23u);
    EXPECT_EQ(d.Close(h), 0u);
    d.End();
    EXPECT_NE(d.LastLog(90000), "<none>");
  });
  EXPECT_EQ(ReadText(tmp.Sub("f")), std::string("0123456789") + std::string(10, '\0') + "xyzABC");
}

// A file's bytes read through the provider are wiped when the last answer
// that shows them goes, before the buffer is kept for the next transfer;
// a write's copy of its data likewise.
TEST(StrellKroWin, TransferBuffersAreWipedBeforeTheyAreKept) {
  TempDir tmp;
  std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  while (key.size() < 5000) key += "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\n";
  WriteText(tmp.Sub("id"), key);
  ReleaseWatch watch;
  const void* block = nullptr;
  RunWin(tmp.path, {}, [&](WinDriver& d) {
    RefPtr<QtBytes> h = d.Open(u"/id", OpenExisting, kRead | kWrite);
    ASSERT_TRUE(h);
    RefPtr<QtKroResponse> r = d.Call1(KroRequestType::Read, new QtKroRead(h, 0, 32768));
    const QtKroData* data = r ? r->m_content.DynCast<QtKroData>() : nullptr;
    ASSERT_TRUE(data && data->m_data);
    const SeqPtr<unsigned char> got = data->m_data->GetData();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data()), got.size()), key);
    block = got.data();
    r.Reset();
    d.responses.clear();
    EXPECT_EQ(watch.Of(block), ReleaseWatch::Seen::Wiped);
    EXPECT_EQ(d.Write(h, key.size(), key), 0u);
    EXPECT_EQ(d.Close(h), 0u);
    d.End();
  });
  EXPECT_GT(watch.Released(), 0u);
  EXPECT_EQ(watch.StillHolding("PRIVATE KEY"), 0u);
  EXPECT_EQ(ReadText(tmp.Sub("id")), key + key);
}

// A file's transfer-end record, with the size asked for it at the close,
// goes only to a receiver that keeps it; the upload tracker hears of a
// written file whatever the level.
TEST(StrellKroWin, TransferEndRecordOnlyWhereItIsKept) {
  for (SubsysLogLevel level : {SubsysLogLevel::Errors, SubsysLogLevel::Sessions}) {
    TempDir tmp;
    WriteText(tmp.Sub("in"), "0123456789");
    std::string codes, record;
    std::vector<std::string> notifies;
    RunWin(
        tmp.path, {},
        [&](WinDriver& d) {
          RefPtr<QtBytes> in = d.Open(u"/in", OpenExisting, kRead);
          ASSERT_TRUE(in);
          EXPECT_EQ(d.Read(in, 0, 100), "0123456789");
          EXPECT_EQ(d.Close(in), 0u);
          RefPtr<QtBytes> out = d.Open(u"/out", CreateNew, kWrite);
          ASSERT_TRUE(out);
          EXPECT_EQ(d.Write(out, 0, "abc"), 0u);
          EXPECT_EQ(d.Close(out), 0u);
          d.End();
          codes = d.LogCodes();
          record = d.LastLog(90000);
          notifies = d.notifies;
        },
        RefPtr<QtOutPort<QtKroLog>>(new KroLogPort(level)));
    const bool kept = level == SubsysLogLevel::Sessions;
    EXPECT_EQ(codes.find("90000") != std::string::npos, kept) << codes;
    if (kept) {
      EXPECT_NE(record.find("finalSize#3"), std::string::npos) << record;
    }
    ASSERT_EQ(notifies.size(), 1u) << codes;
    EXPECT_EQ(notifies[0].substr(notifies[0].size() - 5), "out 3") << notifies[0];
  }
}

TEST(StrellKroWin, AppendWritesGoToTheEnd) {
  TempDir tmp;
  WriteText(tmp.Sub("log"), "first\n");
  RunWin(tmp.path, {}, [&](WinDriver& d) {
    RefPtr<QtBytes> h = d.Open(u"/log", OpenExisting | 0x8, kWrite | kAppendAccess);
    ASSERT_TRUE(h);
    // Two appends in one batch are merged into one write.
    auto data = [](const char* s) {
      RefPtr<QtBytes> b(new QtBytes);
      b->GetWritable().resize(std::strlen(s));
      std::memcpy(b->GetWritable().data(), s, std::strlen(s));
      return b;
    };
    auto r = d.Call({d.Request(KroRequestType::Write, new QtKroWrite(h, 0, data("a\n"))),
                     d.Request(KroRequestType::Write, new QtKroWrite(h, 0, data("b\n")))});
    EXPECT_EQ(WinDriver::StatusOf(r[0]), 0u);
    EXPECT_EQ(WinDriver::StatusOf(r[1]), 0u);
    EXPECT_NE(d.LastLog(23000).find("nrReqs#2"), std::string::npos) << d.LastLog(23000);
    d.Close(h);
    d.End();
  });
  EXPECT_EQ(ReadText(tmp.Sub("log")), "first\na\nb\n");
}

// While the answers of earlier reads are still held (not yet written out by
// the session: here, kept by the test), a client's next read waits; it goes
// on as soon as they are released, and after a short wait when they are
// kept on, so that a holder that never lets go cannot stop the provider.
TEST(StrellKroWin, HeldAnswersHoldBackTheNextReadUntilReleased) {
  TempDir tmp;
  const uint64_t mib = 1 << 20;
  std::string content(6 * mib, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / 4096);
  WriteText(tmp.Sub("f"), content);
  RunWin(tmp.path, {}, [&](WinDriver& d) {
    RefPtr<QtBytes> h = d.Open(u"/f", OpenExisting, kRead);
    ASSERT_TRUE(h);
    auto holdThreeMiB = [&](uint64_t at) {
      std::vector<RefPtr<QtKroRequest>> batch;
      for (uint64_t i = 0; i < 3; ++i)
        batch.push_back(d.Request(KroRequestType::Read, new QtKroRead(h, at + i * mib, mib)));
      return d.Call(batch);
    };
    auto answerOf = [&](const RefPtr<QtKroRequest>& r) -> std::string {
      while (!d.responses.count(r->m_id))
        if (!d.Next()) return "gone";
      const QtKroData* data = d.responses[r->m_id]->m_content.DynCast<QtKroData>();
      if (!data) return "no data";
      const SeqPtr<unsigned char> b = data->m_data->GetData();
      return std::string(reinterpret_cast<const char*>(b.data()), b.size());
    };
    // Released: the waiting read is answered, with its bytes.
    std::vector<RefPtr<QtKroResponse>> held = holdThreeMiB(0);
    ASSERT_EQ(held.size(), 3u);
    RefPtr<QtKroRequest> next = d.Request(KroRequestType::Read, new QtKroRead(h, 3 * mib, 4096));
    const uint64_t sent = GetTickCount64Compat();
    d.Send({next});
    for (int i = 0; i < 3; ++i) {
      d.GetController()->AddTimerIn(1, TimerType::Soft);
      InPort* ins[] = {&d.inResponse};
      d.GetController()->WaitInPort(ins, 1);
    }
    // (Only while the provider's own wait cannot have ended yet.)
    if (GetTickCount64Compat() - sent < 100) {
      EXPECT_FALSE(d.HasResponse());
    }
    held.clear();
    d.responses.clear();
    EXPECT_EQ(answerOf(next), content.substr(3 * mib, 4096));
    d.responses.clear();
    // Kept on: the read is still answered.
    held = holdThreeMiB(2 * mib);
    RefPtr<QtKroRequest> late = d.Request(KroRequestType::Read, new QtKroRead(h, 5 * mib, 4096));
    d.Send({late});
    EXPECT_EQ(answerOf(late), content.substr(5 * mib, 4096));
    EXPECT_EQ(held.size(), 3u);
    held.clear();
    d.responses.clear();
    d.Close(h);
    d.End();
  });
}

TEST(StrellKroWin, ContiguousReadsOfABatchAreMergedAndAnsweredEach) {
  TempDir tmp;
  const uint64_t mib = 1 << 20;
  std::string content(3 * mib, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  WriteText(tmp.Sub("f"), content);
  RunWin(tmp.path, {}, [&](WinDriver& d) {
    RefPtr<QtBytes> h = d.Open(u"/f", OpenExisting, kRead);
    ASSERT_TRUE(h);
    auto r = d.Call({d.Request(KroRequestType::Read, new QtKroRead(h, 0, mib)),
                     d.Request(KroRequestType::Read, new QtKroRead(h, mib, mib)),
                     d.Request(KroRequestType::Read, new QtKroRead(h, 2 * mib, mib + 10))});
    for (int i = 0; i < 3; ++i) {
      const QtKroData* data = r[i]->m_content.DynCast<QtKroData>();
      ASSERT_TRUE(data) << i;
      const SeqPtr<unsigned char> b = data->m_data->GetData();
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), b.size()), content.substr(i * mib, mib)) << i;
    }
    // The first two were one I/O of 2 MiB (a third would pass 2.5 MiB).
    int merged = 0;
    for (const RefPtr<QtKroLog>& l : d.logs)
      if (static_cast<uint32_t>(l->m_code) == 22000 &&
          vfstest::RenderEncoded(l->m_data->GetData(), true).find("nrReqs#2") != std::string::npos)
        ++merged;
    EXPECT_EQ(merged, 1);
    d.Close(h);
    d.End();
  });
}

namespace {

// Writes `size` bytes in requests of `chunk` with `inFlight` per batch, reads
// them back the same way and compares; then checks the file on disk.
void RoundTrip(const std::string& dir, std::vector<std::pair<std::u16string, std::u16string>> settings, uint64_t size,
               uint32_t chunk, uint32_t inFlight) {
  std::string pattern(1 << 20, '\0');
  std::mt19937 rng(42);
  for (char& c : pattern) c = static_cast<char>(rng());
  RunWin(dir, std::move(settings), [&](WinDriver& d) {
    RefPtr<QtBytes> h = d.Open(u"/big", CreateTruncate, kRead | kWrite);
    ASSERT_TRUE(h);
    for (uint64_t off = 0; off < size;) {
      std::vector<RefPtr<QtKroRequest>> batch;
      for (uint32_t i = 0; i < inFlight && off < size; ++i, off += chunk) {
        const uint64_t n = size - off < chunk ? size - off : chunk;
        RefPtr<QtBytes> b(new QtBytes);
        b->GetWritable().resize(n);
        for (uint64_t k = 0; k < n;) {
          const uint64_t at = (off + k) % pattern.size();
          const uint64_t m = std::min<uint64_t>(n - k, pattern.size() - at);
          std::memcpy(b->GetWritable().data() + k, pattern.data() + at, m);
          k += m;
        }
        batch.push_back(d.Request(KroRequestType::Write, new QtKroWrite(h, off, b)));
      }
      for (const RefPtr<QtKroResponse>& r : d.Call(batch)) ASSERT_EQ(WinDriver::StatusOf(r), 0u);
    }
    bool same = true;
    for (uint64_t off = 0; off < size && same;) {
      std::vector<RefPtr<QtKroRequest>> batch;
      std::vector<uint64_t> offs;
      for (uint32_t i = 0; i < inFlight && off < size; ++i, off += chunk) {
        batch.push_back(d.Request(KroRequestType::Read, new QtKroRead(h, off, chunk)));
        offs.push_back(off);
      }
      auto rs = d.Call(batch);
      for (size_t i = 0; i < rs.size(); ++i) {
        const QtKroData* data = rs[i]->m_content.DynCast<QtKroData>();
        ASSERT_TRUE(data);
        const SeqPtr<unsigned char> b = data->m_data->GetData();
        const uint64_t want = std::min<uint64_t>(chunk, size - offs[i]);
        ASSERT_EQ(b.size(), want);
        for (uint64_t k = 0; k < b.size() && same; ++k)
          same = b[k] == static_cast<unsigned char>(pattern[(offs[i] + k) % pattern.size()]);
      }
    }
    EXPECT_TRUE(same);
    EXPECT_EQ(d.Close(h), 0u);
    d.End();
  });
  struct stat st;
  ASSERT_EQ(stat((dir + "/big").c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), size);
  std::ifstream f(dir + "/big", std::ios::binary);
  std::vector<char> buf(1 << 20);
  uint64_t at = 0;
  bool same = true;
  while (same && f.read(buf.data(), static_cast<std::streamsize>(buf.size())), f.gcount() > 0) {
    for (std::streamsize k = 0; k < f.gcount(); ++k, ++at)
      if (buf[k] != pattern[at % pattern.size()]) {
        same = false;
        break;
      }
  }
  EXPECT_TRUE(same);
  EXPECT_EQ(at, size);
}

const std::vector<std::vector<std::pair<std::u16string, std::u16string>>> kIoSettings = {
    {{u"TrueAsync", u"Disable"}},
    {{u"TrueAsync", u"ReadWrite"}},
    {{u"BufIoBridge", u"Always"}},
    {{u"NoBuffering", u"AllFiles"}},
};

}  // namespace

TEST(StrellKroWin, RoundTripIsByteIdenticalUnderEachIoSetting) {
  for (const auto& settings : kIoSettings) {
    TempDir tmp;
    // An odd size and odd requests, so pages and requests never line up.
    RoundTrip(tmp.path, settings, 6 * 1024 * 1024 + 1234, 32 * 1024 + 7, 64);
    RoundTrip(tmp.path, settings, 3 * 1024 * 1024 + 5, 256 * 1024, 16);
  }
}

// The 1 GiB round trip of every I/O setting, for the benchmark script
// (KRO_BIG_ROUNDTRIP=1): too long for every CI run.
TEST(StrellKroWin, BigRoundTripUnderEachIoSetting) {
  if (!std::getenv("KRO_BIG_ROUNDTRIP")) GTEST_SKIP() << "set KRO_BIG_ROUNDTRIP=1";
  for (const auto& settings : kIoSettings) {
    TempDir tmp;
    RoundTrip(tmp.path, settings, uint64_t(1) << 30, 256 * 1024, 64);
  }
}

namespace {

RefPtr<QtBytes> BytesOf(const std::string& s) {
  RefPtr<QtBytes> b(new QtBytes);
  b->GetWritable().resize(s.size());
  if (!s.empty()) std::memcpy(b->GetWritable().data(), s.data(), s.size());
  return b;
}

// How many write logs of one I/O name more than one request.
int MergedWriteLogs(const WinDriver& d) {
  int merged = 0;
  for (const RefPtr<QtKroLog>& l : d.logs) {
    const uint32_t code = static_cast<uint32_t>(l->m_code);
    if ((code == 23000 || code == 23200) &&
        vfstest::RenderEncoded(l->m_data->GetData(), true).find("nrReqs#1;") == std::string::npos &&
        vfstest::RenderEncoded(l->m_data->GetData(), true).find("nrReqs#") != std::string::npos)
      ++merged;
  }
  return merged;
}

// Runs of contiguous writes (merged into one I/O each) sent with the runs out
// of offset order, with an empty write and a run of more one-byte writes than
// one gathered system call takes: the file holds every byte where it belongs.
void MergedWritesOutOfOffsetOrder(const char* engine) {
  std::mt19937 rng(7);
  std::vector<std::pair<uint64_t, std::string>> pieces;  // offset, data; contiguous
  uint64_t size = 0;
  auto add = [&](size_t n) {
    std::string d(n, '\0');
    for (char& c : d) c = static_cast<char>(rng());
    pieces.push_back({size, d});
    size += n;
  };
  for (int i = 0; i < 30; ++i) add(1 + rng() % (96 * 1024));
  add(0);
  for (int i = 0; i < 1100; ++i) add(1);
  for (int i = 0; i < 12; ++i) add(1 + rng() % (300 * 1024));
  std::string want;
  for (const auto& p : pieces) want += p.second;
  // Runs of one to six pieces, shuffled.
  std::vector<std::vector<size_t>> runs;
  for (size_t i = 0; i < pieces.size();) {
    const size_t n = pieces[i].second.size() == 1 ? 1100 : 1 + rng() % 6;
    runs.emplace_back();
    for (size_t k = 0; k < n && i < pieces.size(); ++k) runs.back().push_back(i++);
  }
  std::shuffle(runs.begin(), runs.end(), rng);
  for (const auto& settings : kIoSettings) {
    TempDir tmp;
    RunWin(tmp.path, settings, [&](WinDriver& d) {
      RefPtr<QtBytes> h = d.Open(u"/f", CreateNew, kRead | kWrite);
      ASSERT_TRUE(h);
      std::vector<RefPtr<QtKroRequest>> batch;
      for (const auto& run : runs)
        for (size_t i : run)
          batch.push_back(
              d.Request(KroRequestType::Write, new QtKroWrite(h, pieces[i].first, BytesOf(pieces[i].second))));
      for (const RefPtr<QtKroResponse>& r : d.Call(batch)) EXPECT_EQ(WinDriver::StatusOf(r), 0u);
      EXPECT_GT(MergedWriteLogs(d), 0);
      EXPECT_EQ(d.Close(h), 0u);
      d.End();
    });
    EXPECT_TRUE(ReadText(tmp.Sub("f")) == want) << engine << " " << N(SeqPtr<WCHAR>(settings[0].second.c_str()));
  }
}

}  // namespace

TEST(StrellKroWin, MergedWritesOutOfOffsetOrderLandByteExact) { MergedWritesOutOfOffsetOrder("at once"); }

namespace {

// A merged write that fails part-way (the process's file size limit) fails
// every request merged into it, with one status, in the calling thread and
// on the worker. (The bridge takes writes into its window and meets the
// limit only when it flushes.)
void MergedWriteFailure(const char* engine) {
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  const uint64_t limit = 150 * 1024;
  const std::string piece(100 * 1024, 'w');
  const std::vector<std::vector<std::pair<std::u16string, std::u16string>>> direct = {
      {{u"TrueAsync", u"Disable"}}, {{u"TrueAsync", u"ReadWrite"}}};
  for (const auto& settings : direct) {
    TempDir tmp;
    RunWin(tmp.path, settings, [&](WinDriver& d) {
      RefPtr<QtBytes> h = d.Open(u"/f", CreateNew, kRead | kWrite);
      ASSERT_TRUE(h);
      struct rlimit small = old;
      small.rlim_cur = limit;
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
      auto r = d.Call({d.Request(KroRequestType::Write, new QtKroWrite(h, 0, BytesOf(piece))),
                       d.Request(KroRequestType::Write, new QtKroWrite(h, piece.size(), BytesOf(piece))),
                       d.Request(KroRequestType::Write, new QtKroWrite(h, 2 * piece.size(), BytesOf(piece)))});
      setrlimit(RLIMIT_FSIZE, &old);
      const uint32_t status = WinDriver::StatusOf(r[0]);
      EXPECT_NE(status, 0u) << engine << " " << N(SeqPtr<WCHAR>(settings[0].second.c_str()));
      EXPECT_EQ(WinDriver::StatusOf(r[1]), status);
      EXPECT_EQ(WinDriver::StatusOf(r[2]), status);
      const std::string log = d.LastLog(23200);
      EXPECT_NE(log.find("nrReqs#3"), std::string::npos) << log;
      // The handle still writes below the limit.
      EXPECT_EQ(d.Write(h, 0, "ok"), 0u);
      EXPECT_EQ(d.Close(h), 0u);
      d.End();
    });
    EXPECT_EQ(ReadText(tmp.Sub("f")).substr(0, 2), "ok");
  }
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
}

}  // namespace

TEST(StrellKroWin, MergedWriteFailureReachesEveryRequest) { MergedWriteFailure("at once"); }

// --- locks, fsync, copies --------------------------------------------------------------------------------

TEST(StrellKroWin, ByteRangeLocksConflictAsDocumented) {
  TempDir tmp;
  WriteText(tmp.Sub("f"), std::string(100, 'x'));
  RunWin(tmp.path, {}, [&](WinDriver& d) {
    RefPtr<QtBytes> a = d.Open(u"/f", OpenExisting, kRead | kWrite);
    RefPtr<QtBytes> b = d.Open(u"/f", OpenExisting, kRead | kWrite);
    ASSERT_TRUE(a && b);
    auto block = [&](const RefPtr<QtBytes>& h, uint64_t off, uint64_t len, uint32_t flags) {
      return WinDriver::StatusOf(d.Call1(KroRequestType::Block, new QtKroBlock(h, off, len, flags)));
    };
    auto unblock = [&](const RefPtr<QtBytes>& h, uint64_t off, uint64_t len) {
      return WinDriver::StatusOf(d.Call1(KroRequestType::Unblock, new QtKroUnblock(h, off, len)));
    };
    EXPECT_EQ(block(a, 0, 10, 0x100), 23u);  // neither read nor write
    EXPECT_EQ(block(a, 0, 10, 0x80), 0u);    // exclusive
    EXPECT_EQ(block(b, 5, 10, 0x40), 26u);   // overlaps: refused
    EXPECT_EQ(block(b, 10, 10, 0x80), 0u);   // next to it: fine
    EXPECT_EQ(block(a, 50, 10, 0x40), 0u);   // shared
    EXPECT_EQ(block(b, 55, 10, 0x40), 0u);   // shared with shared
    EXPECT_EQ(block(b, 55, 1, 0x80), 26u);   // exclusive over shared of the other
    EXPECT_EQ(unblock(a, 0, 9), 31u);        // no such lock
    EXPECT_EQ(unblock(a, 0, 10), 0u);
    EXPECT_EQ(block(b, 0, 10, 0x80), 0u);    // free now
    EXPECT_EQ(block(a, 0, 0, 0x80), 0u);     // zero length conflicts with nothing
    EXPECT_EQ(d.LastLog(35200).find("[parameters]; path="), 0u);
    // A closed handle gives up its locks.
    d.Close(b);
    EXPECT_EQ(block(a, 0, 20, 0x80), 0u);
    d.Close(a);
    d.End();
  });
}

TEST(StrellKroWin, FsyncCopiesAndDataCopies) {
  TempDir tmp;
  RunWin(tmp.path, {{u"BufIoBridge", u"Always"}, {u"BufIoBridgeFlushMs", u"Disable"}}, [&](WinDriver& d) {
    RefPtr<QtBytes> h = d.Open(u"/f", CreateNew, kRead | kWrite);
    ASSERT_TRUE(h);
    EXPECT_EQ(d.Write(h, 0, "bridged"), 0u);
    // fsync puts the bridge's bytes on the disk first.
    EXPECT_EQ(WinDriver::StatusOf(d.Call1(KroRequestType::FSync, new QtKroFSync(h))), 0u);
    EXPECT_EQ(ReadText(tmp.Sub("f")), "bridged");
    EXPECT_EQ(WinDriver::StatusOf(d.Call1(KroRequestType::DataCopy, new QtKroDataCopy(h, 0, 1, h, 5))), 8u);
    RefPtr<QtBytes> bad(new QtBytes);
    bad->GetWritable().push_back(9);
    EXPECT_EQ(WinDriver::StatusOf(d.Call1(KroRequestType::DataCopy, new QtKroDataCopy(h, 0, 1, bad, 5))), 9u);
    d.Close(h);
    d.End();
  });
}

// --- volumes and real path -------------------------------------------------------------------------

namespace {

// What statvfs(2) says of the volume that holds path: its sizes, file
// counts, id, flags and name length, none made up (the free counts may
// move while the test runs).
void ExpectTheVolumesOwn(const QtKroStatvfsReply& s, const std::string& path) {
  SCOPED_TRACE(path);
  struct statvfs sv;
  ASSERT_EQ(statvfs(path.c_str(), &sv), 0);
  EXPECT_EQ(s.m_bsize, sv.f_frsize);
  EXPECT_EQ(s.m_blocks, static_cast<uint64_t>(sv.f_blocks));
  EXPECT_NEAR(static_cast<double>(s.m_bfree), static_cast<double>(sv.f_bfree), 1e5);
  EXPECT_EQ(s.m_files, static_cast<uint64_t>(sv.f_files));
  EXPECT_NEAR(static_cast<double>(s.m_ffree), static_cast<double>(sv.f_ffree), 1e4);
  EXPECT_NEAR(static_cast<double>(s.m_favail), static_cast<double>(sv.f_favail), 1e4);
  EXPECT_EQ(s.m_fsid, static_cast<uint64_t>(sv.f_fsid));
  EXPECT_EQ(s.m_flag, ((sv.f_flag & ST_RDONLY) ? 1u : 0u) | ((sv.f_flag & ST_NOSUID) ? 2u : 0u));
  EXPECT_EQ(s.m_namemax, static_cast<uint64_t>(sv.f_namemax));
}

}  // namespace

TEST(StrellKroWin, StatvfsReportsTheVolumeOfThePath) {
  // A volume mounted nosuid answers so (/dev/shm is, where it exists).
  char shm[] = "/dev/shm/kro-win-XXXXXX";
  if (mkdtemp(shm)) {
    RunWin(shm, {}, [&](WinDriver& d) {
      RefPtr<QtKroResponse> r = d.Call1(KroRequestType::Statvfs, new QtKroStatvfs(Str(u"/")));
      const QtKroStatvfsReply* s = r->m_content.DynCast<QtKroStatvfsReply>();
      ASSERT_TRUE(s);
      ExpectTheVolumesOwn(*s, shm);
      d.End();
    });
    rmdir(shm);
  }
  TempDir tmp;
  mkdir(tmp.Sub("sub").c_str(), 0700);
  RunWin(tmp.path, {}, [&](WinDriver& d) {
    RefPtr<QtKroResponse> r = d.Call1(KroRequestType::Statvfs, new QtKroStatvfs(Str(u"/")));
    const QtKroStatvfsReply* s = r->m_content.DynCast<QtKroStatvfsReply>();
    ASSERT_TRUE(s);
    ExpectTheVolumesOwn(*s, tmp.path);
    RefPtr<QtBytes> h = d.Open(u"/f", CreateNew, kWrite);
    RefPtr<QtKroResponse> f = d.Call1(KroRequestType::FStatvfs, new QtKroFStatvfs(h));
    const QtKroStatvfsReply* fs = f->m_content.DynCast<QtKroStatvfsReply>();
    ASSERT_TRUE(fs);
    ExpectTheVolumesOwn(*fs, tmp.path);
    d.Close(h);
    // By name, the record holds the path as Stat's does (the Windows path,
    // which the log shows as the full virtual path), not the path relative
    // to the mount.
    auto pathOf = [](const std::string& log) {
      const size_t at = log.find("path=");
      return at == std::string::npos ? log : log.substr(at, log.find(';', at) - at);
    };
    d.Call1(KroRequestType::Statvfs, new QtKroStatvfs(Str(u"/sub")));
    const std::string statvfsLog = d.LastLog(45000);
    d.Call1(KroRequestType::Stat, new QtKroStat(Str(u"/sub"), 0, true));
    EXPECT_EQ(pathOf(statvfsLog), pathOf(d.LastLog(24000))) << statvfsLog;
    EXPECT_EQ(statvfsLog.find("path=/sub"), std::string::npos) << statvfsLog;
    d.End();
  });
}

TEST(StrellKroWin, RealPathNormalisesAndStatsAsAsked) {
  TempDir tmp;
  WriteText(tmp.Sub("f"), "12345");
  RunWin(tmp.path, {}, [&](WinDriver& d) {
    auto real = [&](const char16_t* p, unsigned char control) {
      return d.Call1(KroRequestType::RealPath,
                     new QtKroRealPath(Str(p), static_cast<KroControlByte>(control), nullptr));
    };
    RefPtr<QtKroResponse> r = real(u"/f", 3);
    const QtKroName* n = r->m_content.DynCast<QtKroName>();
    ASSERT_TRUE(n);
    EXPECT_EQ(N(n->m_fileName->AsSeq()), "/f");
    EXPECT_EQ(n->m_attrs->m_size, 5u);
    r = real(u"/missing", 1);
    n = r->m_content.DynCast<QtKroName>();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->m_attrs->m_validAttrFlags, 0u);
    EXPECT_EQ(WinDriver::StatusOf(real(u"/missing", 3)), 2u);
    n = real(u"/missing", 2)->m_content.DynCast<QtKroName>();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->m_attrs->m_validAttrFlags, 0u);
    d.End();
  });
  // In the drive view a name that looks like a drive is a name: nothing
  // collapses the path before it.
  RunWin("", {{u"UnlimitedAccess", u"Yes"}}, [&](WinDriver& d) {
    RefPtr<QtKroResponse> r = d.Call1(KroRequestType::RealPath,
                                      new QtKroRealPath(Str(u"/home/C:/tmp"), KroControlByte::NoCheck, nullptr));
    const QtKroName* n = r->m_content.DynCast<QtKroName>();
    ASSERT_TRUE(n);
    EXPECT_EQ(N(n->m_fileName->AsSeq()), "/home/C:/tmp");
    r = d.Call1(KroRequestType::RealPath, new QtKroRealPath(Str(u"/"), KroControlByte::StatAlways, nullptr));
    n = r->m_content.DynCast<QtKroName>();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->m_attrs->m_type, KroType::Directory);
    d.End();
    EXPECT_NE(d.LastLog(31000).find("path=Drives"), std::string::npos);
  });
}

// --- escapes ------------------------------------------------------------------------------------------

TEST(StrellKroWin, NothingLeadsOutOfTheRoot) {
  TempDir tmp;
  const std::string root = tmp.Sub("root");
  mkdir(root.c_str(), 0700);
  mkdir(tmp.Sub("outside").c_str(), 0700);
  WriteText(tmp.Sub("outside/secret"), "secret");
  // Links planted in the root: to a file outside, to a folder outside, and
  // a hard link to such a link.
  ASSERT_EQ(symlink(tmp.Sub("outside/secret").c_str(), (root + "/file-link").c_str()), 0);
  ASSERT_EQ(symlink("../outside", (root + "/dir-link").c_str()), 0);
  ASSERT_EQ(linkat(AT_FDCWD, (root + "/file-link").c_str(), AT_FDCWD, (root + "/hard-to-link").c_str(), 0), 0);
  // A link that stays inside is followed.
  WriteText(root + "/inner", "inner");
  ASSERT_EQ(symlink("inner", (root + "/inner-link").c_str()), 0);
  RunWin(root, {}, [&](WinDriver& d) {
    struct Case {
      const char16_t* path;
      uint32_t flags;
      uint32_t status;
    } cases[] = {
        {u"/file-link", OpenExisting, 3},
        {u"/dir-link/secret", OpenExisting, 3},
        {u"/hard-to-link", OpenExisting, 3},
        {u"/../outside/secret", OpenExisting, 10},  // ".." stops at the root: no such folder there
        {u"/dir-link/new", CreateNew, 3},
        {u"/file-link", CreateTruncate, 3},
        {u"/file-link", OpenExisting | 0x400, 21},  // NoFollow: a link
    };
    for (const Case& c : cases) {
      uint32_t status = 0;
      RefPtr<QtBytes> h = d.Open(c.path, c.flags, kRead | kWrite, &status);
      EXPECT_FALSE(h) << N(SeqPtr<WCHAR>(c.path));
      EXPECT_EQ(status, c.status) << N(SeqPtr<WCHAR>(c.path));
    }
    RefPtr<QtBytes> in = d.Open(u"/inner-link", OpenExisting, kRead);
    ASSERT_TRUE(in);
    EXPECT_EQ(d.Read(in, 0, 100), "inner");
    d.Close(in);
    d.End();
  });
  EXPECT_EQ(ReadText(tmp.Sub("outside/secret")), "secret");
  EXPECT_FALSE(Exists(tmp.Sub("outside/new")));
}

TEST(StrellKroWin, AFolderSwappedForALinkMeanwhileLeadsNowhere) {
  // A thread keeps swapping a folder of the root for a link to a folder
  // outside while the provider opens a file in it: every open finds the
  // file inside or fails, never the one outside.
  TempDir tmp;
  const std::string root = tmp.Sub("root");
  mkdir(root.c_str(), 0700);
  mkdir(tmp.Sub("outside").c_str(), 0700);
  WriteText(tmp.Sub("outside/f"), "outside");
  mkdir((root + "/d").c_str(), 0700);
  WriteText(root + "/d/f", "inside");
  ASSERT_EQ(symlink(tmp.Sub("outside").c_str(), (root + "/link").c_str()), 0);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string d = root + "/d", keep = root + "/keep", link = root + "/link";
    while (!stop) {
      rename(d.c_str(), keep.c_str());
      rename(link.c_str(), d.c_str());
      rename(d.c_str(), link.c_str());
      rename(keep.c_str(), d.c_str());
    }
  });
  int outside = 0;
  std::string settled;
  RunWin(root, {}, [&](WinDriver& d) {
    for (int i = 0; i < 300; ++i) {
      uint32_t status = 0;
      RefPtr<QtBytes> h = d.Open(u"/d/f", OpenExisting, kRead, &status);
      if (!h) continue;
      if (d.Read(h, 0, 100) == "outside") ++outside;
      d.Close(h);
    }
    // The swapper ends after a whole round, with the folder back in its
    // place: the same open then finds the file inside, however few of the
    // racing ones got through on a loaded machine.
    stop = true;
    swapper.join();
    RefPtr<QtBytes> h = d.Open(u"/d/f", OpenExisting, kRead);
    ASSERT_TRUE(h);
    settled = d.Read(h, 0, 100);
    d.Close(h);
    d.End();
  });
  if (swapper.joinable()) {
    stop = true;
    swapper.join();
  }
  EXPECT_EQ(outside, 0);
  EXPECT_EQ(settled, "inside");
}

TEST(StrellKroWin, HardLinkToAnOutsideFileIsThatFile) {
  // A hard link names the file itself, wherever its other names are; the
  // provider cannot tell it from any file of the root, and does not try.
  // What it does guarantee: nothing outside can be reached by name.
  TempDir tmp;
  const std::string root = tmp.Sub("root");
  mkdir(root.c_str(), 0700);
  WriteText(tmp.Sub("outside"), "shared");
  if (link(tmp.Sub("outside").c_str(), (root + "/hard").c_str()) != 0) GTEST_SKIP() << "no hard links here";
  RunWin(root, {}, [&](WinDriver& d) {
    RefPtr<QtBytes> h = d.Open(u"/hard", OpenExisting, kRead);
    ASSERT_TRUE(h);
    EXPECT_EQ(d.Read(h, 0, 10), "shared");
    d.Close(h);
    uint32_t status = 0;
    EXPECT_FALSE(d.Open(u"/../outside", OpenExisting, kRead, &status));
    d.End();
  });
}

// --- the engine ------------------------------------------------------------------------------------------

namespace {

// Runs body under each engine of the platform's asynchronous disk I/O (the
// ring only where the kernel allows one) with every transfer sent to the
// engine, and restores the process's choices after.
void UnderEachEngine(const std::function<void(const char*)>& body) {
  const plat::DiskIoEngine engine = plat::CurrentDiskIoEngine();
  const DWORD inlineRead = plat::InlineReadMax();
  const DWORD inlineWrite = plat::InlineWriteMax();
  plat::SetInlineReadMax(0);
  plat::SetInlineWriteMax(0);
  for (const plat::DiskIoEngine e : {plat::DiskIoEngine::Threads, plat::DiskIoEngine::Ring}) {
    if (plat::SetDiskIoEngine(e) != e) {
      std::printf("io_uring skipped: %s\n", plat::DiskIoRingUnavailableReason().c_str());
      continue;
    }
    body(e == plat::DiskIoEngine::Ring ? "ring" : "threads");
  }
  plat::SetDiskIoEngine(engine);
  plat::SetInlineReadMax(inlineRead);
  plat::SetInlineWriteMax(inlineWrite);
}

// Controller passes (a zero timer each) taken until the first answer
// arrives: more than one shows that the controller kept running while the
// provider's transfers were in flight.
int PassesUntilFirstAnswer(WinDriver& d) {
  int passes = 0;
  InPort* ins[] = {&d.inResponse};
  while (!d.GetController()->HasInput(ins, 1)) {
    ++passes;
    d.GetController()->AddTimerIn(0, TimerType::Soft);
    d.GetController()->WaitInPort(ins, 1);
  }
  return passes;
}

}  // namespace

TEST(StrellKroWin, TheControllerRunsWhileReadsAreInFlight) {
  // The driver keeps taking controller passes (a zero timer each) until the
  // first answer of eight large reads arrives: the provider must have let
  // the controller run while its reads were in flight. Reads the page cache
  // holds finish at once (no flight at all), so this file is not cached and
  // every read goes to the platform's engine.
  UnderEachEngine([](const char* engine) {
    TempDir tmp;
    WriteText(tmp.Sub("f"), std::string(20 << 20, 'r'));
    DropCache(tmp.Sub("f"));
    int passes = 0;
    RunWin(tmp.path, {{u"TrueAsync", u"Disable"}}, [&](WinDriver& d) {
      RefPtr<QtBytes> h = d.Open(u"/f", OpenExisting, kRead);
      ASSERT_TRUE(h);
      std::vector<RefPtr<QtKroRequest>> batch;
      for (uint64_t i = 0; i < 8; ++i)
        batch.push_back(d.Request(KroRequestType::Read, new QtKroRead(h, i * 0x280000 + (i ? 1 : 0), 0x27FFFF)));
      d.Send(batch);
      passes = PassesUntilFirstAnswer(d);
      for (const RefPtr<QtKroRequest>& r : batch) {
        while (!d.responses.count(r->m_id)) ASSERT_TRUE(d.Next());
        EXPECT_TRUE(d.responses[r->m_id]->m_content.DynCast<QtKroData>());
      }
      d.Close(h);
      d.End();
    });
    EXPECT_GT(passes, 1) << engine;
  });
}

// Merged writes that the worker hands to each engine (none finishes in the
// thread that issues it) land byte-exact, and a failing one fails every
// request merged into it.
TEST(StrellKroWin, MergedWritesOnEachEngineLandOrFailWhole) {
  UnderEachEngine([](const char* engine) {
    MergedWritesOutOfOffsetOrder(engine);
    MergedWriteFailure(engine);
  });
}

TEST(StrellKroWin, TheControllerRunsWhileTheWorkerWrites) {
  // 16 MiB of writes in one batch, merged into records that the worker
  // writes into the page cache itself: the driver keeps taking controller
  // passes (a zero timer each) until the first answer arrives. A provider
  // that wrote them in the controller's thread would have answered within
  // the first pass.
  TempDir tmp;
  int passes = 0;
  RunWin(tmp.path, {}, [&](WinDriver& d) {
    RefPtr<QtBytes> h = d.Open(u"/f", CreateNew, kWrite);
    ASSERT_TRUE(h);
    RefPtr<QtBytes> data(new QtBytes);
    data->GetWritable().resize(256 * 1024, 'w');
    std::vector<RefPtr<QtKroRequest>> batch;
    for (uint64_t i = 0; i < 64; ++i)
      batch.push_back(d.Request(KroRequestType::Write, new QtKroWrite(h, i * 256 * 1024, data)));
    d.Send(batch);
    passes = PassesUntilFirstAnswer(d);
    for (const RefPtr<QtKroRequest>& r : batch) {
      while (!d.responses.count(r->m_id)) ASSERT_TRUE(d.Next());
      EXPECT_EQ(WinDriver::StatusOf(d.responses[r->m_id]), 0u);
    }
    EXPECT_GT(MergedWriteLogs(d), 0);
    d.Close(h);
    d.End();
  });
  EXPECT_GT(passes, 1);
  struct stat st;
  ASSERT_EQ(stat(tmp.Sub("f").c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), uint64_t(16) << 20);
}

TEST(StrellKroWin, ReadsTheWorkerTakesFromTheCacheAreEachAnsweredOnce) {
  // Hundreds of records on the worker, each one read too large to skip it,
  // alternating between two cached files so that no record grows: every
  // read answers with its own bytes.
  // The records and their events are reused at once, so a completion
  // signalled twice would show as the next record finishing before it ran.
  TempDir tmp;
  std::string a(6 << 20, '\0'), b(6 << 20, '\0');
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = static_cast<char>(i * 7);
    b[i] = static_cast<char>(i * 13 + 1);
  }
  WriteText(tmp.Sub("a"), a);
  WriteText(tmp.Sub("b"), b);
  constexpr uint64_t kPiece = 0x280000 + 4096;
  RunWin(tmp.path, {}, [&](WinDriver& d) {
    RefPtr<QtBytes> ha = d.Open(u"/a", OpenExisting, kRead), hb = d.Open(u"/b", OpenExisting, kRead);
    ASSERT_TRUE(ha && hb);
    for (int round = 0; round < 60; ++round) {
      std::vector<RefPtr<QtKroRequest>> batch;
      std::vector<std::pair<const std::string*, uint64_t>> want;
      for (uint64_t i = 0; i < 4; ++i) {
        const bool first = i % 2 == 0;
        const uint64_t at = ((round * 4 + i) * 4096 * 7) % (a.size() - kPiece);
        batch.push_back(d.Request(KroRequestType::Read, new QtKroRead(first ? ha : hb, at, kPiece)));
        want.push_back({first ? &a : &b, at});
      }
      const auto rs = d.Call(batch);
      ASSERT_EQ(rs.size(), batch.size());
      for (size_t i = 0; i < rs.size(); ++i) {
        const QtKroData* data = rs[i]->m_content.DynCast<QtKroData>();
        ASSERT_TRUE(data) << "round " << round << " status " << WinDriver::StatusOf(rs[i]);
        const SeqPtr<unsigned char> got = data->m_data->GetData();
        ASSERT_EQ(got.size(), kPiece);
        ASSERT_EQ(std::memcmp(got.data(), want[i].first->data() + want[i].second, kPiece), 0) << "round " << round;
      }
      d.responses.clear();
      d.order.clear();
      d.logs.clear();
    }
    d.Close(ha);
    d.Close(hb);
    d.End();
  });
}

TEST(StrellKroWin, CloseOrderWithTransfersInFlightEndsTheProvider) {
  // Reads of a file that is not cached and writes under each I/O setting are
  // in flight when the close order comes: the provider ends, the cut-off
  // upload goes, and nothing is left running on the buffers it freed (the
  // sanitizer build watches that).
  UnderEachEngine([](const char* engine) {
    for (const auto& settings : std::vector<std::vector<std::pair<std::u16string, std::u16string>>>{
             {{u"DeleteIncompleteUploads", u"Yes"}, {u"TrueAsync", u"Disable"}},
             {{u"DeleteIncompleteUploads", u"Yes"}},
             {{u"DeleteIncompleteUploads", u"Yes"}, {u"BufIoBridge", u"Always"}}}) {
      TempDir tmp;
      WriteText(tmp.Sub("f"), std::string(8 << 20, 'r'));
      DropCache(tmp.Sub("f"));
      std::string codes;
      RunWin(tmp.path, settings, [&](WinDriver& d) {
        RefPtr<QtBytes> h = d.Open(u"/f", OpenExisting, kRead);
        RefPtr<QtBytes> up = d.Open(u"/upload", CreateNew, kWrite);
        ASSERT_TRUE(h && up);
        d.Write(up, 0, "partial");
        std::vector<RefPtr<QtKroRequest>> batch;
        for (uint64_t i = 0; i < 3; ++i)
          batch.push_back(d.Request(KroRequestType::Read, new QtKroRead(h, i << 21, 1 << 21)));
        RefPtr<QtBytes> data(new QtBytes);
        data->GetWritable().resize(1 << 20, 'w');
        for (uint64_t i = 0; i < 3; ++i)
          batch.push_back(d.Request(KroRequestType::Write, new QtKroWrite(up, (i << 21) + 7, data)));
        d.Send(batch);
        d.PutQuantum(d.outClose, RefPtr<QtEof>(new QtEof));
        while (d.Next()) {
        }
        codes = d.LogCodes();
      });
      // The upload that was cut off went away with its records.
      EXPECT_FALSE(Exists(tmp.Sub("upload"))) << engine;
      EXPECT_NE(codes.find("28000"), std::string::npos) << engine << " " << codes;
      EXPECT_NE(codes.find("90000"), std::string::npos) << engine << " " << codes;
    }
  });
}

TEST(StrellKroWin, ACloseOrderLetsTheWritesInFlightLandWithoutAHole) {
  // An upload cut by a close order while its writes are in flight: large
  // ones run on the platform's engine while the smaller ones between them
  // finish at once on the worker, so a later write can be done before an
  // earlier one has started. None of them is cancelled: the file is one
  // piece from its start, and the transfer-end record counts it all.
  // Each round cuts at another moment.
  constexpr uint64_t kLarge = 0x180000, kSmall = 0x40000;
  UnderEachEngine([&](const char* engine) {
    plat::SetInlineWriteMax(kSmall);
    for (int round = 0; round < 12; ++round) {
      TempDir tmp;
      std::string sent;
      std::vector<uint64_t> offsets;
      for (int i = 0; i < 16; ++i) {
        offsets.push_back(sent.size());
        std::string piece(i % 2 ? kSmall : kLarge, '\0');
        for (size_t k = 0; k < piece.size(); k += 8) {
          const uint64_t at = sent.size() + k;
          std::memcpy(&piece[k], &at, 8);
        }
        sent += piece;
      }
      std::string record;
      RunWin(tmp.path, {}, [&](WinDriver& d) {
        RefPtr<QtBytes> up = d.Open(u"/upload", CreateNew, kWrite);
        ASSERT_TRUE(up);
        std::vector<RefPtr<QtKroRequest>> batch;
        for (size_t i = 0; i < offsets.size(); ++i) {
          const uint64_t end = i + 1 < offsets.size() ? offsets[i + 1] : sent.size();
          batch.push_back(d.Request(KroRequestType::Write,
                                    new QtKroWrite(up, offsets[i], BytesOf(sent.substr(offsets[i], end - offsets[i])))));
        }
        d.Send(batch);
        for (int pass = 0; pass < round; ++pass) {
          d.GetController()->AddTimerIn(0, TimerType::Soft);
          d.GetController()->WaitInPort(nullptr, 0);
        }
        d.PutQuantum(d.outClose, RefPtr<QtEof>(new QtEof));
        while (d.Next()) {
        }
        record = d.LastLog(90000);
      });
      const std::string got = ReadText(tmp.Sub("upload"));
      ASSERT_LE(got.size(), sent.size()) << engine;
      EXPECT_TRUE(got == sent.substr(0, got.size())) << engine << " round " << round << ": the file of "
                                                      << got.size() << " bytes is not what was sent";
      const size_t at = record.find("bytesWritten#");
      ASSERT_NE(at, std::string::npos) << engine << " " << record;
      EXPECT_EQ(std::strtoull(record.c_str() + at + 13, nullptr, 10), got.size())
          << engine << " round " << round << ": the record " << record;
    }
  });
}
