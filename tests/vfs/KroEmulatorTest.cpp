// The emulator of compound requests behind a real root: renames and copies
// between two local mounts over real folders (content, modification time,
// what a failure leaves behind, one file seen through two mounts), data
// copies between open handles, check-file digests against Python's hashlib
// and zlib, text seek through the root; and, with test providers, what the
// emulator asks of a provider and how it ends when a provider misbehaves.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "fsproto/QtKroCheckFileHandle.h"
#include "fsproto/QtKroCheckFileName.h"
#include "fsproto/QtKroCheckFileReply.h"
#include "fsproto/QtKroDataCopy.h"
#include "fsproto/QtKroFSetStat.h"
#include "fsproto/QtKroFStat.h"
#include "fsproto/QtKroFileCopy.h"
#include "fsproto/QtKroNativePath.h"
#include "fsproto/QtKroRemove.h"
#include "fsproto/QtKroRename.h"
#include "fsproto/QtKroTextSeek.h"
#include "platform/ModuleText.h"
#include "tests/platform/NameSwapper.h"
#include "tests/platform/PathTestUtil.h"
#include "fsproto/QtKroNames.h"
#include "fsproto/QtKroOpenDir.h"
#include "fsproto/QtKroRead.h"
#include "tests/vfs/KroRootFixture.h"
#include "tests/vfs/KroRootRecord.h"
#include "vfs/KroCheckFile.h"
#include "vfs/KroEmulator.h"

using namespace kroroot;
namespace fs = std::filesystem;

namespace {

std::u16string Win(const std::string& posix) { return plat::Utf8ToUtf16(plat::WindowsPathOf(posix)); }

// A local mount over a folder, with every permission.
RefPtr<QtNameValueTree> Local(const char16_t* mountPath, const std::u16string& root, const char16_t* mode = kAll) {
  return Mount(u"StrellKroWin", mountPath, {{u"MountMode", mode}, {u"RootPath", root.c_str()}});
}

void Put(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
std::string Get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(g());
  return s;
}
// Sets the modification time to a fixed moment with nanoseconds.
void SetTime(const std::string& path, time_t sec, long nsec) {
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}
struct timespec MTime(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mtim;
}
// Names in a folder, sorted, joined by blanks.
std::string Names(const std::string& dir) {
  std::vector<std::string> n;
  for (const auto& e : fs::directory_iterator(dir)) n.push_back(e.path().filename().string());
  std::sort(n.begin(), n.end());
  std::string s;
  for (const std::string& x : n) s += (s.empty() ? "" : " ") + x;
  return s;
}

RefPtr<QtKroRequest> RenameReq(FrontEnd& fe, uint32_t id, const char16_t* from, const char16_t* to, uint32_t flags) {
  return fe.Request(id, KroRequestType::Rename, new QtKroRename(Str(from), Str(to), flags, KroReqPathType::Any));
}
RefPtr<QtKroRequest> CopyReq(FrontEnd& fe, uint32_t id, const char16_t* from, const char16_t* to, bool overwrite) {
  return fe.Request(id, KroRequestType::FileCopy, new QtKroFileCopy(Str(from), Str(to), overwrite));
}
std::string Message(FrontEnd& fe, uint32_t id) {
  RefPtr<QtKroResponse> r = fe.WaitResponse(id);
  const QtKroStatus* s = r ? r->m_content.DynCast<QtKroStatus>() : nullptr;
  return s && s->m_errorMessage ? N(s->m_errorMessage->AsSeq()) : "";
}

// What python3 prints for an expression over the file's bytes `d`.
std::string Python(const std::string& file, const std::string& expr) {
  const std::string cmd = "python3 -c \"import hashlib,zlib,sys; d=open(sys.argv[1],'rb').read(); print(" + expr +
                          ")\" '" + file + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[4096];
  std::string out;
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Two folders, mounted at /a and /b.
struct TwoFolders {
  TempDir da, db;
  std::string A(const std::string& n) const { return da.Posix() + "/" + n; }
  std::string B(const std::string& n) const { return db.Posix() + "/" + n; }
  RefPtr<QtNameValueTree> Settings2(const char16_t* modeB = kAll) const {
    return Settings({Local(u"/a", Win(da.Posix())), Local(u"/b", Win(db.Posix()), modeB)});
  }
};

}  // namespace

// Each side's requests leave on that side's own port, whichever side is
// asked for first (a sanitizer build once converted the first side's port
// through an unset temporary).
TEST(KroEmulator, EachSideHasItsOwnRequestPort) {
  StrellKroEmulator e;
  OutPort* const ports[2] = {&e.m_outRequests0, &e.m_outRequests1};
  for (uint32_t side : {0u, 1u, 1u, 0u}) EXPECT_EQ(&e.RequestPort(side), ports[side]) << side;
}

TEST(KroEmulator, RenameAcrossLocalMountsMovesContentAndTime) {
  TwoFolders t;
  const std::string big = RandomBytes(9 * 1024 * 1024 + 17, 1);  // more than two reads of the emulator
  Put(t.A("f"), big);
  SetTime(t.A("f"), 1500000000, 123456789);
  Put(t.A("g"), "new g");
  Put(t.B("g"), "old g");
  Put(t.A("h"), "h");
  Put(t.B("h"), "kept");
  fs::create_directory(t.A("dir"));
  Bench bench;
  bench.Run(t.Settings2(), [&](FrontEnd& fe) {
    fe.Send({RenameReq(fe, 1, u"/a/f", u"/b/f", 0)});
    EXPECT_EQ(fe.Status(1), 0);
    fe.Send({RenameReq(fe, 2, u"/a/g", u"/b/g", KroRenameFlag::Overwrite)});
    EXPECT_EQ(fe.Status(2), 0);
    fe.Send({RenameReq(fe, 3, u"/a/h", u"/b/h", 0)});
    EXPECT_EQ(fe.Status(3), 11);
    EXPECT_EQ(Message(fe, 3), "The new file already exists.");
    fe.Send({RenameReq(fe, 4, u"/a/dir", u"/b/dir", 0)});
    EXPECT_EQ(fe.Status(4), 4);
    fe.Send({RenameReq(fe, 5, u"/a/missing", u"/b/x", 0)});
    EXPECT_EQ(fe.Status(5), 2);
    EXPECT_EQ(Message(fe, 5), "The old file does not exist.");
    fe.SendKroEof();
  }, new StrellKroRoot);
  EXPECT_TRUE(bench.seen.errors.empty()) << bench.seen.Join();
  EXPECT_FALSE(fs::exists(t.A("f")));
  EXPECT_TRUE(Get(t.B("f")) == big);
  EXPECT_EQ(MTime(t.B("f")).tv_sec, 1500000000);
  EXPECT_EQ(MTime(t.B("f")).tv_nsec, 123456700);  // the 100 ns steps the times carry
  EXPECT_EQ(Get(t.B("g")), "new g");
  EXPECT_EQ(Get(t.A("h")), "h");
  EXPECT_EQ(Get(t.B("h")), "kept");
  EXPECT_TRUE(fs::is_directory(t.A("dir")));
  // No temporary file is left in either folder.
  EXPECT_EQ(Names(t.da.Posix()), "dir h");
  EXPECT_EQ(Names(t.db.Posix()), "f g h");
}

// A rename between two mounts removes the source only where it is still
// the file copied, as a move to another file system inside one mount does.
// Another writer changes the source while the move runs: written in place
// or saved over (a newer file exchanged in under its name) while it is
// copied, the source keeps the newer version and nothing is put at the new
// name; saved over once the copy is made, both stay. Either way the client
// hears that the move failed and why. The writer starts when the copy
// first reads the source, or when the copy is closed (inotify); a round
// counts where its change fell while the source was still there (the
// exchange found it; the write was seen), and the rounds go on until one
// did, the bound only ends a run that never did.
TEST(KroEmulator, ARenameBetweenMountsNeverRemovesANewerSource) {
  TwoFolders t;
  struct Row {
    const char* what;
    size_t size;
    bool inPlace;     // a write into the source, else a newer file exchanged in
    bool whenCopied;  // the writer starts when the copy is closed, else at its first read
    bool copyStays;   // the copy stands at the new name afterwards
  } rows[] = {
      {"written in place while copied", 16 << 20, true, false, false},
      {"saved over while copied", 16 << 20, false, false, false},
      {"saved over once copied", 4096, false, true, true},
  };
  Bench bench;
  bench.Run(t.Settings2(), [&](FrontEnd& fe) {
    uint32_t id = 0;
    for (const Row& r : rows) {
      SCOPED_TRACE(r.what);
      const std::string old(r.size, 'o');
      bool exercised = false;
      for (int attempt = 0; attempt < 200 && !exercised; ++attempt) {
        std::error_code ec;
        fs::remove(t.B("f"), ec);
        Put(t.A("f"), old);
        Put(t.A("newer"), "NEWER");
        SourceChanger writer(t.A("f"), t.A("newer"), r.inPlace, r.whenCopied ? t.db.Posix() : std::string());
        ASSERT_TRUE(writer.Ready());
        fe.Send({RenameReq(fe, ++id, u"/a/f", u"/b/f", 0)});
        const int64_t status = fe.Status(id);
        const std::string message = Message(fe, id);
        exercised = writer.Changed();
        if (!exercised) continue;
        EXPECT_EQ(status, 4);
        EXPECT_NE(message.find("changed by another writer"), std::string::npos) << message;
        EXPECT_TRUE(fs::is_regular_file(t.A("f"))) << "the newer source was removed";
        EXPECT_EQ(Get(t.A("f")).substr(0, 5), "NEWER");
        if (r.copyStays) {
          EXPECT_TRUE(Get(t.B("f")) == old);
        } else {
          EXPECT_FALSE(fs::exists(t.B("f")));
        }
        EXPECT_EQ(Names(t.db.Posix()), r.copyStays ? "f" : "");
        EXPECT_EQ(Names(t.da.Posix()), "f newer");  // nothing left under a hidden name
      }
      EXPECT_TRUE(exercised) << "no change fell while the source was there";
      fs::remove(t.A("newer"));
    }
    fe.SendKroEof();
  }, new StrellKroRoot);
  EXPECT_TRUE(bench.seen.errors.empty()) << bench.seen.Join();
}

// A local mount over the drive view (RootPath "/") cannot tell which file
// a name holds: its source is removed by name once copied, as before.
TEST(KroEmulator, ARenameFromTheDriveViewMoves) {
  TwoFolders t;
  DrivesSetting drives("C=/,D=" + t.da.Posix());
  Put(t.A("f"), "payload");
  Bench bench;
  bench.Run(Settings({Mount(u"StrellKroWin", u"/all", {{u"MountMode", kAll}, {u"RootPath", u"/"}}),
                      Local(u"/b", Win(t.db.Posix()))}),
            [&](FrontEnd& fe) {
              fe.Send({RenameReq(fe, 1, u"/all/D/f", u"/b/f", 0)});
              EXPECT_EQ(fe.Status(1), 0) << Message(fe, 1);
              fe.SendKroEof();
            },
            new StrellKroRoot);
  EXPECT_FALSE(fs::exists(t.A("f")));
  EXPECT_EQ(Get(t.B("f")), "payload");
}

TEST(KroEmulator, FailedCopyLeavesTheDestinationAsItWas) {
  TwoFolders t;
  Put(t.A("f"), RandomBytes(100000, 2));
  Put(t.B("f"), "destination");
  fs::create_directory(t.B("d"));
  Put(t.B("d/f"), "inside");
  Bench bench;
  bench.Run(t.Settings2(), [&](FrontEnd& fe) {
    // Copies within one local mount and between mounts both go through the emulator.
    fe.Send({CopyReq(fe, 1, u"/a/f", u"/a/copy", false), CopyReq(fe, 2, u"/a/f", u"/b/f", false)});
    EXPECT_EQ(fe.Status(1), 0);
    EXPECT_EQ(fe.Status(2), 11);
    EXPECT_EQ(Message(fe, 2), "The destination file already exists.");
    fe.Send({CopyReq(fe, 3, u"/a/f", u"/b/d", true)});
    EXPECT_EQ(fe.Status(3), 24);
    EXPECT_EQ(Message(fe, 3), "The specified destination file is a directory.");
    fe.Send({CopyReq(fe, 4, u"/a/f", u"/b/nodir/f", true)});
    EXPECT_EQ(fe.Status(4), 10);
    fe.SendKroEof();
  }, new StrellKroRoot);
  EXPECT_TRUE(bench.seen.errors.empty()) << bench.seen.Join();
  EXPECT_EQ(Get(t.A("copy")), Get(t.A("f")));
  EXPECT_EQ(Get(t.B("f")), "destination");
  EXPECT_EQ(Names(t.db.Posix()), "d f");
  EXPECT_EQ(Names(t.B("d")), "f");
}

TEST(KroEmulator, OneFileThroughTwoMountsIsRefused) {
  TempDir d;
  Put(d.Posix() + "/f", "only copy");
  fs::create_hard_link(d.Posix() + "/f", d.Posix() + "/link");
  Bench bench;
  bench.Run(Settings({Local(u"/a", Win(d.Posix())), Local(u"/b", Win(d.Posix()))}), [&](FrontEnd& fe) {
    fe.Send({RenameReq(fe, 1, u"/a/f", u"/b/f", KroRenameFlag::Overwrite)});
    EXPECT_EQ(fe.Status(1), 4);
    EXPECT_EQ(Message(fe, 1), "The new file is the old file itself.");
    fe.Send({CopyReq(fe, 2, u"/a/f", u"/b/link", true)});
    EXPECT_EQ(fe.Status(2), 4);
    fe.Send({CopyReq(fe, 3, u"/a/f", u"/a/f", true)});
    EXPECT_EQ(fe.Status(3), 4);
    fe.SendKroEof();
  }, new StrellKroRoot);
  EXPECT_EQ(Get(d.Posix() + "/f"), "only copy");
  EXPECT_EQ(Names(d.Posix()), "f link");
}

TEST(KroEmulator, DataCopyBetweenHandlesOfTwoMounts) {
  TwoFolders t;
  Put(t.A("src"), "0123456789abcdefghij");
  Put(t.B("dst"), "..........");
  Bench bench;
  bench.Run(t.Settings2(), [&](FrontEnd& fe) {
    fe.Send({fe.Open(1, u"/a/src", KroOpenFlag::OpenExisting, kRead | kWrite),
             fe.Open(2, u"/b/dst", KroOpenFlag::OpenExisting, kRead | kWrite)});
    RefPtrConst<QtBytes> src = fe.HandleOf(1), dst = fe.HandleOf(2);
    ASSERT_TRUE(src && dst);
    auto copy = [&](uint32_t id, RefPtrConst<QtBytes> r, uint64_t ro, uint64_t len, RefPtrConst<QtBytes> w,
                    uint64_t wo) {
      fe.Send({fe.Request(id, KroRequestType::DataCopy, new QtKroDataCopy(r, ro, len, w, wo))});
      return fe.Status(id);
    };
    EXPECT_EQ(copy(3, src, 2, 5, dst, 3), 0);
    EXPECT_EQ(copy(4, src, 15, 10, dst, 10), 1);  // the source ends after 5 of 10 bytes
    EXPECT_EQ(copy(5, src, 0, 10, src, 5), 23);   // one handle, overlapping ranges
    EXPECT_EQ(copy(6, src, 0, 0, src, 30), 23);   // to the end of the file: unbounded
    EXPECT_EQ(copy(7, src, 0, 4, src, 10), 0);    // one handle, apart
    fe.Send({fe.Close(8, src), fe.Close(9, dst)});
    fe.Status(8);
    fe.Status(9);
    fe.SendKroEof();
  }, new StrellKroRoot);
  EXPECT_TRUE(bench.seen.errors.empty()) << bench.seen.Join();
  EXPECT_EQ(Get(t.B("dst")), "...23456..fghij");
  EXPECT_EQ(Get(t.A("src")), "01234567890123efghij");
}

TEST(KroEmulator, CheckFileAtTheRootMatchesHashlibAndZlib) {
  TwoFolders t;
  const std::string file = t.A("f");
  Put(file, RandomBytes(70000, 3));
  Put(t.A("empty"), "");
  // Every algorithm this build offers, with Python's name for it.
  const ncwstring supported = KroCheckFile::SupportedAlgs();
  std::vector<std::string> algs;
  {
    std::string all = N(supported.AsSeq()) + ",";
    for (size_t at = 0, comma; (comma = all.find(',', at)) != std::string::npos; at = comma + 1)
      if (comma > at) algs.push_back(all.substr(at, comma - at));
  }
  ASSERT_GE(algs.size(), 2u);
  struct Range {
    uint64_t start, length;
    uint32_t block;
    const char* slices;  // Python: the list of (from, to) slices hashed
  };
  const Range ranges[] = {
      {0, 0, 0, "[(0,len(d))]"},
      {0, 0, 256, "[(i,min(i+256,len(d))) for i in range(0,len(d),256)]"},
      {0, 600, 256, "[(0,256),(256,512),(512,600)]"},
      {100, 0, 32768, "[(100,32868),(32868,65636),(65636,len(d))]"},
      {69000, 5000, 1000, "[(69000,70000)]"},
  };
  // One python3 run prints every expected digest string, one a line.
  std::string program = "'\\n'.join([";
  for (const std::string& alg : algs)
    for (const Range& r : ranges) {
      const std::string one =
          alg == "crc32" ? "('%08x' % zlib.crc32(d[a:b]))" : "hashlib.new('" + alg + "', d[a:b]).hexdigest()";
      program += "''.join(" + one + " for a,b in " + r.slices + "),";
    }
  program += "])";
  std::vector<std::string> expectedLines;
  {
    const std::string all = Python(file, program) + "\n";
    for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
      expectedLines.push_back(all.substr(at, nl - at));
  }
  ASSERT_EQ(expectedLines.size(), algs.size() * std::size(ranges));
  std::vector<std::pair<std::string, std::string>> got, want;
  Bench bench;
  bench.Run(t.Settings2(), [&](FrontEnd& fe) {
    uint32_t id = 1;
    for (const std::string& alg : algs) {
      const std::u16string walg = plat::Utf8ToUtf16(alg);
      for (const Range& r : ranges) {
        fe.Send({fe.Request(id, KroRequestType::CheckFileName,
                            new QtKroCheckFileName(Str(u"/a/f"), Str(walg.c_str()), r.start, r.length, r.block))});
        RefPtr<QtKroResponse> resp = fe.WaitResponse(id++);
        const QtKroCheckFileReply* reply = resp ? resp->m_content.DynCast<QtKroCheckFileReply>() : nullptr;
        got.push_back({alg + " " + std::to_string(r.start) + "/" + std::to_string(r.block),
                       reply ? Hex(reply->m_hashData->GetData()) : "no reply"});
        want.push_back({got.back().first, expectedLines[want.size()]});
      }
    }
    fe.Send({fe.Request(id, KroRequestType::CheckFileName,
                        new QtKroCheckFileName(Str(u"/a/f"), Str(u"md5"), 0, 0, 255))});
    EXPECT_EQ(fe.Status(id++), 23);
    fe.Send({fe.Request(id, KroRequestType::CheckFileName,
                        new QtKroCheckFileName(Str(u"/a/empty"), Str(u"md5"), 0, 0, 1024))});
    EXPECT_EQ(fe.Status(id++), 1);
    fe.SendKroEof();
  }, new StrellKroRoot);
  EXPECT_EQ(got, want);
}

TEST(KroEmulator, TextSeekThroughTheRoot) {
  TwoFolders t;
  Put(t.A("crlf"), "a\r\nb\r\nc");
  Put(t.A("cr"), "x\ry\r\r\nz");
  struct Case {
    const char16_t* path;
    uint64_t line;
    int64_t status;
  };
  const Case cases[] = {{u"/a/crlf", 0, 0}, {u"/a/crlf", 1, 0}, {u"/a/crlf", 2, 0},
                        {u"/a/crlf", 3, 1}, {u"/a/cr", 1, 0},   {u"/a/cr", 2, 1}};
  // What a read returns right after the seek: the file from the line on.
  const char* after[] = {"a\r\nb\r\nc", "b\r\nc", "c", "", "z", ""};
  std::vector<std::string> seen, expected;
  Bench bench;
  bench.Run(t.Settings2(), [&](FrontEnd& fe) {
    uint32_t id = 1;
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      const uint32_t open = id++, seek = id++, read = id++, close = id++;
      fe.Send({fe.Open(open, c.path, KroOpenFlag::OpenExisting | KroOpenFlag::TextMode, kRead)});
      RefPtrConst<QtBytes> h = fe.HandleOf(open);
      ASSERT_TRUE(h);
      fe.Send({fe.Request(seek, KroRequestType::TextSeek, new QtKroTextSeek(h, c.line)),
               fe.Request(read, KroRequestType::Read, new QtKroRead(h, 0, 100))});
      std::string line = "status " + std::to_string(fe.Status(seek)) + ": ";
      RefPtr<QtKroResponse> r = fe.WaitResponse(read);
      if (const QtKroData* d = r ? r->m_content.DynCast<QtKroData>() : nullptr)
        line.append(reinterpret_cast<const char*>(d->m_data->GetData().data()), d->m_data->GetData().size());
      seen.push_back(line);
      expected.push_back("status " + std::to_string(c.status) + ": " + after[i]);
      fe.Send({fe.Close(close, h)});
      fe.Status(close);
    }
    // A handle not opened in text mode is refused at the root.
    fe.Send({fe.Open(id, u"/a/crlf", KroOpenFlag::OpenExisting, kRead)});
    RefPtrConst<QtBytes> h = fe.HandleOf(id++);
    fe.Send({fe.Request(id, KroRequestType::TextSeek, new QtKroTextSeek(h, 1))});
    EXPECT_EQ(fe.Status(id), 9);
    fe.SendKroEof();
  }, new StrellKroRoot);
  EXPECT_EQ(seen, expected);
}

namespace {

// Both sides' providers answer NativePath with the path itself; the source
// side's reads follow the script `reads` (one entry per Read, in order).
void ScriptSides(Bench& bench, std::function<bool(TestProvider&, const QtKroRequest&, uint32_t)> reads,
                 std::function<bool(TestProvider&, const QtKroRequest&)> more = nullptr) {
  auto native = [](TestProvider& p, const QtKroRequest& r) {
    if (r.m_type != KroRequestType::NativePath) return false;
    const QtKroNativePath* c = r.m_content.DynCast<QtKroNativePath>();
    RefPtr<QtKroName> name(new QtKroName);
    name->m_fileName = c->m_path;
    p.SendNameResponse(r, RefPtrConst<QtKroName>(name.Get()));
    return true;
  };
  auto count = std::make_shared<uint32_t>(0);
  bench.State(0).files = {u"/src"};
  bench.State(0).script = [=](TestProvider& p, const QtKroRequest& r) {
    if (native(p, r)) return true;
    return r.m_type == KroRequestType::Read && reads(p, r, (*count)++);
  };
  bench.State(1).script = [=](TestProvider& p, const QtKroRequest& r) { return native(p, r) || (more && more(p, r)); };
}

void SendData(TestProvider& p, const QtKroRequest& r, size_t n, bool eof) {
  RefPtr<QtBytes> data(new QtBytes);
  for (size_t i = 0; i < n; ++i) data->GetWritable().push_back('x');
  p.SendDataResponse(r, RefPtrConst<QtKroData>(new QtKroData(data, eof)));
}

// The destination side's requests with the temporary name shown as TMP.
std::string DestinationRequests(const ProviderState& s) {
  std::string out;
  for (std::string line : s.requests) {
    const size_t at = line.find("/.~kro");
    if (at != std::string::npos) line.replace(at, line.find(".tmp", at) + 4 - at, "/TMP");
    if (line.rfind("Write", 0) == 0 || line.rfind("Close", 0) == 0) line = line.substr(0, 5);
    out += (out.empty() ? "" : " | ") + line;
  }
  return out;
}

}  // namespace

TEST(KroEmulator, WhatAFailingSourceLeavesOnTheDestinationSide) {
  struct Case {
    const char* name;
    std::function<bool(TestProvider&, const QtKroRequest&, uint32_t)> reads;
    int64_t status;
    const char* message;
    const char* destination;
  };
  const Case cases[] = {
      {"read fails after the first piece",
       [](TestProvider& p, const QtKroRequest& r, uint32_t n) {
         if (n == 0) SendData(p, r, 1000, false);
         else p.SendStatus(r, 4);
         return true;
       },
       4, "Reading the source file failed with OpUnsuccessful.",
       "NativePath | Open /dst 2 0 | Open /TMP 0 704 | Write | Close | Remove"},
      {"no bytes and no end of file ends the copy",
       [](TestProvider& p, const QtKroRequest& r, uint32_t n) {
         SendData(p, r, n == 0 ? 10 : 0, false);
         return true;
       },
       0, "", "NativePath | Open /dst 2 0 | Open /TMP 0 704 | Write | Close | Rename"},
  };
  for (const Case& c : cases) {
    Bench bench;
    ScriptSides(bench, c.reads);
    bench.Run(Settings({Mount(u"StrellKroWin", u"/a", {{u"MountMode", kAll}}),
                        Mount(u"StrellKroWin", u"/b", {{u"MountMode", kAll}})}),
              [&](FrontEnd& fe) {
                fe.Send({CopyReq(fe, 1, u"/a/src", u"/b/dst", true)});
                EXPECT_EQ(fe.Status(1), c.status) << c.name;
                EXPECT_EQ(Message(fe, 1), c.message) << c.name;
                fe.SendKroEof();
              });
    EXPECT_EQ(DestinationRequests(bench.State(1)), c.destination) << c.name;
    EXPECT_EQ(bench.State(1).files.count(u"/dst"), 0u) << c.name;  // the test provider's rename moves nothing
  }
}

TEST(KroEmulator, AProviderThatBreaksTheProtocolStillLeavesAnAnswer) {
  Bench bench;
  ScriptSides(bench, [](TestProvider& p, const QtKroRequest& r, uint32_t) {
    p.SendNamesResponse(r, RefPtrConst<QtKroNames>(new QtKroNames));
    return true;
  });
  const uint32_t before = StrellKroEmulator::LastNumber();
  bench.Run(Settings({Mount(u"StrellKroWin", u"/a", {{u"MountMode", kAll}}),
                      Mount(u"StrellKroWin", u"/b", {{u"MountMode", kAll}})}),
            [&](FrontEnd& fe) {
              fe.Send({CopyReq(fe, 1, u"/a/src", u"/b/dst", true)});
              EXPECT_EQ(fe.Status(1), 4);
              fe.SendKroEof();
            });
  ASSERT_EQ(bench.seen.errors.size(), 1u) << bench.seen.Join();
  EXPECT_EQ(N(bench.seen.errors[0]->m_desc->AsSeq()),
            "StrellKroEmulator: received unexpected Names response to Read request");
  EXPECT_EQ(StrellKroEmulator::LastNumber(), before + 1);
  // The clean-up ran on the way out: the temporary file is gone again.
  EXPECT_NE(DestinationRequests(bench.State(1)).find("Remove"), std::string::npos);
}

TEST(KroEmulator, CheckFileOfAProviderThatDoesNotHash) {
  // A mount that asks its provider first: the provider answers OpUnsupported,
  // and the emulator hashes what the provider's reads deliver.
  TempDir d;
  const std::string bytes = RandomBytes(3000, 4);
  Put(d.Posix() + "/f", bytes);
  Bench bench;
  bench.State(0).files = {u"/f"};
  bench.State(0).script = [&](TestProvider& p, const QtKroRequest& r) {
    switch (r.m_type) {
      case KroRequestType::CheckFileName:
      case KroRequestType::CheckFileHandle: p.SendStatus(r, 8); return true;
      case KroRequestType::NativePath: {
        RefPtr<QtKroName> name(new QtKroName);
        name->m_fileName = Str(u"/f");
        p.SendNameResponse(r, RefPtrConst<QtKroName>(name.Get()));
        return true;
      }
      case KroRequestType::Read: {
        const QtKroRead* m = r.m_content.DynCast<QtKroRead>();
        // Short pieces of at most 1000 bytes, the end of file marked on the last.
        const uint64_t from = std::min<uint64_t>(m->m_offset, bytes.size());
        const uint64_t n = std::min<uint64_t>({m->m_length, 1000, bytes.size() - from});
        RefPtr<QtBytes> data(new QtBytes);
        for (uint64_t i = 0; i < n; ++i) data->GetWritable().push_back(static_cast<unsigned char>(bytes[from + i]));
        p.SendDataResponse(r, RefPtrConst<QtKroData>(new QtKroData(data, from + n == bytes.size())));
        return true;
      }
      default: return false;
    }
  };
  std::string got;
  bench.Run(Settings({Mount(u"StrellKroSftp", u"/", {{u"MountMode", kAll}})}), [&](FrontEnd& fe) {
    fe.Send({fe.Request(1, KroRequestType::CheckFileName,
                        new QtKroCheckFileName(Str(u"/f"), Str(u"sha256"), 0, 0, 1024))});
    RefPtr<QtKroResponse> r = fe.WaitResponse(1);
    const QtKroCheckFileReply* reply = r ? r->m_content.DynCast<QtKroCheckFileReply>() : nullptr;
    got = reply ? Hex(reply->m_hashData->GetData()) : "no reply";
    // By handle: the client's handle is read and stays open.
    fe.Send({fe.Open(2, u"/f", KroOpenFlag::OpenExisting, kRead)});
    RefPtrConst<QtBytes> h = fe.HandleOf(2);
    fe.Send({fe.Request(3, KroRequestType::CheckFileHandle, new QtKroCheckFileHandle(h, Str(u"md5"), 1000, 0, 0))});
    r = fe.WaitResponse(3);
    reply = r ? r->m_content.DynCast<QtKroCheckFileReply>() : nullptr;
    got += " " + (reply ? Hex(reply->m_hashData->GetData()) : "no reply");
    fe.Send({fe.Close(4, h)});
    EXPECT_EQ(fe.Status(4), 0);
    fe.SendKroEof();
  });
  EXPECT_EQ(got, Python(d.Posix() + "/f",
                        "''.join(hashlib.sha256(d[i:i+1024]).hexdigest() for i in range(0,len(d),1024))+' '+"
                        "hashlib.md5(d[1000:]).hexdigest()"));
  // The file the emulator opened is closed again.
  EXPECT_NE(Join(bench.State(0).requests).find("Close"), std::string::npos);
}

// The emulated check-file's failures, as its provider causes them: the
// status and text each answers with, whether hashing read anything, and
// that a file the emulator opened itself is closed again while the
// client's handle stays open.
TEST(KroEmulator, CheckFileFailures) {
  struct Case {
    const char* name;
    bool byHandle;
    bool exists;            // the provider has the file (else its Open answers NoSuchFile)
    uint32_t nativeStatus;  // the NativePath answer: 0 names the file
    uint32_t readStatus;    // the second Read's answer (the first delivers data)
    int64_t status;
    const char* message;
    bool read, closed;      // the provider saw a Read, and a Close of the emulator's open
  };
  const Case cases[] = {
      {"the open answers NoSuchFile", false, false, 0, 0, 2, "The file does not exist.", false, false},
      {"the provider does not know the handle", true, true, 9, 0, 9, "The handle is invalid.", false, false},
      {"a read fails in the middle, by name", false, true, 0, 4, 4, "Reading the file failed with OpUnsuccessful.", true,
       true},
      {"a read fails in the middle, by handle", true, true, 0, 3, 4, "Reading the file failed with PermissionDenied.",
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    if (c.exists) bench.State(0).files = {u"/f"};
    uint32_t reads = 0;
    bench.State(0).script = [&](TestProvider& p, const QtKroRequest& r) {
      switch (r.m_type) {
        case KroRequestType::CheckFileName:
        case KroRequestType::CheckFileHandle: p.SendStatus(r, 8); return true;
        case KroRequestType::NativePath: {
          if (c.nativeStatus) {
            p.SendStatus(r, c.nativeStatus);
            return true;
          }
          RefPtr<QtKroName> name(new QtKroName);
          name->m_fileName = Str(u"/f");
          p.SendNameResponse(r, RefPtrConst<QtKroName>(name.Get()));
          return true;
        }
        case KroRequestType::Read:
          if (reads++ == 0) {
            SendData(p, r, 1000, false);
          } else {
            p.SendStatus(r, c.readStatus);
          }
          return true;
        default: return false;
      }
    };
    std::string message;
    bench.Run(Settings({Mount(u"StrellKroSftp", u"/", {{u"MountMode", kAll}})}), [&](FrontEnd& fe) {
      if (c.byHandle) {
        fe.Send({fe.Open(1, u"/f", KroOpenFlag::OpenExisting, kRead)});
        const RefPtrConst<QtBytes> h = fe.HandleOf(1);
        fe.Send({fe.Request(2, KroRequestType::CheckFileHandle, new QtKroCheckFileHandle(h, Str(u"md5"), 0, 0, 256))});
      } else {
        fe.Send({fe.Request(2, KroRequestType::CheckFileName,
                            new QtKroCheckFileName(Str(u"/f"), Str(u"md5"), 0, 0, 256))});
      }
      EXPECT_EQ(fe.Status(2), c.status);
      message = Message(fe, 2);
      fe.SendKroEof();
    });
    EXPECT_EQ(message, c.message);
    const std::string seen = Join(bench.State(0).requests);
    EXPECT_EQ(seen.find("Read") != std::string::npos, c.read) << seen;
    // Only the emulator's own open is closed; the client's handle is not.
    EXPECT_EQ(seen.find("Close") != std::string::npos, c.closed) << seen;
  }
}

TEST(KroEmulator, DataCopyHandlesAndPermissionsAreCheckedAtTheRoot) {
  Bench bench;
  std::vector<std::string> got;
  bench.State(2).files = {u"/f"};
  bench.State(3).files = {u"/f"};
  bench.Run(Settings({Mount(u"StrellKroWin", u"/a", {{u"MountMode", kAll}}),
                      Mount(u"StrellKroWin", u"/b", {{u"MountMode", kAll}}),
                      Mount(u"StrellKroWin", u"/r", {{u"MountMode", u"List,ReadExist"}}),
                      Mount(u"StrellKroWin", u"/w", {{u"MountMode", u"List,WriteExist"}})}),
            [&](FrontEnd& fe) {
              const uint32_t rw = KroOpenFlag::OpenOrCreate;
              fe.Send({fe.Open(1, u"/a/f", rw, kRead | kWrite), fe.Open(2, u"/b/f", rw, kRead | kWrite),
                       fe.Open(3, u"/a/t", rw | KroOpenFlag::TextMode, kRead),
                       fe.Open(4, u"/b/app", rw | KroOpenFlag::Append, kWrite), fe.Open(5, u"/r/f", KroOpenFlag::OpenExisting, kRead),
                       fe.Open(6, u"/w/f", KroOpenFlag::OpenExisting, kWrite),
                       fe.Request(7, KroRequestType::OpenDir, new QtKroOpenDir(Str(u"/a")))});
              RefPtrConst<QtBytes> a = fe.HandleOf(1), b = fe.HandleOf(2), text = fe.HandleOf(3),
                                   app = fe.HandleOf(4), r = fe.HandleOf(5), w = fe.HandleOf(6), dir = fe.HandleOf(7);
              ASSERT_TRUE(a && b && text && app && r && w && dir);
              RefPtr<QtBytes> bad(new QtBytes);
              bad->GetWritable().push_back(0xFF);
              RefPtr<QtBytes> unknown(new QtBytes);
              unknown->GetWritable().push_back(0x01);
              unknown->GetWritable().push_back(0x77);
              const RefPtrConst<QtBytes> cases[][2] = {
                  {RefPtrConst<QtBytes>(bad.Get()), RefPtrConst<QtBytes>(bad.Get())},
                  {RefPtrConst<QtBytes>(bad.Get()), b},
                  {a, RefPtrConst<QtBytes>(unknown.Get())},
                  {dir, b},
                  {text, b},
                  {a, app},
                  {text, app},
                  {w, b},
                  {a, r},
                  {w, r},
                  {r, r},
              };
              uint32_t id = 10;
              for (const auto& c : cases) {
                const size_t logsBefore = bench.seen.LogBodies(42200).size();
                fe.Send({fe.Request(id, KroRequestType::DataCopy, new QtKroDataCopy(c[0], 0, 10, c[1], 0))});
                std::string line = std::to_string(fe.Status(id)) + " ";
                const std::vector<std::string> logs = bench.seen.LogBodies(42200);
                if (logs.size() > logsBefore) line += logs.back().substr(logs.back().find("message=") + 8);
                got.push_back(line);
                ++id;
              }
              fe.SendKroEof();
            });
  EXPECT_EQ(Join(got),
            "9 The read and write handles are invalid. | "
            "9 The read handle is invalid. | "
            "9 The write handle is invalid. | "
            "9 The read handle is invalid; a file handle is required. | "
            "9 The read handle is invalid; a file handle without text-mode is required. | "
            "9 The write handle is invalid; a file handle without append-mode is required. | "
            "9 The read and write handles are invalid; a read handle without text-mode and a write handle without "
            "append-mode are required. | "
            "3 The first handler lacks read existing permission. | "
            "3 The second handler lacks write existing permission. | "
            "3 The first handler lacks read existing permission while the second handler lacks write existing "
            "permission. | "
            "3 The handler lacks write existing permission.");
}

TEST(KroEmulator, AMountThatAsksItsProviderFirstEmulatesWhatItDoesNotServe) {
  // A remote-kind mount: rename and check-file go to the provider first; on
  // OpUnsupported an emulator takes over, on the same mount.
  Bench bench;
  std::vector<std::string> seen;
  bench.Run(Settings({Mount(u"StrellKroSftp", u"/", {{u"MountMode", kAll}})}), [&](FrontEnd& fe) {
    bench.State(0).script = [&](TestProvider& p, const QtKroRequest& r) {
      seen.push_back(Describe(r));
      if (r.m_type != KroRequestType::Rename && r.m_type != KroRequestType::CheckFileHandle) return false;
      p.SendStatus(r, 8);
      return true;
    };
    fe.Send({RenameReq(fe, 1, u"/x", u"/y", 0)});
    fe.Status(1);
    fe.Send({fe.Open(2, u"/t", KroOpenFlag::OpenOrCreate | KroOpenFlag::TextMode, kRead)});
    RefPtrConst<QtBytes> text = fe.HandleOf(2);
    fe.Send({fe.Request(3, KroRequestType::CheckFileHandle, new QtKroCheckFileHandle(text, Str(u"md5"), 0, 0, 0))});
    EXPECT_EQ(fe.Status(3), 9);
    EXPECT_EQ(Message(fe, 3), "The handle is invalid; a file handle without text-mode is required.");
    fe.SendKroEof();
  });
  // The rename reached the provider, then the emulator's first request.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "Rename /x /y flags=0x0 type=0");
  EXPECT_EQ(seen[1], "NativePath /x internal");
}

TEST(KroEmulator, TheEndOfRequestsWaitsForARunningCopy) {
  TwoFolders t;
  const std::string bytes = RandomBytes(6 * 1024 * 1024, 5);
  Put(t.A("f"), bytes);
  Bench bench;
  bench.Run(t.Settings2(), [&](FrontEnd& fe) {
    fe.Send({CopyReq(fe, 1, u"/a/f", u"/b/f", false)});
    fe.SendKroEof();
  }, new StrellKroRoot);
  EXPECT_TRUE(bench.seen.errors.empty()) << bench.seen.Join();
  ASSERT_TRUE(bench.seen.WaitFor(1));
  EXPECT_TRUE(Get(t.B("f")) == bytes);
  EXPECT_EQ(Names(t.db.Posix()), "f");
}

TEST(KroEmulator, ARenameWhoseOldFileStaysIsNoSuccess) {
  Bench bench;
  ScriptSides(bench, [](TestProvider& p, const QtKroRequest& r, uint32_t) {
    SendData(p, r, 5, true);
    return true;
  });
  // The old file's provider refuses to remove it.
  auto sourceScript = bench.State(0).script;
  bench.State(0).script = [=](TestProvider& p, const QtKroRequest& r) {
    if (r.m_type != KroRequestType::Remove) return sourceScript(p, r);
    p.SendStatus(r, 3);
    return true;
  };
  bench.Run(Settings({Mount(u"StrellKroWin", u"/a", {{u"MountMode", kAll}}),
                      Mount(u"StrellKroWin", u"/b", {{u"MountMode", kAll}})}),
            [&](FrontEnd& fe) {
              fe.Send({RenameReq(fe, 1, u"/a/src", u"/b/dst", 0)});
              EXPECT_EQ(fe.Status(1), 3);
              EXPECT_EQ(Message(fe, 1), "The new file was written, but the old file could not be removed.");
              fe.SendKroEof();
            });
  ASSERT_EQ(bench.seen.LogBodies(32601).size(), 1u);
  EXPECT_EQ(bench.seen.LogBodies(32601)[0], "[parameters]; oldPath=/src; [result]; type=Exception; message=Permission denied.");
  EXPECT_EQ(bench.seen.LogBodies(32000).size(), 0u);
}
