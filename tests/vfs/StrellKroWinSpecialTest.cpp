// The local provider's check-file, text seek and native-path answers on
// real files; digests are compared with Python's hashlib and zlib.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "fsproto/QtKroCheckFileHandle.h"
#include "fsproto/QtKroCheckFileName.h"
#include "fsproto/QtKroCheckFileReply.h"
#include "fsproto/QtKroClose.h"
#include "fsproto/QtKroNativePath.h"
#include "fsproto/QtKroOpen.h"
#include "fsproto/QtKroTextSeek.h"
#include "fsproto/QtKroWinPathReply.h"
#include "tests/vfs/WinProviderFixture.h"

using namespace wintest;
namespace fs = std::filesystem;

namespace {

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

std::string Digests(const Answer& a) {
  const QtKroCheckFileReply* r = a.As<QtKroCheckFileReply>();
  return r ? vfstest::Hex(r->m_hashData->GetData()) : "status " + std::to_string(a.Status());
}

QtKroCheckFileName* ByName(const std::string& path, const char16_t* algs, uint64_t start, uint64_t length,
                           uint32_t block) {
  return new QtKroCheckFileName(S(path), vfstest::Str(algs), start, length, block);
}

TEST(StrellKroWinCheckFile, DigestsMatchHashlibAndZlib) {
  WinMount m;
  std::string data;
  for (int i = 0; i < 600; ++i) data.push_back(static_cast<char>((i * 7) & 0xFF));
  WriteFile(m.P("f"), data);
  WriteFile(m.P("empty"), "");
  fs::create_directory(m.P("d"));
  const std::string f = m.P("f");
  m.Run([&](Session& s) {
    EXPECT_EQ(Digests(s.Call(T::CheckFileName, ByName("/f", u"md5", 0, 0, 0))), Python(f, "hashlib.md5(d).hexdigest()"));
    // The server's order decides; the client's names match ignoring case.
    Answer sha = s.Call(T::CheckFileName, ByName("/f", u"SHA256,md5", 0, 0, 256));
    const QtKroCheckFileReply* r = sha.As<QtKroCheckFileReply>();
    ASSERT_NE(r, nullptr) << sha.Status() << " " << sha.Message();
    EXPECT_EQ(vfstest::N(r->m_hashAlgUsed->AsSeq()), "md5") << "the module lists md5 first";
    EXPECT_EQ(r->m_bytesHashed, 600u);
    EXPECT_EQ(Digests(sha), Python(f, "''.join(hashlib.md5(d[i:i+256]).hexdigest() for i in range(0,600,256))"));
    EXPECT_EQ(Digests(s.Call(T::CheckFileName, ByName("/f", u"crc32", 100, 10, 0))),
              Python(f, "'%08x' % zlib.crc32(d[100:110])"));
    EXPECT_EQ(Digests(s.Call(T::CheckFileName, ByName("/f", u"sha1", 300, 0, 256))),
              Python(f, "hashlib.sha1(d[300:556]).hexdigest()+hashlib.sha1(d[556:]).hexdigest()"));

    EXPECT_EQ(s.Call(T::CheckFileName, ByName("/f", u"md5", 0, 0, 255)).Status(), 23);
    // " md5" begins with a space and names nothing.
    Answer none = s.Call(T::CheckFileName, ByName("/f", u"sha1x, md5", 0, 0, 0));
    EXPECT_EQ(none.Status(), 23);
    EXPECT_EQ(none.Message().rfind("Unsupported hash algorithms proposed. Supported hash algorithms: ", 0), 0u);
    // An empty file: one digest of nothing for the whole file, Eof else.
    EXPECT_EQ(Digests(s.Call(T::CheckFileName, ByName("/empty", u"md5", 0, 0, 0))), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(s.Call(T::CheckFileName, ByName("/empty", u"md5", 0, 0, 1024)).Status(), 1);
    EXPECT_EQ(s.Call(T::CheckFileName, ByName("/d", u"md5", 0, 0, 0)).Status(), 24);
    EXPECT_EQ(s.Call(T::CheckFileName, ByName("/none", u"md5", 0, 0, 0)).Status(), 2);
  });
}

TEST(StrellKroWinNativePath, EachMode) {
  WinMount m;
  WriteFile(m.P("f."), "");
  m.Run([&](Session& s) {
    Answer a = s.Call(T::NativePath, new QtKroNativePath(KroNativePath::FromPath, nullptr, S("/f.")));
    const QtKroName* n = a.As<QtKroName>();
    ASSERT_NE(n, nullptr) << a.Status();
    EXPECT_EQ(plat::Utf8ToUtf16(vfstest::N(n->m_fileName->AsSeq())), m.WinRoot() + u"\\f.");
    Answer w = s.Call(T::NativePath, new QtKroNativePath(KroNativePath::FromPathForKroWin, nullptr, S("/f.")));
    const QtKroWinPathReply* r = w.As<QtKroWinPathReply>();
    ASSERT_NE(r, nullptr) << w.Status();
    EXPECT_EQ(vfstest::N(r->m_longPath->AsSeq()).rfind("\\\\?\\", 0), 0u);
    EXPECT_FALSE(r->m_dirBlocked);
    EXPECT_FALSE(r->m_fileBlocked);
  });
  m.Run([&](Session& s) {
    Answer w = s.Call(T::NativePath, new QtKroNativePath(KroNativePath::FromPathForKroWin, nullptr, S("/f.")));
    const QtKroWinPathReply* r = w.As<QtKroWinPathReply>();
    ASSERT_NE(r, nullptr) << w.Status();
    EXPECT_TRUE(r->m_fileBlocked);
    EXPECT_FALSE(r->m_dirBlocked);
  }, {{u"FileBlacklist", u"f*"}});
}

}  // namespace
